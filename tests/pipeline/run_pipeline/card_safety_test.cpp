// A card file is deleted only while a proven copy of it is still there: copies the run relies
// on are never replaced, a destination on the card or on an absent drive is refused, and
// copies and sources are looked at again right before the deletion.
#include <cerrno>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pipeline/destination_reservations.h"
#include "platform/fault.h"
#include "run_test_helpers.h"
#include "support/temp_dir.h"

namespace quarvelline {
namespace {

namespace fs = std::filesystem;
using platform::FsOp;
using testing::TempDir;

// Every file the card held before is still on the card or has its bytes in `root`.
void expect_nothing_lost(const testing::Snapshot& card_before, const fs::path& card, const fs::path& root,
                         const PipelineRunResult& result) {
  const auto landed = testing::hashes_of(testing::snapshot(root));
  for (const auto& [rel, hash] : card_before) {
    if (fs::exists(card / rel)) continue;
    EXPECT_TRUE(landed.contains(hash)) << "lost: " << rel << "\n" << testing::describe(result);
  }
}

// Two camera folders with one file name: the second file renders to the first one's copy,
// which the run relies on (found equal, found through the content index, or moved onto as
// identical). That copy is never replaced; the second file gets a name of its own.
enum class Reliance { DeferredEqual, ContentIndex, MoveIdentical, SameShotPending };

struct RelianceCase {
  std::string name;
  Reliance reliance;
  DuplicateStrategy strategy;

  friend void PrintTo(const RelianceCase& c, std::ostream* os) { *os << c.name; }
};

class ReliedOnCopy : public ::testing::TestWithParam<RelianceCase> {};

TEST_P(ReliedOnCopy, IsNeverReplacedByAnotherFileOfTheRun) {
  const RelianceCase& c = GetParam();
  TempDir dir;
  const testing::Card card(dir / "card");
  const fs::path root = dir / "dest";
  const bool move = c.reliance == Reliance::MoveIdentical;
  const auto step = move ? testing::move_step(root, c.strategy) : testing::copy_step(root, c.strategy);
  const auto config = testing::pipeline_of({step});
  const auto context = testing::fresh_context(1);

  fs::path first;
  fs::path second;
  if (c.reliance == Reliance::SameShotPending) {
    const testing::Capture shot{testing::local_time(2024, 5, 17, 14, 3, 9), "A1"};
    first = card.add_photo("100CANON/IMG_0001.JPG", shot, 4096, 1);
    second = card.add_photo("101CANON/IMG_0001.JPG", shot, 5000, 2);
  } else {
    first = card.add("100CANON/IMG_0001.JPG", testing::bytes_of(3000, 1));
    // The same size makes the second file a deferred comparison too.
    second =
        card.add("101CANON/IMG_0001.JPG", testing::bytes_of(c.reliance == Reliance::DeferredEqual ? 3000 : 3500, 2));
  }
  if (c.reliance == Reliance::ContentIndex) {
    // An earlier run of this process copied the first file; the index remembers it.
    const fs::path later = dir / "later.JPG";
    fs::rename(second, later);
    const auto earlier = testing::run({.source = card.root(), .config = config, .context = context});
    ASSERT_EQ(earlier.state, PipelineState::Complete) << testing::describe(earlier);
    context.reservations->release(1);
    fs::rename(later, second);
  } else {
    testing::write_file(root / "IMG_0001.JPG", testing::read_file(first));
  }
  const auto card_before = testing::snapshot(card.root());

  auto second_context = context;
  second_context.import_id = 2;
  const auto result = testing::run({.source = card.root(),
                                    .config = config,
                                    .delete_policy = testing::auto_delete_policy(card.root()),
                                    .context = second_context});

  EXPECT_EQ(result.state, PipelineState::Complete) << testing::describe(result);
  expect_nothing_lost(card_before, card.root(), root, result);
  EXPECT_EQ(testing::snapshot(root),
            (testing::Snapshot{{"IMG_0001.JPG", card_before.at("DCIM/100CANON/IMG_0001.JPG")},
                               {"IMG_0001_dup01.JPG", card_before.at("DCIM/101CANON/IMG_0001.JPG")}}))
      << testing::describe(result);
  EXPECT_TRUE(testing::snapshot(card.root()).empty()) << testing::describe(result);
}

INSTANTIATE_TEST_SUITE_P(
    Run, ReliedOnCopy,
    ::testing::Values(
        RelianceCase{"DeferredComparisonFoundEqual", Reliance::DeferredEqual, DuplicateStrategy::AlwaysOverwrite},
        RelianceCase{"ContentIndexSibling", Reliance::ContentIndex, DuplicateStrategy::AlwaysOverwrite},
        RelianceCase{"MoveFoundIdentical", Reliance::MoveIdentical, DuplicateStrategy::AlwaysOverwrite},
        RelianceCase{"SameShotStillToCompare", Reliance::SameShotPending, DuplicateStrategy::OverwriteIfTimeMatches}),
    [](const ::testing::TestParamInfo<RelianceCase>& info) { return info.param.name; });

// A destination that is the card, lies on it or holds it is refused before anything is read:
// the run would take its own copies for sources and delete them.
TEST(DestinationOverlappingTheCard, IsRefusedAtStart) {
  TempDir dir;
  const testing::Card card(dir / "card");
  card.add("100CANON/IMG_0001.JPG", testing::bytes_of(3000, 1));
  const auto card_before = testing::snapshot(card.root());
  const struct {
    fs::path root;
    std::string message;
  } cases[] = {
      {card.root(),
       "The card is itself a destination ({}).\n"
       "Its files would be copied onto the folders they come from. Choose a destination off the card."},
      {card.root() / "backup",
       "A destination ({}) is on the card.\n"
       "Copies on the card would leave with it, and the card's files are what the import deletes. Choose a "
       "destination off the card."},
      {dir.path(),
       "The card lies inside a destination ({}).\n"
       "Its files would be copied onto the folders they come from. Choose a destination off the card."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root.string());
    testing::RecordingReporter reporter;
    std::atomic<bool> cancel{false};
    const auto result =
        testing::run(testing::request_for(card, {testing::copy_step(c.root)}, testing::CardFiles::DeletedOnceVerified),
                     reporter, cancel);
    EXPECT_EQ(result.state, PipelineState::Error);
    std::string message = c.message;
    message.replace(message.find("{}"), 2, c.root.string());
    EXPECT_EQ(result.errors, (std::vector<PipelineErrorEntry>{{"", message}}));
    EXPECT_EQ(reporter.count_in(PipelineState::Scanning), 0u);
    EXPECT_EQ(testing::snapshot(card.root()), card_before);
    fs::remove_all(card.root() / "backup");
  }
}

// The user answers the confirmation after a destination folder was removed: no card file
// whose copy went with it is deleted.
TEST(CopiesChangedWhileAsking, KeepTheirSources) {
  TempDir dir;
  const testing::Card card(dir / "card");
  card.add("100CANON/IMG_0001.JPG", testing::bytes_of(3000, 1));
  card.add("100CANON/IMG_0002.JPG", testing::bytes_of(3000, 2));
  const auto card_before = testing::snapshot(card.root());
  const fs::path kept = dir / "kept";
  const fs::path removed = dir / "removed";
  auto policy = testing::auto_delete_policy(card.root());
  policy.confirm_before_delete = true;
  policy.confirm_delete_callback = [&](std::uint64_t, std::uint64_t) {
    fs::remove_all(removed / "IMG_0002.JPG");
    return true;
  };

  const auto result =
      testing::run({.source = card.root(),
                    .config = testing::pipeline_of({testing::copy_step(kept), testing::copy_step(removed)}),
                    .delete_policy = policy,
                    .context = testing::fresh_context()});

  EXPECT_EQ(result.state, PipelineState::Error);
  const fs::path gone = removed / "IMG_0002.JPG";
  EXPECT_TRUE(testing::has_error(result,
                                 "Copy " + gone.string() + " is gone (No such file or directory); the source is kept",
                                 card.path("100CANON/IMG_0002.JPG").string()))
      << testing::describe(result);
  EXPECT_FALSE(fs::exists(card.path("100CANON/IMG_0001.JPG")));
  EXPECT_TRUE(fs::exists(card.path("100CANON/IMG_0002.JPG")));
  EXPECT_EQ(result.summary.files_deleted, 1u);
}

// A card file that grows while it is copied: what was read may be half of one version and
// half of another, so no copy of it is committed or listed; the run says the file changed and
// deletes nothing, and the next import copies the file whole under its own name.
TEST(SourceChangedWhileCopied, IsReportedKeptAndNotCopied) {
  TempDir dir;
  const testing::Card card(dir / "card");
  const fs::path source = card.add("100CANON/IMG_0001.JPG", testing::bytes_of(2 * testing::kChunk + 5, 1));
  const fs::path root = dir / "dest";
  testing::RecordingReporter reporter;
  std::atomic<bool> cancel{false};
  bool appended = false;
  reporter.on_report = [&](const PipelineStatus& status, std::size_t) {
    if (appended || status.state != PipelineState::Copying || status.transferred_bytes == 0) return;
    std::ofstream(source, std::ios::binary | std::ios::app) << "written by the camera";
    appended = true;
  };

  const auto result =
      testing::run(testing::request_for(card, {testing::copy_step(root)}, testing::CardFiles::DeletedOnceVerified),
                   reporter, cancel);

  ASSERT_TRUE(appended);
  EXPECT_EQ(result.state, PipelineState::Error);
  const std::uint64_t scanned = 2 * testing::kChunk + 5;
  const std::uint64_t now = scanned + 21;
  EXPECT_TRUE(testing::has_error(
      result,
      fmt::format("read error: source changed while it was read: {} bytes when scanned, {} read, {} now", scanned, now,
                  now),
      source.string()))
      << testing::describe(result);
  EXPECT_TRUE(fs::exists(source));
  EXPECT_TRUE(result.records.empty());
  EXPECT_TRUE(testing::snapshot(root).empty());
  EXPECT_TRUE(testing::partial_files(dir.path()).empty());

  const auto again = testing::run(testing::request_for(card, {testing::copy_step(root)}));
  ASSERT_EQ(again.state, PipelineState::Complete) << testing::describe(again);
  EXPECT_EQ(testing::snapshot(root), (testing::Snapshot{{"IMG_0001.JPG", testing::file_hash(source)}}));
}

// A destination whose drive is not plugged in: its mount point is not made on the disk below,
// the other destination gets its copies, and the card keeps every file.
TEST(MissingDestinationRoot, IsAnErrorForThatDestinationAndNothingIsDeleted) {
  TempDir dir;
  const testing::Card card(dir / "card");
  card.add("100CANON/IMG_0001.JPG", testing::bytes_of(3000, 1));
  const auto card_before = testing::snapshot(card.root());
  const fs::path present = dir / "present";
  const fs::path unplugged = dir / "media" / "BACKUP";
  auto absent = testing::copy_step(present);
  absent.destination_root = unplugged.string();

  const auto result = testing::run(
      testing::request_for(card, {testing::copy_step(present), absent}, testing::CardFiles::DeletedOnceVerified));

  EXPECT_EQ(result.state, PipelineState::Error);
  EXPECT_EQ(result.errors, (std::vector<PipelineErrorEntry>{
                               {unplugged.string(), "Destination folder does not exist: " + unplugged.string()}}));
  EXPECT_FALSE(fs::exists(dir / "media"));
  EXPECT_EQ(testing::hashes_of(testing::snapshot(present)), testing::hashes_of(card_before));
  EXPECT_EQ(testing::snapshot(card.root()), card_before);
}

// The destination's drive goes away after the run has started: the folders of its files are
// not made again where it was mounted.
TEST(MissingDestinationRoot, IsNotMadeAgainWhenItVanishesMidRun) {
  TempDir dir;
  const testing::Card card(dir / "card");
  card.add("100CANON/IMG_0001.JPG", testing::bytes_of(3000, 1));
  card.add("100CANON/IMG_0002.JPG", testing::bytes_of(3000, 2));
  const auto card_before = testing::snapshot(card.root());
  const fs::path root = dir / "dest";
  testing::RecordingReporter reporter;
  std::atomic<bool> cancel{false};
  reporter.on_report = [&](const PipelineStatus& status, std::size_t) {
    // The first file's turn, before anything of it is written.
    if (status.state == PipelineState::Copying && status.current_file) fs::remove_all(root);
  };

  const auto result = testing::run(
      {.source = card.root(),
       .config =
           testing::pipeline_of({testing::copy_step(root, DuplicateStrategy::OverwriteIfTimeMatches,
                                                    "{original_filename}/{original_filename}.{original_extension}")}),
       .delete_policy = testing::auto_delete_policy(card.root()),
       .context = testing::fresh_context()},
      reporter, cancel);

  EXPECT_EQ(result.state, PipelineState::Error) << testing::describe(result);
  EXPECT_FALSE(fs::exists(root));
  EXPECT_EQ(testing::snapshot(card.root()), card_before);
}

// Two mounts of one file system cannot rename across each other; the move copies, proves the
// copy and deletes the source instead.
TEST(MoveAcrossMountsOfOneFileSystem, CopiesVerifiesAndDeletes) {
  TempDir dir;
  const testing::Card card(dir / "card");
  const fs::path source = card.add("100CANON/IMG_0001.JPG", testing::bytes_of(3000, 1));
  const std::string hash = testing::file_hash(source);
  const fs::path root = dir / "moved";

  PipelineRunResult result;
  {
    platform::ScopedFault cross({.op = FsOp::Rename, .path = source, .error = EXDEV});
    result = testing::run(testing::request_for(card, {testing::move_step(root)}));
  }

  EXPECT_EQ(result.state, PipelineState::Complete) << testing::describe(result);
  EXPECT_FALSE(fs::exists(source));
  EXPECT_EQ(testing::snapshot(root), (testing::Snapshot{{"IMG_0001.JPG", hash}}));
  EXPECT_EQ(result.summary.files_moved, 1u);
  ASSERT_EQ(result.records.size(), 1u);
  EXPECT_TRUE(result.records[0].verified);
}

// A backslash is an ordinary character of a Linux file name: "100CANON\IMG_0001.JPG" beside
// the folder 100CANON is a file of its own, copied (and deleted) on its own.
TEST(BackslashInAFileName, IsAFileOfItsOwn) {
  TempDir dir;
  const testing::Card card(dir / "card");
  card.add("100CANON/IMG_0001.JPG", testing::bytes_of(3000, 1));
  card.add("100CANON\\IMG_0001.JPG", testing::bytes_of(3000, 2));
  const auto card_before = testing::snapshot(card.root());
  ASSERT_EQ(card_before.size(), 2u);
  const fs::path root = dir / "dest";

  const auto result =
      testing::run(testing::request_for(card, {testing::copy_step(root)}, testing::CardFiles::DeletedOnceVerified));

  EXPECT_EQ(result.state, PipelineState::Complete) << testing::describe(result);
  EXPECT_EQ(result.summary.files_copied, 2u);
  EXPECT_EQ(testing::hashes_of(testing::snapshot(root)), testing::hashes_of(card_before));
  EXPECT_TRUE(testing::snapshot(card.root()).empty());
}

// Files no step takes stay on the card; the run names them and counts them in its summary
// and manifest lines.
TEST(FilesNoStepTakes, AreReturnedAndCounted) {
  TempDir dir;
  const testing::Card card(dir / "card");
  card.add("100CANON/IMG_0001.JPG", testing::bytes_of(3000, 1));
  const fs::path clip = card.add("100CANON/MVI_0002.MOV", testing::bytes_of(5000, 2));
  const fs::path root = dir / "dest";
  auto step = testing::copy_step(root);
  step.file_filter.video = false;

  const auto result = testing::run(testing::request_for(card, {step}, testing::CardFiles::DeletedOnceVerified));

  EXPECT_EQ(result.state, PipelineState::Complete) << testing::describe(result);
  EXPECT_EQ(result.not_imported, (std::vector<fs::path>{clip}));
  EXPECT_EQ(result.summary.files_not_imported, 1u);
  EXPECT_TRUE(fs::exists(clip));
  const auto sessions = testing::manifest_of(root);
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].summary.files_not_imported, 1u);
}

// Two destinations that are one folder written otherwise would share their copies: one file
// would count as kept twice. The run is refused before it reads the card. Roots written alike
// (up to "." components) are one destination, as two steps may share a root.
TEST(DestinationsThatAreOneFolder, AreRefusedAtStartUnlessWrittenAlike) {
  TempDir dir;
  const fs::path dest = dir / "dest";
  fs::create_directories(dest);
  fs::create_directory_symlink(dest, dir / "link");
  const std::string refused[] = {(dir / "link").string(), (dir / "card" / ".." / "dest").string()};
  // The card's photo imported into `dest` and into `second`, deleted once verified.
  const testing::Card card(dir / "card");
  const auto import_into_dest_and = [&](const std::string& second) {
    auto other = testing::copy_step(dest);
    other.destination_root = second;
    return testing::run(
        testing::request_for(card, {testing::copy_step(dest), other}, testing::CardFiles::DeletedOnceVerified));
  };
  for (const auto& second : refused) {
    SCOPED_TRACE(second);
    card.add("100CANON/IMG_0001.JPG", testing::bytes_of(3000, 1));
    const auto card_before = testing::snapshot(card.root());
    const auto result = import_into_dest_and(second);
    EXPECT_EQ(result.state, PipelineState::Error);
    EXPECT_EQ(result.errors,
              (std::vector<PipelineErrorEntry>{
                  {"", fmt::format("Two destinations are the same folder ({} and {}).\nEach copy must go "
                                   "to a folder of its own. Choose a different folder for one of them.",
                                   dest.string(), second)}}));
    EXPECT_EQ(result.summary.files_scanned, 0u);
    EXPECT_TRUE(testing::snapshot(dest).empty());
    EXPECT_TRUE(testing::manifest_of(dest).empty());
    EXPECT_EQ(testing::snapshot(card.root()), card_before);
  }

  for (const auto& second : {dest.string(), dest.string() + "/."}) {
    SCOPED_TRACE(second);
    fs::remove_all(dest);
    fs::create_directories(dest);
    card.add("100CANON/IMG_0001.JPG", testing::bytes_of(3000, 1));
    const auto card_before = testing::snapshot(card.root());
    const auto result = import_into_dest_and(second);
    ASSERT_EQ(result.state, PipelineState::Complete) << testing::describe(result);
    EXPECT_EQ(result.summary.files_copied, 1u);
    EXPECT_EQ(result.summary.files_deleted, 1u);
    EXPECT_EQ(testing::hashes_of(testing::snapshot(dest)), testing::hashes_of(card_before));
    const auto sessions = testing::manifest_of(dest);
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].files.size(), 1u);
  }
}

// A destination whose drive is not plugged in, while its mount point folder exists: named as
// a mount point in fstab (however the destination spells it), or below the mount point of the
// drive it was on at its last import. Nothing is copied there (the copies would vanish once
// the drive is mounted) and the card keeps every file.
TEST(UnpluggedDestination, ItsEmptyMountPointReceivesNothing) {
  TempDir dir;
  const testing::Card card(dir / "card");
  card.add("100CANON/IMG_0001.JPG", testing::bytes_of(3000, 1));
  const auto card_before = testing::snapshot(card.root());
  const fs::path present = dir / "present";
  const fs::path mount_point = dir / "mnt" / "backup";
  fs::create_directories(mount_point);
  const auto here = platform::volume_identity(mount_point);
  ASSERT_TRUE(here);
  const fs::path link = dir / "Backup";  // ~/Backup -> /mnt/backup
  fs::create_directory_symlink(mount_point, link);
  fs::create_directories(dir / "mnt" / "other");

  struct Case {
    const char* name;
    std::string fstab;
    std::vector<DestinationVolume> known;
    fs::path root;
  };
  const std::string fstab = fmt::format(
      "# drives\nUUID=1A2B-3C4D\t{}  exfat noauto,user 0 0\n/swapfile none swap sw 0 0\n", mount_point.string());
  const Case cases[] = {
      {"named in fstab", fstab, {}, mount_point},
      {"named in fstab, reached through a link", fstab, {}, link},
      {"named in fstab, spelt with ..", fstab, {}, dir / "mnt" / "other" / ".." / "backup"},
      {"below the mount point of its last import",
       "",
       {{mount_point, platform::VolumeIdentity{mount_point.string(), "exfat", "", "1A2B-3C4D"}}},
       mount_point},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_file(dir / "fstab", c.fstab);
    PipelineRequest request = testing::request_for(card, {testing::copy_step(present), testing::copy_step(c.root)},
                                                   testing::CardFiles::DeletedOnceVerified);
    request.fstab = dir / "fstab";
    request.known_volumes = c.known;
    const auto result = testing::run(request);
    EXPECT_EQ(result.state, PipelineState::Error);
    EXPECT_EQ(result.errors,
              (std::vector<PipelineErrorEntry>{
                  {c.root.string(), fmt::format("Destination drive not mounted: {} lies below the mount point {}, "
                                                "where no drive is mounted",
                                                c.root.string(), mount_point.string())}}));
    EXPECT_TRUE(testing::snapshot(mount_point).empty());
    EXPECT_EQ(testing::snapshot(card.root()), card_before);
    EXPECT_EQ(result.destination_volumes, (std::vector<DestinationVolume>{{present, *here}}));
  }

  // On the volume it was on, on another drive mounted in its place (drives used in turn), or
  // not named in fstab, it takes its copies as any folder, and the run names its volume.
  const std::vector<DestinationVolume> taken[] = {
      {{mount_point, *here}},
      {{mount_point, platform::VolumeIdentity{here->mount_point, "exfat", "", "1A2B-3C4D"}}},
  };
  for (const auto& known : taken) {
    fs::remove_all(mount_point);
    fs::create_directories(mount_point);
    PipelineRequest request = testing::request_for(card, {testing::copy_step(mount_point)});
    request.known_volumes = known;
    request.fstab = dir / "no-fstab";
    const auto result = testing::run(request);
    ASSERT_EQ(result.state, PipelineState::Complete) << testing::describe(result);
    EXPECT_EQ(testing::hashes_of(testing::snapshot(mount_point)), testing::hashes_of(card_before));
    EXPECT_EQ(result.destination_volumes, (std::vector<DestinationVolume>{{mount_point, *here}}));
  }
}

}  // namespace
}  // namespace quarvelline
