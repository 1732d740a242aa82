// A destination that fails in the middle of a run (its disk full, its drive gone read-only):
// the run says once what happened to it and once for each file that did not get there, and
// counts and lists only the copies that are really there.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/file.h"
#include "run_test_helpers.h"
#include "support/temp_dir.h"

namespace quarvelline {
namespace {

namespace fs = std::filesystem;
using platform::FsOp;
using testing::TempDir;

TEST(FailedDestination, EachLostFileIsReportedOnceAndOnlyArrivalsCount) {
  TempDir dir;
  const testing::Card card(dir / "card");
  std::vector<fs::path> sources;
  for (int i = 1; i <= 5; ++i) {
    sources.push_back(card.add(fmt::format("100CANON/IMG_000{}.JPG", i), testing::bytes_of(3000, i)));
  }
  const auto card_before = testing::snapshot(card.root());
  const fs::path root = dir / "full";
  const fs::path shots = root / "shots";

  PipelineRunResult result;
  {
    // The disk fills during the third copy; the manifest beside the folder still fits.
    platform::ScopedFault full({.op = FsOp::Write, .path = shots, .error = ENOSPC, .skip_bytes = 2 * 3000 + 100});
    result = testing::run(testing::request_for(
        card,
        {testing::copy_step(root, DuplicateStrategy::PreserveBoth, "shots/{original_filename}.{original_extension}")},
        testing::CardFiles::DeletedOnceVerified));
    ASSERT_GE(full.fired(), 1u);
  }

  // The destination once, with the cause; then each file that did not get there.
  EXPECT_EQ(result.state, PipelineState::Error);
  const auto at_root = std::find_if(result.errors.begin(), result.errors.end(),
                                    [&](const PipelineErrorEntry& error) { return error.file == root.string(); });
  ASSERT_NE(at_root, result.errors.end()) << testing::describe(result);
  const std::string prefix = fmt::format("Destination failed at {}: ", (shots / "IMG_0003.JPG").string());
  ASSERT_TRUE(at_root->message.starts_with(prefix)) << at_root->message;
  const std::string cause = at_root->message.substr(prefix.size());
  EXPECT_NE(cause.find("No space left on device"), std::string::npos) << cause;
  std::vector<PipelineErrorEntry> expected = {*at_root};
  for (int i = 3; i <= 5; ++i) {
    expected.push_back(
        {sources[i - 1].string(),
         fmt::format("Not copied to {}: {}", (shots / fmt::format("IMG_000{}.JPG", i)).string(), cause)});
  }
  EXPECT_THAT(result.errors, ::testing::UnorderedElementsAreArray(expected)) << testing::describe(result);

  EXPECT_EQ(result.summary.files_copied, 2u);
  EXPECT_EQ(result.summary.files_verified, 2u);
  EXPECT_EQ(result.summary.verification_failures, 0u);
  EXPECT_EQ(result.records.size(), 2u);
  const auto sessions = testing::manifest_of(root);
  ASSERT_EQ(sessions.size(), 1u);
  ASSERT_EQ(sessions[0].files.size(), 2u);
  EXPECT_EQ(sessions[0].files[0].destination, "shots/IMG_0001.JPG");
  EXPECT_EQ(sessions[0].files[1].destination, "shots/IMG_0002.JPG");
  EXPECT_EQ(testing::snapshot(card.root()), card_before) << "nothing may be deleted";
  EXPECT_EQ(testing::snapshot(root).size(), 2u);
  EXPECT_TRUE(testing::partial_files(dir.path()).empty());
}

// A destination that refuses the very first file takes no file; the other destination gets
// them all, and the card keeps them.
TEST(FailedDestination, ADestinationThatTakesNothingLeavesTheOthersWhole) {
  TempDir dir;
  const testing::Card card(dir / "card");
  card.add("100CANON/IMG_0001.JPG", testing::bytes_of(3000, 1));
  card.add("100CANON/IMG_0002.JPG", testing::bytes_of(3000, 2));
  const auto card_before = testing::snapshot(card.root());
  const fs::path good = dir / "good";
  const fs::path gone = dir / "read-only";

  PipelineRunResult result;
  testing::RecordingReporter reporter;
  std::atomic<bool> cancel{false};
  {
    platform::ScopedFault read_only({.op = FsOp::Create, .path = gone, .error = EROFS});
    result = testing::run(testing::request_for(card, {testing::copy_step(good), testing::copy_step(gone)},
                                               testing::CardFiles::DeletedOnceVerified),
                          reporter, cancel);
  }

  EXPECT_EQ(result.state, PipelineState::Error);
  std::size_t destination_errors = 0;
  std::size_t file_errors = 0;
  for (const auto& error : result.errors) {
    if (error.file == gone.string()) {
      ++destination_errors;
      EXPECT_NE(error.message.find("Read-only file system"), std::string::npos) << error.message;
    } else {
      ++file_errors;
      EXPECT_TRUE(error.message.starts_with("Not copied to " + gone.string())) << error.message;
    }
  }
  EXPECT_EQ(destination_errors, 1u) << testing::describe(result);
  EXPECT_EQ(file_errors, 2u) << testing::describe(result);
  EXPECT_EQ(result.summary.files_copied, 2u);
  EXPECT_EQ(result.summary.files_verified, 2u);
  EXPECT_EQ(result.summary.verification_failures, 0u);
  EXPECT_EQ(testing::hashes_of(testing::snapshot(good)), testing::hashes_of(card_before));
  EXPECT_EQ(testing::snapshot(card.root()), card_before);
  EXPECT_EQ(testing::manifest_of(gone).size(), 0u);

  // The destination's row says why, not merely that it failed.
  const auto statuses = reporter.last().destination_statuses;
  const auto failed = std::find_if(statuses.begin(), statuses.end(),
                                   [](const DestinationStatus& status) { return status.dest_index == 1; });
  ASSERT_NE(failed, statuses.end());
  EXPECT_EQ(failed->state, DestinationState::Error);
  ASSERT_TRUE(failed->error.has_value());
  EXPECT_TRUE(failed->error->starts_with("Destination failed at " + gone.string())) << *failed->error;
  EXPECT_NE(failed->error->find("Read-only file system"), std::string::npos) << *failed->error;
}

}  // namespace
}  // namespace quarvelline
