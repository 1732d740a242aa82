/*
 * Makes repeatable file contents and computes their BLAKE3 digests by two routes: the library in
 * this process and the b3sum command. Both give lower-case hex text, so results can be compared
 * directly.
 */
#include "support/bytes.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>

#include <blake3.h>
#include <fmt/format.h>

namespace quarvelline::testing {

std::string bytes_of(std::size_t size, unsigned seed) {
  std::string content(size, '\0');
  std::uint32_t state = 2166136261u ^ (seed * 16777619u);
  for (char& c : content) {
    state = state * 1664525u + 1013904223u;
    // The top byte is taken because the low bits of such a generator repeat quickly: its lowest
    // byte would cycle within 256 steps.
    c = static_cast<char>(state >> 24);
  }
  return content;
}

std::string hash_text(std::string_view content) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, content.data(), content.size());
  std::array<std::uint8_t, BLAKE3_OUT_LEN> digest{};
  blake3_hasher_finalize(&hasher, digest.data(), digest.size());
  std::string text;
  // Two digits per byte keep leading zeros, so 5 becomes "05" and the text is always 64
  // characters.
  for (const std::uint8_t byte : digest) text += fmt::format("{:02x}", byte);
  return text;
}

std::string file_hash(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return hash_text(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
}

std::string b3sum(const std::filesystem::path& path) {
  const std::string command = "b3sum --no-names '" + path.string() + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) return "popen failed";
  std::array<char, 128> line{};
  // A failure returns words that cannot equal a digest, so a comparison fails visibly.
  if (std::fgets(line.data(), line.size(), pipe.get()) == nullptr) return "no output";
  std::string text(line.data());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace quarvelline::testing
