/*
 * Carries a verification pass's byte counts into the reported status and tells the pass whether to
 * go on.
 */
#include "pipeline/verify_progress.h"

#include <cassert>

namespace quarvelline {

bool report_verify_progress(std::uint64_t chunk_bytes, std::uint64_t& running, PipelineStatus& status,
                            ProgressReporter& reporter, const std::atomic<bool>& cancel) {
  running += chunk_bytes;
  status.verified_bytes = running;
  reporter.emit_progress(status);
  // Cancel is read after the report, so the chunk just hashed is still shown.
  return !cancel.load(std::memory_order_relaxed);
}

std::uint64_t sum_sizes_by_index(const std::vector<CopyRecord>& records, std::span<const std::size_t> positions) {
  std::uint64_t total = 0;
  // A position listed twice counts twice; no positions give 0.
  for (std::size_t position : positions) {
    assert(position < records.size() && "record position outside the run's list");
    total += records[position].size_bytes;
  }
  return total;
}

}  // namespace quarvelline
