/*
 * Checks the byte counting behind verification progress: a running total that spans files, and the
 * sum of selected records' sizes.
 */
#include "pipeline/verify_progress.h"

#include <atomic>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/copier/file_hash.h"
#include "support/bytes.h"
#include "support/recording_reporter.h"
#include "support/temp_dir.h"

namespace quarvelline {
namespace {

using testing::bytes_of;
using testing::RecordingReporter;
using testing::TempDir;
using testing::write_file;

constexpr std::uint64_t kMiB = 1024 * 1024;

TEST(ReportVerifyProgress, AccumulatesAcrossFilesAndStopsOnCancel) {
  TempDir dir;
  write_file(dir / "two", bytes_of(2 * kMiB, 1));
  write_file(dir / "one", bytes_of(kMiB, 1));
  PipelineStatus status;
  RecordingReporter reporter;
  std::atomic<bool> cancel{false};
  // Lives outside the callback so that the second file continues from 2 MiB instead of starting
  // over.
  std::uint64_t running = 0;
  const HashProgress progress = [&](std::uint64_t chunk) {
    return report_verify_progress(chunk, running, status, reporter, cancel);
  };
  ASSERT_TRUE(hash_file(dir / "two", progress));
  ASSERT_TRUE(hash_file(dir / "one", progress));
  EXPECT_EQ(status.verified_bytes, 3145728u);
  // One report per 1 MiB chunk: two for the first file, one for the second.
  ASSERT_EQ(reporter.reports.size(), 3u);
  EXPECT_EQ(reporter.reports[0].verified_bytes, kMiB);

  cancel = true;
  auto stopped = hash_file(dir / "two", progress);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, HashError::Kind::Interrupted);
  // The chunk that meets the cancel flag is still reported, hence one more report before hashing
  // stops.
  EXPECT_EQ(reporter.reports.size(), 4u);
}

TEST(SumSizesByIndex, AddsTheRecordsAtThePositions) {
  std::vector<CopyRecord> records(4);
  for (std::size_t i = 0; i < records.size(); ++i) records[i].size_bytes = (1ULL << 40) * (i + 1);
  // Sizes are 1 to 4 times 2^40, too big for 32 bits. Positions 3, 1, 3 give 4 + 2 + 4 = 10, so a
  // repeated position counts twice.
  const std::size_t positions[] = {3, 1, 3};
  EXPECT_EQ(sum_sizes_by_index(records, positions), (1ULL << 40) * 10);
  EXPECT_EQ(sum_sizes_by_index(records, {}), 0u);
}

}  // namespace
}  // namespace quarvelline
