// Imports onto the file systems photographers' backup drives use, mounted through FUSE as a
// desktop mounts them: exFAT (no hard links, no no-replace rename, names compared without
// case) and NTFS (with and without the Windows name rules).
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "fuse_volume_helpers.h"
#include "platform/file.h"
#include "run_test_helpers.h"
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

  // The destination's files by name as this file system lists them: lowntfs-3g with
  // ignore_case lists every name in lower case.
  testing::Snapshot listed(testing::Snapshot expected) const {
    if (GetParam() != VolumeKind::NtfsIgnoreCase) return expected;
    testing::Snapshot lowered;
    for (auto& [name, hash] : expected) lowered.emplace(text::to_lower(name), std::move(hash));
    return lowered;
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
  const testing::RunInputs inputs{.source = card.root(),
                                  .config = testing::pipeline_of({testing::copy_step(root)}),
                                  .context = testing::fresh_context()};

  const auto first = testing::run(inputs);
  ASSERT_EQ(first.state, PipelineState::Complete) << testing::describe(first);
  EXPECT_EQ(first.summary.files_copied, 3u);
  EXPECT_EQ(first.summary.files_verified, 3u);
  EXPECT_EQ(testing::hashes_of(testing::snapshot(root)), testing::hashes_of(on_card));
  EXPECT_TRUE(testing::partial_files(volume->root()).empty());
  ASSERT_EQ(testing::manifest_of(root).size(), 1u);
  EXPECT_EQ(testing::manifest_of(root)[0].files.size(), 3u);

  // A second import (a new start of the application) finds the copies and writes nothing.
  const auto again = testing::run({.source = card.root(), .config = inputs.config, .context = testing::fresh_context()});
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
  testing::RunReporter reporter;
  reporter.on_report = [&](const PipelineStatus& status, std::size_t) {
    if (intruded || status.state != PipelineState::Copying || status.transferred_bytes == 0) return;
    testing::write_file(root / "IMG_0001.JPG", intruder);
    intruded = true;
  };
  std::atomic<bool> cancel{false};
  const auto result = testing::run({.source = card.root(),
                                    .config = testing::pipeline_of({testing::copy_step(root)}),
                                    .context = testing::fresh_context()},
                                   reporter, cancel);
  ASSERT_TRUE(intruded);
  EXPECT_EQ(result.state, PipelineState::Complete) << testing::describe(result);
  EXPECT_EQ(testing::snapshot(root), listed({{"IMG_0001.JPG", testing::hash_text(intruder)},
                                             {"IMG_0001_dup01.JPG", testing::file_hash(source)}}));
  EXPECT_TRUE(testing::partial_files(volume->root()).empty());
}

INSTANTIATE_TEST_SUITE_P(Volumes, OnFuseVolume, ::testing::ValuesIn(testing::all_volume_kinds()),
                         [](const auto& info) { return testing::volume_kind_name(info.param); });

}  // namespace
}  // namespace quarvelline
