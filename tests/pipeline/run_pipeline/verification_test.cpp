// The verification phase seen from outside: a copy spoilt on its way to one destination's
// disk is caught by reading it back, that destination alone is marked "error", and the card
// keeps every file.
#include <algorithm>
#include <cerrno>
#include <memory>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/file.h"
#include "run_test_helpers.h"
#include "support/temp_dir.h"

namespace quarvelline {
namespace {

namespace fs = std::filesystem;
using platform::FsOp;
using testing::TempDir;

TEST(RunVerification, CopyCorruptedOnOneDestinationIsCaughtAndNothingIsDeleted) {
  TempDir dir;
  const testing::Card card(dir / "card");
  card.add("100CANON/IMG_0001.JPG", testing::bytes_of(3000, 1));
  card.add("100CANON/IMG_0002.JPG", testing::bytes_of(2 * testing::kChunk + 7, 2));
  const auto card_before = testing::snapshot(card.root());
  const fs::path good = dir / "good";
  const fs::path bad = dir / "bad";
  testing::RecordingReporter reporter;
  std::atomic<bool> cancel{false};

  PipelineRunResult result;
  {
    // One flipped byte in the first file written to the second destination.
    platform::ScopedFault flip({.op = FsOp::Write, .path = bad, .skip_bytes = 100, .times = 1, .corrupt = true});
    result = testing::run(testing::request_for(card, {testing::copy_step(good), testing::copy_step(bad)},
                                               testing::CardFiles::DeletedOnceVerified),
                          reporter, cancel);
    ASSERT_EQ(flip.fired(), 1u);
  }

  const std::string spoilt = (bad / "IMG_0001.JPG").string();
  EXPECT_EQ(result.state, PipelineState::Error);
  // Found by the read-back while copying, and reported that once.
  EXPECT_EQ(result.errors, (std::vector<PipelineErrorEntry>{{spoilt, "Checksum mismatch"}}))
      << testing::describe(result);
  EXPECT_EQ(testing::snapshot(card.root()), card_before) << "nothing may be deleted";
  EXPECT_EQ(result.summary.files_deleted, 0u);
  EXPECT_EQ(result.summary.verification_failures, 1u);
  EXPECT_EQ(result.summary.files_verified, 3u);

  std::vector<DestinationStatus> statuses = reporter.last().destination_statuses;
  std::sort(statuses.begin(), statuses.end(),
            [](const DestinationStatus& a, const DestinationStatus& b) { return a.dest_index < b.dest_index; });
  EXPECT_EQ(statuses, (std::vector<DestinationStatus>{
                          {.dest_index = 0, .state = DestinationState::Ready, .verified_files = 2},
                          {.dest_index = 1,
                           .state = DestinationState::Error,
                           .verified_files = 1,
                           .error = "IMG_0001.JPG: Checksum mismatch"},
                      }));

  EXPECT_EQ(testing::hashes_of(testing::snapshot(good)), testing::hashes_of(card_before));
  const auto sessions = testing::manifest_of(bad);
  ASSERT_EQ(sessions.size(), 1u);
  for (const auto& file : sessions[0].files) EXPECT_EQ(file.verified, file.destination != "IMG_0001.JPG");
  EXPECT_TRUE(testing::partial_files(dir.path()).empty());
}

// A copy that cannot be read back is an error entry naming the copy; the card stays.
TEST(RunVerification, CopyThatCannotBeReadBackIsNotProven) {
  TempDir dir;
  const testing::Card card(dir / "card");
  card.add("100CANON/IMG_0001.JPG", testing::bytes_of(3000, 1));
  const auto card_before = testing::snapshot(card.root());
  const fs::path root = dir / "dest";

  PipelineRunResult result;
  {
    platform::ScopedFault unreadable({.op = FsOp::Read, .path = root, .error = EIO});
    result =
        testing::run(testing::request_for(card, {testing::copy_step(root)}, testing::CardFiles::DeletedOnceVerified));
  }

  EXPECT_EQ(result.state, PipelineState::Error);
  ASSERT_FALSE(result.errors.empty());
  const std::string expected = "Verification failed: " + testing::system_text(EIO);
  for (const auto& entry : result.errors) {
    EXPECT_EQ(entry, (PipelineErrorEntry{(root / "IMG_0001.JPG").string(), expected})) << testing::describe(result);
  }
  ASSERT_EQ(result.records.size(), 1u);
  EXPECT_FALSE(result.records[0].verified);
  EXPECT_EQ(testing::snapshot(card.root()), card_before);
}

// One read of the card serves every destination: in the copy phase the source is opened once
// and no byte of it is read twice, however many copies are made.
TEST(RunReads, EachSourceIsReadOnceForAllDestinations) {
  TempDir dir;
  const testing::Card card(dir / "card");
  const std::size_t size = 2 * testing::kChunk + testing::kChunk / 2;
  const fs::path source = card.add("100CANON/IMG_0001.JPG", testing::bytes_of(size, 1));
  std::vector<CopyToDirectory> steps;
  for (const char* root : {"a", "b", "c"}) steps.push_back(testing::copy_step(dir / root));
  std::unique_ptr<platform::ScopedFault> opens;
  std::unique_ptr<platform::ScopedFault> second_read;
  testing::RecordingReporter reporter;
  std::atomic<bool> cancel{false};
  reporter.on_report = [&](const PipelineStatus& status, std::size_t) {
    if (opens || status.state != PipelineState::Copying) return;
    opens = std::make_unique<platform::ScopedFault>(platform::FaultRule{.op = FsOp::Open, .path = source, .error = 0});
    // Fires only on a byte read beyond the file's length in total.
    second_read = std::make_unique<platform::ScopedFault>(
        platform::FaultRule{.op = FsOp::Read, .path = source, .skip_bytes = size, .times = 1, .corrupt = true});
  };

  const auto result =
      testing::run({.source = card.root(), .config = testing::pipeline_of(std::move(steps))}, reporter, cancel);

  ASSERT_EQ(result.state, PipelineState::Complete) << testing::describe(result);
  ASSERT_TRUE(opens);
  EXPECT_EQ(opens->matched(), 1u);
  EXPECT_EQ(second_read->fired(), 0u) << "the source was read more than once";
  EXPECT_EQ(result.records.size(), 3u);
  for (const auto& record : result.records) EXPECT_TRUE(record.verified);
}

// While the run copies, its reports carry the inline verifier's read-back: the bytes it will
// read (each file's size once per destination, as files are handed to the writers) and the
// bytes it has read so far. The verification phase then counts its own passes from zero.
TEST(RunVerification, CopyingReportsTheReadBackOfTheCopies) {
  const testing::Watchdog watchdog("read-back progress", std::chrono::seconds(120));
  TempDir dir;
  const testing::Card card(dir / "card");
  const std::size_t sizes[] = {3000, testing::kChunk + 10, 2 * testing::kChunk + 5};
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    card.add(fmt::format("100CANON/IMG_000{}.JPG", i + 1), testing::bytes_of(sizes[i], static_cast<unsigned>(i)));
  }
  const fs::path first = dir / "first";
  const fs::path second = dir / "second";
  // Observes the verifier's reads of the copies (the writers only write there).
  platform::ScopedFault reads({.op = FsOp::Read, .path = dir / "first", .error = 0});
  platform::ScopedFault reads_too({.op = FsOp::Read, .path = dir / "second", .error = 0});
  testing::RecordingReporter reporter;
  std::atomic<bool> cancel{false};
  reporter.on_report = [&](const PipelineStatus& status, std::size_t) {
    // Before the last file, wait until both copies of the first two are read back to their end
    // (each copy: its chunks, then the read that finds the end).
    if (status.state != PipelineState::Copying || status.current_file != "IMG_0003.JPG" ||
        status.transferred_bytes != sizes[0] + sizes[1]) {
      return;
    }
    EXPECT_TRUE(testing::eventually([&] { return reads.matched() + reads_too.matched() >= 2 * (2 + 3); }));
  };

  const auto result = testing::run(testing::request_for(card, {testing::copy_step(first), testing::copy_step(second)}),
                                   reporter, cancel);

  ASSERT_EQ(result.state, PipelineState::Complete) << testing::describe(result);
  std::uint64_t total = 0;
  std::uint64_t last_total = 0;
  std::uint64_t last_verified = 0;
  bool saw_read_back = false;
  for (const auto& status : reporter.reports) {
    if (status.state != PipelineState::Copying) continue;
    EXPECT_GE(status.total_verify_bytes, last_total);
    EXPECT_GE(status.verified_bytes, last_verified);
    EXPECT_LE(status.verified_bytes, status.total_verify_bytes);
    last_total = status.total_verify_bytes;
    last_verified = status.verified_bytes;
    total = std::max(total, status.total_verify_bytes);
    // The third file's chunks go out after the first two were read back.
    if (status.current_file == "IMG_0003.JPG" && status.transferred_bytes > sizes[0] + sizes[1]) {
      EXPECT_EQ(status.total_verify_bytes, 2 * (sizes[0] + sizes[1] + sizes[2]));
      EXPECT_GE(status.verified_bytes, 2 * (sizes[0] + sizes[1]));
      saw_read_back = true;
    }
  }
  EXPECT_TRUE(saw_read_back);
  EXPECT_EQ(total, 2 * (sizes[0] + sizes[1] + sizes[2]));
  // Every copy was proven inline: the verification phase has nothing of its own to count.
  for (const auto& status : reporter.reports) {
    if (status.state < PipelineState::Verifying) continue;
    EXPECT_EQ(status.total_verify_bytes, 0u);
    EXPECT_EQ(status.verified_bytes, 0u);
  }
}

}  // namespace
}  // namespace quarvelline
