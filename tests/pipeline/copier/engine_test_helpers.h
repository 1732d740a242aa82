// Shared fixtures of the copy engine tests: the hash of a content, over the support
// library's contents, recording reporter and watchdog.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/status.h"

#include "support/recording_reporter.h"
#include "support/watchdog.h"

namespace quarvelline::testing {

inline constexpr std::size_t kMiB = 1024 * 1024;

// The BLAKE3 hash text of `content`.
std::string hash_of(const std::string& content);

}  // namespace quarvelline::testing
