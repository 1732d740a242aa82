// Contents for test files, and the b3sum tool's digest of one.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace quarvelline::testing {

// `size` bytes that differ from seed to seed and run without a period a file would show, so a chunk
// written in the wrong place changes the content; equal sizes and seeds give equal bytes.
std::string bytes_of(std::size_t size, unsigned seed);

// The b3sum tool's digest of the file at `path`: the oracle for our hashing.
std::string b3sum(const std::filesystem::path& path);

}  // namespace quarvelline::testing
