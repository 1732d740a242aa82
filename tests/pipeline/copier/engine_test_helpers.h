// Shared fixtures of the copy engine tests: deterministic file contents, a recording
// progress reporter and a watchdog that fails a test instead of letting it hang.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "pipeline/status.h"

#include "support/watchdog.h"

namespace quarvelline::testing {

inline constexpr std::size_t kMiB = 1024 * 1024;

// `size` bytes that differ from file to file.
std::string content_of(std::size_t size, unsigned seed);

// The BLAKE3 hash text of `content`.
std::string hash_of(const std::string& content);

// Every file under `root` whose name holds ".partial-".
std::vector<std::filesystem::path> partial_files(const std::filesystem::path& root);

// Records each report; `on_report` (if set) runs with the 1-based call number.
class RecordingReporter : public ProgressReporter {
 public:
  void emit_progress(const PipelineStatus& status) noexcept override;

  std::vector<PipelineStatus> reports;
  std::function<void(std::size_t call)> on_report;
};

}  // namespace quarvelline::testing
