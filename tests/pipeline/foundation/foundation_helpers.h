// Helpers shared by the foundation tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "pipeline/status.h"

namespace quarvelline::testing {

inline constexpr std::uint64_t kMiB = 1024 * 1024;

// Deterministic non-repeating bytes, so a misplaced chunk changes the content.
std::string pattern_bytes(std::size_t size, std::uint32_t seed = 1);

// Names of every file below `dir` that contains ".partial-".
std::vector<std::string> partial_files_in(const std::filesystem::path& dir);

// The b3sum tool's digest of a file: the oracle for our hashing.
std::string b3sum(const std::filesystem::path& path);

// Keeps every status it is given.
class RecordingReporter : public ProgressReporter {
 public:
  void emit_progress(const PipelineStatus& status) noexcept override { reports.push_back(status); }
  std::vector<PipelineStatus> reports;
};

}  // namespace quarvelline::testing
