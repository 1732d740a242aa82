// The record of the copies (the manifest lines) is on the device before the first card file
// is deleted: written once the deletion is approved, counting the files about to go, and a
// destination whose line cannot be written keeps every card file.
#include <cerrno>

#include <gtest/gtest.h>

#include "platform/fault.h"
#include "run_test_helpers.h"
#include "support/temp_dir.h"

namespace quarvelline {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

class RecordBeforeDelete : public ::testing::Test {
 protected:
  RecordBeforeDelete() : card(dir / "card") {
    card.add("100CANON/IMG_0001.JPG", testing::bytes_of(3000, 1));
    card.add("100CANON/IMG_0002.JPG", testing::bytes_of(4000, 2));
    fs::create_directories(first);
    fs::create_directories(second);
  }

  PipelineRunResult run() {
    return testing::run(testing::request_for(card, {testing::copy_step(first), testing::copy_step(second)},
                                             testing::CardFiles::DeletedOnceVerified));
  }

  TempDir dir;
  testing::Card card;
  fs::path first = dir / "first";
  fs::path second = dir / "second";
};

TEST_F(RecordBeforeDelete, LinesCountTheFilesAboutToBeDeleted) {
  const auto result = run();
  ASSERT_EQ(result.state, PipelineState::Complete) << testing::describe(result);
  EXPECT_EQ(result.summary.files_deleted, 2u);
  for (const auto& root : {first, second}) {
    const auto sessions = testing::manifest_of(root);
    ASSERT_EQ(sessions.size(), 1u) << "one line, written once";
    EXPECT_EQ(sessions[0].summary.files_deleted, 2u);
    EXPECT_EQ(sessions[0].summary.status, "complete");
    EXPECT_EQ(sessions[0].files.size(), 2u);
  }
}

TEST_F(RecordBeforeDelete, ALineThatCannotBeWrittenKeepsTheCard) {
  const auto on_card = testing::snapshot(card.root());
  platform::ScopedFault full({.op = platform::FsOp::Create, .path = second / kManifestFileName, .error = ENOSPC});
  const auto result = run();

  EXPECT_EQ(result.state, PipelineState::Error);
  EXPECT_TRUE(
      testing::has_error(result,
                         "Import manifest not written (2 copies there are not listed in it), no source deleted: "
                         "Failed to open manifest at " +
                             (second / kManifestFileName).string() + ": No space left on device",
                         second.string()))
      << testing::describe(result);
  EXPECT_EQ(result.summary.files_deleted, 0u);
  EXPECT_EQ(testing::snapshot(card.root()), on_card);
  EXPECT_EQ(testing::manifest_of(first).size(), 1u);
}

}  // namespace
}  // namespace quarvelline
