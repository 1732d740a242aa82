// Places where this system is deliberately stricter than a plain reading of the run would
// be: unreadable card folders, content-index hits, deferred copies, free targets, paths the
// run wrote itself, and durable directories before the card is touched.
#include <cerrno>

#include <gtest/gtest.h>

#include "pipeline/destination_reservations.h"
#include "platform/file.h"
#include "run_test_helpers.h"
#include "support/temp_dir.h"

namespace quarvelline {
namespace {

namespace fs = std::filesystem;
using platform::FsOp;
using testing::TempDir;

using testing::system_text;

// A folder of the card that cannot be listed makes the run an error, so the card is not
// cleaned up on the strength of a partial scan.
TEST(RunStrictness, UnreadableCardFolderIsAnErrorAndNothingIsDeleted) {
  TempDir dir;
  const testing::Card card(dir / "card");
  const fs::path readable = card.add("100CANON/IMG_0001.JPG", testing::bytes_of(2000, 1));
  card.add("101CANON/IMG_0101.JPG", testing::bytes_of(2000, 2));
  const fs::path hidden = card.path("101CANON");
  const auto card_before = testing::snapshot(card.root());
  const fs::path root = dir / "dest";

  PipelineRunResult result;
  {
    platform::ScopedFault unlistable({.op = FsOp::ReadDir, .path = hidden, .error = EACCES});
    result =
        testing::run(testing::request_for(card, {testing::copy_step(root)}, testing::CardFiles::DeletedOnceVerified));
  }

  EXPECT_EQ(result.state, PipelineState::Error);
  const std::string message = "Cannot read directory " + hidden.string() + ": " + system_text(EACCES);
  EXPECT_TRUE(testing::has_error(result, message)) << testing::describe(result);
  EXPECT_EQ(result.errors.size(), 1u) << testing::describe(result);
  EXPECT_EQ(testing::snapshot(card.root()), card_before) << "nothing may be deleted";
  EXPECT_EQ(testing::snapshot(root), (testing::Snapshot{{"IMG_0001.JPG", testing::file_hash(readable)}}));
}

// A content-index hit is used only when the copy it names lies under the step's current
// root and still holds the source's bytes now; otherwise the file is copied.
enum class Since { Nothing, RootChanged, CopyEdited, CopyDeleted };

struct IndexCase {
  std::string name;
  Since since;

  friend void PrintTo(const IndexCase& c, std::ostream* os) { *os << c.name; }
};

class ContentIndexHit : public ::testing::TestWithParam<IndexCase> {};

TEST_P(ContentIndexHit, IsUsedOnlyForAProvenCopyUnderTheCurrentRoot) {
  const Since since = GetParam().since;
  TempDir dir;
  const testing::Card card(dir / "card");
  const fs::path source = card.add("100CANON/IMG_0001.JPG", testing::bytes_of(3000, 1));
  const std::string hash = testing::file_hash(source);
  const fs::path first_root = dir / "first";
  const fs::path second_root = dir / "second";
  auto context = testing::fresh_context(1);

  const auto first = testing::run(
      {.source = card.root(), .config = testing::pipeline_of({testing::copy_step(first_root)}), .context = context});
  ASSERT_EQ(first.state, PipelineState::Complete) << testing::describe(first);
  context.reservations->release(1);
  const fs::path earlier_copy = first_root / "IMG_0001.JPG";
  ASSERT_EQ(testing::file_hash(earlier_copy), hash);

  fs::path root = first_root;
  switch (since) {
    case Since::Nothing: break;
    case Since::RootChanged: root = second_root; break;
    case Since::CopyEdited: testing::write_file(earlier_copy, testing::bytes_of(3000, 2)); break;
    case Since::CopyDeleted: fs::remove(earlier_copy); break;
  }

  // A new name, so only the index can point the second run at the earlier copy.
  context.import_id = 2;
  const auto second =
      testing::run({.source = card.root(),
                    .config = testing::pipeline_of({testing::copy_step(root, DuplicateStrategy::OverwriteIfTimeMatches,
                                                                       "{original_filename}_b.{original_extension}")}),
                    .context = context});

  ASSERT_EQ(second.state, PipelineState::Complete) << testing::describe(second);
  ASSERT_EQ(second.records.size(), 1u) << testing::describe(second);
  const CopyRecord& record = second.records[0];
  EXPECT_TRUE(record.verified);
  EXPECT_EQ(record.hash, hash);
  const fs::path new_copy = root / "IMG_0001_b.JPG";
  if (since == Since::Nothing) {
    EXPECT_EQ(record.destination, earlier_copy);
    EXPECT_EQ(record.file_id, 0u);
    EXPECT_FALSE(fs::exists(new_copy));
    return;
  }
  EXPECT_EQ(record.destination, new_copy);
  EXPECT_NE(record.file_id, 0u);
  EXPECT_EQ(testing::file_hash(new_copy), hash);
}

INSTANTIATE_TEST_SUITE_P(Run, ContentIndexHit,
                         ::testing::Values(IndexCase{"CopyUnchanged", Since::Nothing},
                                           IndexCase{"RootChanged", Since::RootChanged},
                                           IndexCase{"CopyEdited", Since::CopyEdited},
                                           IndexCase{"CopyDeleted", Since::CopyDeleted}),
                         [](const ::testing::TestParamInfo<IndexCase>& info) { return info.param.name; });

// The copy made after a same-size comparison found other content is read back like every
// other copy: a byte spoilt on its way to the disk is caught.
TEST(RunStrictness, CopyAfterTheDeferredComparisonIsReadBack) {
  for (const auto strategy : {DuplicateStrategy::PreserveBoth, DuplicateStrategy::AlwaysOverwrite}) {
    SCOPED_TRACE(std::string(name(strategy)));
    TempDir dir;
    const testing::Card card(dir / "card");
    card.add("100CANON/IMG_0001.JPG", testing::bytes_of(3000, 1));
    const auto card_before = testing::snapshot(card.root());
    const fs::path root = dir / "dest";
    testing::write_file(root / "IMG_0001.JPG", testing::bytes_of(3000, 2));
    const fs::path target =
        root / (strategy == DuplicateStrategy::PreserveBoth ? "IMG_0001_dup01.JPG" : "IMG_0001.JPG");

    PipelineRunResult result;
    {
      platform::ScopedFault flip({.op = FsOp::Write, .path = root, .skip_bytes = 100, .times = 1, .corrupt = true});
      result = testing::run(
          testing::request_for(card, {testing::copy_step(root, strategy)}, testing::CardFiles::DeletedOnceVerified));
      ASSERT_EQ(flip.fired(), 1u);
    }

    EXPECT_EQ(result.state, PipelineState::Error);
    EXPECT_TRUE(testing::has_error(result, "Checksum mismatch", target.string())) << testing::describe(result);
    ASSERT_EQ(result.records.size(), 1u) << testing::describe(result);
    EXPECT_EQ(result.records[0].destination, target);
    EXPECT_FALSE(result.records[0].verified);
    EXPECT_EQ(testing::snapshot(card.root()), card_before);
  }
}

// Another program creates the target while the run copies to it (between the decision and
// the commit): the file chosen because it was free is not replaced.
class TargetAppearsDuringTheCopy : public ::testing::Test {
 protected:
  TargetAppearsDuringTheCopy() : card(dir / "card") {
    source = card.add("100CANON/IMG_0001.JPG", testing::bytes_of(2 * testing::kChunk + 3, 1));
    hash = testing::file_hash(source);
    reporter.on_report = [this](const PipelineStatus& status, std::size_t) {
      if (intruded || status.state != PipelineState::Copying || status.transferred_bytes == 0) return;
      testing::write_file(root / "IMG_0001.JPG", intruder);
      intruded = true;
    };
  }

  PipelineRunResult run() {
    auto result =
        testing::run(testing::request_for(card, {testing::copy_step(root)}, testing::CardFiles::DeletedOnceVerified),
                     reporter, cancel);
    EXPECT_TRUE(intruded);
    return result;
  }

  TempDir dir;
  testing::Card card;
  fs::path root = dir / "dest";
  fs::path source;
  std::string hash;
  const std::string intruder = testing::bytes_of(500, 9);
  testing::RecordingReporter reporter;
  std::atomic<bool> cancel{false};
  bool intruded = false;
};

TEST_F(TargetAppearsDuringTheCopy, IsNotReplacedAndNothingIsLost) {
  const auto result = run();

  EXPECT_EQ(testing::file_hash(root / "IMG_0001.JPG"), testing::hash_text(intruder)) << testing::describe(result);
  EXPECT_TRUE(testing::partial_files(root).empty());
  if (!fs::exists(source)) {
    EXPECT_TRUE(testing::hashes_of(testing::snapshot(root)).contains(hash)) << testing::describe(result);
  }
}

// Finding the target taken at the commit means deciding again: the file lands beside it.
TEST_F(TargetAppearsDuringTheCopy, DecidesAgainAndLandsTheFile) {
  const auto result = run();

  EXPECT_EQ(result.state, PipelineState::Complete) << testing::describe(result);
  EXPECT_EQ(testing::snapshot(root),
            (testing::Snapshot{{"IMG_0001.JPG", testing::hash_text(intruder)}, {"IMG_0001_dup01.JPG", hash}}))
      << testing::describe(result);
}

// Files that render to one path in one run: each lands under its own name, whatever the
// strategy says about files that were there before.
struct SamePathCase {
  std::string name;
  DuplicateStrategy strategy;
  std::string path_template;
  std::vector<std::string> files;  // below DCIM
  std::vector<std::size_t> sizes;  // each file's size
  bool same_capture;               // JPEGs with one capture time and body, else plain bytes

  friend void PrintTo(const SamePathCase& c, std::ostream* os) { *os << c.name; }
};

class PathWrittenByThisRun : public ::testing::TestWithParam<SamePathCase> {};

TEST_P(PathWrittenByThisRun, IsNeverOverwrittenByTheSameRun) {
  const SamePathCase& c = GetParam();
  TempDir dir;
  const testing::Card card(dir / "card");
  for (std::size_t i = 0; i < c.files.size(); ++i) {
    const auto seed = static_cast<unsigned>(i + 1);
    if (c.same_capture) {
      card.add_photo(c.files[i], {testing::local_time(2024, 5, 17, 14, 3, 9), "A1"}, c.sizes[i], seed);
    } else {
      card.add(c.files[i], testing::bytes_of(c.sizes[i], seed));
    }
  }
  const auto sources = testing::hashes_of(testing::snapshot(card.root()));
  ASSERT_EQ(sources.size(), c.files.size());
  const fs::path root = dir / "dest";

  const auto result = testing::run(testing::request_for(card, {testing::copy_step(root, c.strategy, c.path_template)},
                                                        testing::CardFiles::DeletedOnceVerified));

  EXPECT_EQ(result.state, PipelineState::Complete) << testing::describe(result);
  const auto landed = testing::snapshot(root);
  EXPECT_EQ(landed.size(), c.files.size()) << testing::describe(result);
  EXPECT_EQ(testing::hashes_of(landed), sources) << testing::describe(result);
  EXPECT_TRUE(testing::partial_files(root).empty());
}

INSTANTIATE_TEST_SUITE_P(Run, PathWrittenByThisRun,
                         ::testing::Values(SamePathCase{"TwoFoldersOneNameOtherSizes",
                                                        DuplicateStrategy::AlwaysOverwrite,
                                                        std::string(testing::kNameTemplate),
                                                        {"100CANON/IMG_0001.JPG", "101CANON/IMG_0001.JPG"},
                                                        {3000, 3500},
                                                        false},
                                           SamePathCase{"TwoFoldersOneNameOneSize",
                                                        DuplicateStrategy::AlwaysOverwrite,
                                                        std::string(testing::kNameTemplate),
                                                        {"100CANON/IMG_0001.JPG", "101CANON/IMG_0001.JPG"},
                                                        {3000, 3000},
                                                        false}),
                         [](const ::testing::TestParamInfo<SamePathCase>& info) { return info.param.name; });

// A burst in one second under a template of the capture time: one path for every file.
INSTANTIATE_TEST_SUITE_P(
    Burst, PathWrittenByThisRun,
    ::testing::Values(SamePathCase{"SameSecondOfDifferentSizes",
                                   DuplicateStrategy::OverwriteIfTimeMatches,
                                   "{datetime}.{original_extension}",
                                   {"100CANON/IMG_0001.JPG", "100CANON/IMG_0002.JPG", "100CANON/IMG_0003.JPG"},
                                   {4096, 5000, 6000},
                                   true},
                      SamePathCase{"SameSecondOfOneSize",
                                   DuplicateStrategy::OverwriteIfTimeMatches,
                                   "{datetime}.{original_extension}",
                                   {"100CANON/IMG_0001.JPG", "100CANON/IMG_0002.JPG", "100CANON/IMG_0003.JPG"},
                                   {4096, 4096, 4096},
                                   true}),
    [](const ::testing::TestParamInfo<SamePathCase>& info) { return info.param.name; });

// Before the first source file is deleted, the directories that received the copies are
// flushed too, so a power cut cannot take back a rename the deletion relied on.
TEST(RunStrictness, DestinationDirectoriesAreFlushedBeforeTheFirstDeletion) {
  TempDir dir;
  const testing::Card card(dir / "card");
  const fs::path a = card.add("100CANON/IMG_0001.JPG", testing::bytes_of(2000, 1));
  const fs::path b = card.add("100CANON/IMG_0002.JPG", testing::bytes_of(2000, 2));
  const fs::path root = dir / "dest";
  // One folder per file: a file's own flush is one Sync below its folder, the folder's
  // flush one more.
  const auto step = testing::copy_step(root, DuplicateStrategy::OverwriteIfTimeMatches,
                                       "{original_filename}/{original_filename}.{original_extension}");
  platform::ScopedFault first_dir({.op = FsOp::Sync, .path = root / "IMG_0001", .error = 0});
  platform::ScopedFault second_dir({.op = FsOp::Sync, .path = root / "IMG_0002", .error = 0});
  auto policy = testing::auto_delete_policy(card.root());
  policy.confirm_before_delete = true;
  int asked = 0;
  std::uint64_t first_syncs = 0;
  std::uint64_t second_syncs = 0;
  policy.confirm_delete_callback = [&](std::uint64_t, std::uint64_t) {
    ++asked;
    first_syncs = first_dir.matched();
    second_syncs = second_dir.matched();
    return fs::exists(a) && fs::exists(b);
  };

  const auto result = testing::run({.source = card.root(),
                                    .config = testing::pipeline_of({step}),
                                    .delete_policy = policy,
                                    .context = testing::fresh_context()});

  ASSERT_EQ(result.state, PipelineState::Complete) << testing::describe(result);
  EXPECT_EQ(asked, 1);
  EXPECT_GE(first_syncs, 2u);
  EXPECT_GE(second_syncs, 2u);
  EXPECT_FALSE(fs::exists(a));
  EXPECT_FALSE(fs::exists(b));
  EXPECT_EQ(result.summary.files_deleted, 2u);
}

}  // namespace
}  // namespace quarvelline
