// Shared fixtures of the copy engine tests: the support library's contents and their
// hashes, recording reporter and watchdog.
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

#include "support/bytes.h"
#include "support/recording_reporter.h"
#include "support/watchdog.h"

namespace quarvelline::testing {

inline constexpr std::size_t kMiB = 1024 * 1024;

}  // namespace quarvelline::testing
