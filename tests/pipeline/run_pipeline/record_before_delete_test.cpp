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

  PipelineRunResult run(const ConfirmDeleteCallback& asking = {}) {
    PipelineRequest request = testing::request_for(card, {testing::copy_step(first), testing::copy_step(second)},
                                                   testing::CardFiles::DeletedOnceVerified);
    if (asking) {
      request.delete_policy->confirm_before_delete = true;
      request.delete_policy->confirm_delete_callback = asking;
    }
    return testing::run(request);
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

// A shot kept because its copy changed while the user was asked is looked at before the lines
// are written: they count only the files that go, and say the run did not complete.
TEST_F(RecordBeforeDelete, LinesCountOnlyTheShotsStillProvenAfterTheApproval) {
  const auto result = run([&](std::uint64_t files, std::uint64_t) {
    EXPECT_EQ(files, 2u);
    fs::remove(second / "IMG_0002.JPG");
    return true;
  });
  EXPECT_EQ(result.state, PipelineState::Error);
  EXPECT_EQ(result.summary.files_deleted, 1u);
  for (const auto& root : {first, second}) {
    const auto sessions = testing::manifest_of(root);
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].summary.files_deleted, 1u);
    EXPECT_EQ(sessions[0].summary.status, "error");
    // The line keeps why: the shot kept after the approval.
    ASSERT_EQ(sessions[0].errors.size(), 1u);
    EXPECT_EQ(sessions[0].errors[0].file, card.path("100CANON/IMG_0002.JPG").string());
    EXPECT_EQ(sessions[0].error_count, 1u);
  }
  EXPECT_TRUE(fs::exists(card.path("100CANON/IMG_0002.JPG")));
  EXPECT_FALSE(fs::exists(card.path("100CANON/IMG_0001.JPG")));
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
