// Imports onto the file systems photographers' backup drives use, mounted through FUSE as a
// desktop mounts them: exFAT (no hard links, no no-replace rename, names compared without
// case) and NTFS (with and without the Windows name rules).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/file.h"
#include "run_test_helpers.h"
#include "support/fuse_volume.h"
#include "support/temp_dir.h"
#include "util/text.h"

namespace quarvelline {
namespace {

namespace fs = std::filesystem;
using testing::FuseVolume;
using testing::TempDir;
using testing::VolumeKind;

class OnFuseVolume : public ::testing::TestWithParam<VolumeKind> {
 protected:
  void SetUp() override {
    if (auto why = testing::fuse_unavailable()) GTEST_SKIP() << *why;
    volume = std::make_unique<FuseVolume>(GetParam(), 64);
    root = volume->root() / "Photos";
    fs::create_directory(root);
  }

  TempDir dir;  // first: the card lives in it
  testing::Card card{dir / "card"};
  std::unique_ptr<FuseVolume> volume;
  fs::path root;

  // A name as this file system lists it: lowntfs-3g with ignore_case lists every name in
  // lower case.
  std::string listed_name(const std::string& name) const {
    return GetParam() == VolumeKind::NtfsIgnoreCase ? text::to_lower(name) : name;
  }

  // The destination's files by name as this file system lists them.
  testing::Snapshot listed(testing::Snapshot expected) const {
    if (GetParam() != VolumeKind::NtfsIgnoreCase) return expected;
    testing::Snapshot lowered;
    for (auto& [name, hash] : expected) lowered.emplace(listed_name(name), std::move(hash));
    return lowered;
  }

  // Imports the card onto the volume, deleting from the card what is verified, and calls
  // `breaking` at each report of the copy phase until `broken` is set: the first comes after
  // the free space was checked, before the first copy.
  PipelineRunResult import_breaking_at_copying(const bool& broken, const std::function<void()>& breaking) {
    testing::RecordingReporter reporter;
    reporter.on_report = [&](const PipelineStatus& status, std::size_t) {
      if (broken || status.state != PipelineState::Copying) return;
      breaking();
    };
    std::atomic<bool> cancel{false};
    return testing::run(testing::request_for(card, {testing::copy_step(root)}, testing::CardFiles::DeletedOnceVerified),
                        reporter, cancel);
  }
};

TEST_P(OnFuseVolume, RenameWithoutReplacingKeepsEveryExistingFile) {
  testing::write_file(root / "taken.jpg", "kept");
  testing::write_file(root / "a.tmp", "new");
  auto refused = platform::rename_no_replace(root / "a.tmp", root / "taken.jpg");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), std::errc::file_exists);
  if (GetParam() != VolumeKind::Ntfs) {
    // One file to this file system, whatever the case of its name.
    auto case_variant = platform::rename_no_replace(root / "a.tmp", root / "TAKEN.JPG");
    ASSERT_FALSE(case_variant);
    EXPECT_EQ(case_variant.error(), std::errc::file_exists);
  }
  EXPECT_EQ(platform::names_ignore_case(root), std::optional<bool>(GetParam() != VolumeKind::Ntfs));
  ASSERT_TRUE(platform::rename_no_replace(root / "a.tmp", root / "free.jpg"));
  EXPECT_EQ(testing::read_file(root / "taken.jpg"), "kept");
  EXPECT_EQ(testing::read_file(root / "free.jpg"), "new");
  EXPECT_FALSE(fs::exists(root / "a.tmp"));
}

TEST_P(OnFuseVolume, ImportsEveryFileAndFindsThemAgainOnTheNextImport) {
  card.add("100CANON/IMG_0001.JPG", testing::bytes_of(3 * testing::kChunk + 17, 1));
  card.add("100CANON/IMG_0002.CR3", testing::bytes_of(2 * testing::kChunk, 2));
  card.add("101CANON/IMG_0100.MOV", testing::bytes_of(5000, 3));
  const auto on_card = testing::snapshot(card.root() / "DCIM");
  const PipelineRequest inputs = testing::request_for(card, {testing::copy_step(root)});

  const auto first = testing::run(inputs);
  ASSERT_EQ(first.state, PipelineState::Complete) << testing::describe(first);
  EXPECT_EQ(first.summary.files_copied, 3u);
  EXPECT_EQ(first.summary.files_verified, 3u);
  EXPECT_EQ(testing::hashes_of(testing::snapshot(root)), testing::hashes_of(on_card));
  EXPECT_TRUE(testing::partial_files(volume->root()).empty());
  ASSERT_EQ(testing::manifest_of(root).size(), 1u);
  EXPECT_EQ(testing::manifest_of(root)[0].files.size(), 3u);

  // A second import (a new start of the application) finds the copies and writes nothing.
  const auto again =
      testing::run({.source = card.root(), .config = inputs.config, .context = testing::fresh_context()});
  ASSERT_EQ(again.state, PipelineState::Complete) << testing::describe(again);
  EXPECT_EQ(again.summary.files_copied, 0u);
  EXPECT_EQ(testing::snapshot(root).size(), 3u);
  EXPECT_EQ(testing::manifest_of(root).size(), 2u);
}

// Another program takes a file's name between the decision and the commit: on a file system
// that can neither rename without replacing nor link, the commit still never replaces it.
TEST_P(OnFuseVolume, NameTakenDuringTheCopyIsNotReplaced) {
  const auto source = card.add("100CANON/IMG_0001.JPG", testing::bytes_of(3 * testing::kChunk, 4));
  const std::string intruder = testing::bytes_of(700, 5);
  bool intruded = false;
  testing::RecordingReporter reporter;
  reporter.on_report = [&](const PipelineStatus& status, std::size_t) {
    if (intruded || status.state != PipelineState::Copying || status.transferred_bytes == 0) return;
    testing::write_file(root / "IMG_0001.JPG", intruder);
    intruded = true;
  };
  std::atomic<bool> cancel{false};
  const auto result = testing::run(testing::request_for(card, {testing::copy_step(root)}), reporter, cancel);
  ASSERT_TRUE(intruded);
  EXPECT_EQ(result.state, PipelineState::Complete) << testing::describe(result);
  EXPECT_EQ(testing::snapshot(root), listed({{"IMG_0001.JPG", testing::hash_text(intruder)},
                                             {"IMG_0001_dup01.JPG", testing::file_hash(source)}}));
  EXPECT_TRUE(testing::partial_files(volume->root()).empty());
}

// Two card files whose names differ only in case: where the volume takes both names for one
// file, neither copy replaces the other and each counts as a copy of its own, whatever the
// duplicate strategy; a second import finds both.
TEST_P(OnFuseVolume, NamesDifferingOnlyInCaseKeepTheirOwnCopies) {
  card.add("100CANON/IMG_0001.JPG", testing::bytes_of(3000, 1));
  card.add("101CANON/img_0001.jpg", testing::bytes_of(5000, 2));
  card.add("100CANON/IMG_0002.JPG", testing::bytes_of(4000, 3));  // same size: compared after the copies
  card.add("101CANON/img_0002.jpg", testing::bytes_of(4000, 4));
  const auto on_card = testing::hashes_of(testing::snapshot(card.root() / "DCIM"));
  const DuplicateStrategy strategies[] = {DuplicateStrategy::PreserveBoth, DuplicateStrategy::AlwaysOverwrite,
                                          DuplicateStrategy::OverwriteIfTimeMatches};
  for (const DuplicateStrategy strategy : strategies) {
    SCOPED_TRACE(static_cast<int>(strategy));
    const fs::path dest = root / std::to_string(static_cast<int>(strategy));
    const PipelineConfig config = testing::pipeline_of({testing::copy_step(dest, strategy)});
    const auto first = testing::run({.source = card.root(), .config = config, .context = testing::fresh_context()});
    ASSERT_EQ(first.state, PipelineState::Complete) << testing::describe(first);
    EXPECT_EQ(first.summary.files_copied, 4u);
    EXPECT_EQ(first.summary.files_verified, 4u);
    EXPECT_EQ(testing::hashes_of(testing::snapshot(dest)), on_card);
    const auto sessions = testing::manifest_of(dest);
    ASSERT_EQ(sessions.size(), 1u);
    std::set<std::string> listed_names;
    for (const auto& file : sessions[0].files) {
      listed_names.insert(GetParam() == VolumeKind::Ntfs ? file.destination : text::to_lower(file.destination));
    }
    EXPECT_EQ(listed_names.size(), 4u) << "two records name one file";

    const auto again = testing::run({.source = card.root(), .config = config, .context = testing::fresh_context()});
    ASSERT_EQ(again.state, PipelineState::Complete) << testing::describe(again);
    if (strategy == DuplicateStrategy::PreserveBoth) {
      EXPECT_EQ(again.summary.files_copied, 0u);
    }
    const auto kept = testing::hashes_of(testing::snapshot(dest));
    EXPECT_TRUE(std::includes(kept.begin(), kept.end(), on_card.begin(), on_card.end()));
  }
}

// The volume fills up during the copy: the copies that are there are listed in the manifest
// and counted, and every other file is reported once, with the real cause.
TEST_P(OnFuseVolume, FullVolumeListsTheCopiesItHoldsAndReportsTheRestOnce) {
  std::vector<fs::path> sources;
  for (int i = 1; i <= 6; ++i) {
    sources.push_back(card.add(fmt::format("100CANON/IMG_000{}.JPG", i), testing::bytes_of(1 << 20, i)));
  }
  const auto card_before = testing::snapshot(card.root());
  bool filled = false;
  const auto result = import_breaking_at_copying(filled, [&] {
    volume->fill_leaving((5 << 20) / 2);
    filled = true;
  });
  ASSERT_TRUE(filled);
  EXPECT_EQ(result.state, PipelineState::Error);

  const auto there = testing::snapshot(root);
  ASSERT_GE(there.size(), 1u) << testing::describe(result);
  ASSERT_LT(there.size(), sources.size()) << testing::describe(result);
  const auto sessions = testing::manifest_of(root);
  ASSERT_EQ(sessions.size(), 1u) << testing::describe(result);
  std::set<std::string> listed;
  for (const auto& file : sessions[0].files) {
    EXPECT_TRUE(file.verified) << file.destination;
    listed.insert(listed_name(file.destination));
  }
  std::set<std::string> present;
  for (const auto& [name, hash] : there) present.insert(name);
  EXPECT_EQ(listed, present);
  EXPECT_EQ(result.summary.files_copied, there.size());
  EXPECT_EQ(result.summary.files_verified, there.size());
  EXPECT_EQ(result.summary.verification_failures, 0u);

  std::size_t at_root = 0;
  std::map<std::string, std::size_t> per_source;
  for (const auto& error : result.errors) {
    EXPECT_EQ(error.message.find("Verification failed"), std::string::npos) << error.message;
    EXPECT_EQ(error.message.find("All destination writer"), std::string::npos) << error.message;
    EXPECT_NE(error.message.find("No space left on device"), std::string::npos) << error.message;
    if (error.file == root.string()) {
      ++at_root;
    } else {
      ++per_source[error.file];
    }
  }
  EXPECT_EQ(at_root, 1u) << testing::describe(result);
  EXPECT_EQ(per_source.size(), sources.size() - there.size()) << testing::describe(result);
  for (const auto& [file, count] : per_source) EXPECT_EQ(count, 1u) << file;
  EXPECT_EQ(testing::snapshot(card.root()), card_before) << "nothing may be deleted";
  EXPECT_TRUE(testing::partial_files(volume->root()).empty());
}

// The drive goes read-only (as the kernel does after device errors) just before the copies:
// nothing is counted or listed, the card keeps every file, and the cause is said plainly.
TEST_P(OnFuseVolume, VolumeGoneReadOnlyTakesNothingAndSaysWhy) {
  card.add("100CANON/IMG_0001.JPG", testing::bytes_of(3000, 1));
  card.add("100CANON/IMG_0002.JPG", testing::bytes_of(5000, 2));
  const auto card_before = testing::snapshot(card.root());
  bool read_only = false;
  const auto result = import_breaking_at_copying(read_only, [&] {
    read_only = volume->remount_read_only();
    ASSERT_TRUE(read_only);
  });
  ASSERT_TRUE(read_only);
  EXPECT_EQ(result.state, PipelineState::Error);
  EXPECT_TRUE(result.records.empty());
  EXPECT_EQ(result.summary.files_copied, 0u);
  EXPECT_EQ(result.errors.size(), 3u) << testing::describe(result);  // the volume, then each file
  for (const auto& error : result.errors) {
    EXPECT_NE(error.message.find("Read-only file system"), std::string::npos) << error.message;
  }
  EXPECT_EQ(testing::snapshot(card.root()), card_before);
  EXPECT_TRUE(testing::snapshot(root).empty());
  EXPECT_TRUE(testing::manifest_of(root).empty());
}

// Greek names whose letters a case-blind volume takes for one (final and medial sigma), the
// first of each pair already copied by an earlier import: the second file never replaces that
// copy, under a strategy that overwrites files of another size, and every card file deleted
// has its copy.
TEST_P(OnFuseVolume, NamesTheVolumeFoldsAlikeNeverReplaceEachOther) {
  const std::string first_names[] = {"IMG_\xCF\x82.JPG", "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3_1.JPG"};
  for (int i = 0; i < 2; ++i) {
    const auto first = card.add("100CANON/" + first_names[i], testing::bytes_of(3000 + i, 1 + i));
    testing::write_file(root / first_names[i], testing::read_file(first));
  }
  card.add("101CANON/IMG_\xCF\x83.JPG", testing::bytes_of(5000, 3));
  card.add("101CANON/\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x83_1.jpg", testing::bytes_of(5001, 4));
  const auto on_card = testing::hashes_of(testing::snapshot(card.root() / "DCIM"));
  const auto result = testing::run(testing::request_for(
      card, {testing::copy_step(root, DuplicateStrategy::AlwaysOverwrite)}, testing::CardFiles::DeletedOnceVerified));
  ASSERT_EQ(result.state, PipelineState::Complete) << testing::describe(result);
  EXPECT_EQ(testing::hashes_of(testing::snapshot(root)), on_card);
  EXPECT_EQ(result.summary.files_deleted, 4u);
}

// A copy rewritten with other bytes of its size, its modification time put back, while the
// user is asked: the volume's metadata cannot show it, so the copy is read again right before
// its source goes. That shot stays, with the reason. (The manifest line, written before the
// first deletion from what the metadata shows, still lists both copies.)
TEST_P(OnFuseVolume, CopyRewrittenWithItsTimePutBackKeepsItsSource) {
  const auto kept = card.add("100CANON/IMG_0001.JPG", testing::bytes_of(3000, 1));
  const auto gone = card.add("100CANON/IMG_0002.JPG", testing::bytes_of(3000, 2));
  PipelineRequest request =
      testing::request_for(card, {testing::copy_step(root)}, testing::CardFiles::DeletedOnceVerified);
  const fs::path copy = root / listed_name("IMG_0001.JPG");
  request.delete_policy->confirm_before_delete = true;
  request.delete_policy->confirm_delete_callback = [&](std::uint64_t, std::uint64_t) {
    const auto time = fs::last_write_time(copy);
    testing::write_file(copy, testing::bytes_of(3000, 9));
    fs::last_write_time(copy, time);
    return true;
  };
  const auto result = testing::run(request);
  EXPECT_EQ(result.state, PipelineState::Error);
  EXPECT_TRUE(testing::has_error(
      result,
      fmt::format("Copy {} changed since it was verified; the source is kept", (root / "IMG_0001.JPG").string()),
      kept.string()))
      << testing::describe(result);
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_EQ(result.summary.files_deleted, 1u);
  const auto sessions = testing::manifest_of(root);
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].files.size(), 2u);
}

// An import cut short by a full drive, run again once the drive has room for what is still
// missing only: the copies already there need no room.
TEST_P(OnFuseVolume, ReRunAfterAFullDriveNeedsRoomOnlyForWhatIsMissing) {
  for (int i = 1; i <= 4; ++i) card.add(fmt::format("100CANON/IMG_000{}.JPG", i), testing::bytes_of(2 << 20, i));
  const PipelineRequest request = testing::request_for(card, {testing::copy_step(root)});
  const auto first = testing::run(request);
  ASSERT_EQ(first.state, PipelineState::Complete) << testing::describe(first);
  fs::remove(root / listed_name("IMG_0004.JPG"));
  volume->fill_leaving(3 << 20);

  const auto again = testing::run(request);
  ASSERT_EQ(again.state, PipelineState::Complete) << testing::describe(again);
  EXPECT_EQ(again.summary.files_copied, 1u);
  EXPECT_EQ(testing::hashes_of(testing::snapshot(root)), testing::hashes_of(testing::snapshot(card.root() / "DCIM")));
}

// One folder named in two cases on a volume that ignores case is one destination twice: a
// copy would count as two backups (exfat-fuse even gives the two spellings two inode
// numbers). It is refused as other spellings of one folder are; where case counts, they are
// two folders.
TEST_P(OnFuseVolume, OneFolderNamedInTwoCasesIsOneDestination) {
  card.add("100CANON/IMG_0001.JPG", testing::bytes_of(3000, 1));
  const auto card_before = testing::snapshot(card.root());
  const fs::path other = volume->root() / "PHOTOS";
  const auto result = testing::run(testing::request_for(card, {testing::copy_step(root), testing::copy_step(other)},
                                                        testing::CardFiles::DeletedOnceVerified));
  if (GetParam() == VolumeKind::Ntfs) {
    ASSERT_EQ(result.state, PipelineState::Complete) << testing::describe(result);
    EXPECT_EQ(testing::hashes_of(testing::snapshot(other)), testing::hashes_of(card_before));
    return;
  }
  EXPECT_EQ(result.errors, (std::vector<PipelineErrorEntry>{
                               {"", fmt::format("Two destinations are the same folder ({} and {}).\nEach copy must go "
                                                "to a folder of its own. Choose a different folder for one of them.",
                                                root.string(), other.string())}}));
  EXPECT_EQ(testing::snapshot(card.root()), card_before);
  EXPECT_TRUE(testing::snapshot(root).empty());
}

INSTANTIATE_TEST_SUITE_P(Volumes, OnFuseVolume, ::testing::ValuesIn(testing::all_volume_kinds()),
                         [](const auto& info) { return testing::volume_kind_name(info.param); });

// Another card put into the same reader while the user is asked, with files of the same
// names, sizes and times: the volume is not the one that was imported, so nothing of it is
// deleted, whatever its files look like.
TEST(SwappedCard, NothingIsDeletedFromTheCardPutInItsPlace) {
  if (auto why = testing::fuse_unavailable()) GTEST_SKIP() << *why;
  TempDir dir;
  const fs::path dest = dir / "dest";
  fs::create_directories(dest);
  FuseVolume first(VolumeKind::ExFat, 16);
  FuseVolume second(VolumeKind::ExFat, 16);  // after `first`: it may end mounted inside it
  const testing::Card card(first.root());
  const testing::Card other(second.root());
  const auto when = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (int i = 1; i <= 3; ++i) {
    const std::string rel = fmt::format("100CANON/IMG_000{}.JPG", i);
    fs::last_write_time(card.add(rel, testing::bytes_of(3000, i)), when);
    fs::last_write_time(other.add(rel, testing::bytes_of(3000, 10 + i)), when);
  }
  const auto other_files = testing::snapshot(second.root());

  PipelineRequest request =
      testing::request_for(card, {testing::copy_step(dest)}, testing::CardFiles::DeletedOnceVerified);
  request.delete_policy->confirm_before_delete = true;
  const fs::path reader = first.root();
  request.delete_policy->confirm_delete_callback = [&](std::uint64_t, std::uint64_t) {
    first.unmount();
    second.mount_at(reader);
    return true;
  };
  const auto result = testing::run(request);

  EXPECT_EQ(result.state, PipelineState::Error);
  ASSERT_FALSE(result.errors.empty());
  EXPECT_EQ(result.errors[0].file, reader.string());
  EXPECT_TRUE(result.errors[0].message.starts_with(
      fmt::format("The card at {} is not the one that was imported", reader.string())))
      << result.errors[0].message;
  EXPECT_EQ(result.summary.files_deleted, 0u);
  EXPECT_EQ(testing::snapshot(reader), other_files);
}

}  // namespace
}  // namespace quarvelline
