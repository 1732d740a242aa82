// The figures of the run's verification passes: the progress of each hashed chunk, and the
// bytes a pass has to read. Called from the run's thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "pipeline/copy_record.h"
#include "pipeline/status.h"

namespace quarvelline {

// The progress callback of a verification pass, for one hashed chunk: adds it to `running`,
// stores `running` in `status.verified_bytes`, reports the status, and answers false once
// `cancel` is set.
bool report_verify_progress(std::uint64_t chunk_bytes, std::uint64_t& running, PipelineStatus& status,
                            ProgressReporter& reporter, const std::atomic<bool>& cancel);

// The sum of `size_bytes` of the records at `positions` (each must be inside `records`).
std::uint64_t sum_sizes_by_index(const std::vector<CopyRecord>& records, std::span<const std::size_t> positions);

}  // namespace quarvelline
