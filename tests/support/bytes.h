// Contents for test files, and their BLAKE3 digests.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace quarvelline::testing {

// `size` bytes that differ from seed to seed and run without a period a file would show, so a chunk
// written in the wrong place changes the content; equal sizes and seeds give equal bytes.
std::string bytes_of(std::size_t size, unsigned seed);

// The BLAKE3 hash text of `content`, from the reference library rather than our hasher.
std::string hash_text(std::string_view content);
// The BLAKE3 hash text of a file, read directly (not through the fault injector's paths of a
// run); empty when the file cannot be read.
std::string file_hash(const std::filesystem::path& path);

// The b3sum tool's digest of the file at `path`: the oracle for our hashing.
std::string b3sum(const std::filesystem::path& path);

}  // namespace quarvelline::testing
