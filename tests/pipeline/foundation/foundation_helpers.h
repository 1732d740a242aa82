// Helpers shared by the foundation tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quarvelline::testing {

// Deterministic non-repeating bytes, so a misplaced chunk changes the content.
std::string pattern_bytes(std::size_t size, std::uint32_t seed = 1);

// Names of every file below `dir` that contains ".partial-".
std::vector<std::string> partial_files_in(const std::filesystem::path& dir);

}  // namespace quarvelline::testing
