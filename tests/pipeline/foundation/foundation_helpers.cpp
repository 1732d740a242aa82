/*
 * Supplies the tests with reproducible file content, a search for leftover temporary files, and
 * digests from the external b3sum tool.
 */
#include "foundation_helpers.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>

namespace quarvelline::testing {

std::string pattern_bytes(std::size_t size, std::uint32_t seed) {
  std::string data(size, '\0');
  // A xorshift state of 0 would stay 0 for good; the added 1 makes seed 0 start from 1.
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : data) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return data;
}

std::vector<std::string> partial_files_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  // A directory that was not created counts as holding nothing; the iterator below would throw on
  // it.
  if (!std::filesystem::exists(dir)) return names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    const auto name = entry.path().filename().string();
    if (name.find(".partial-") != std::string::npos) names.push_back(name);
  }
  // Directory iteration has no fixed order, so sorting makes the result comparable.
  std::sort(names.begin(), names.end());
  return names;
}

// On failure the result is a short text that equals no digest, so a comparison fails and shows it.
std::string b3sum(const std::filesystem::path& path) {
  const std::string command = "b3sum --no-names '" + path.string() + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) return "popen failed";
  std::array<char, 128> line{};
  if (std::fgets(line.data(), line.size(), pipe.get()) == nullptr) return "no output";
  std::string text(line.data());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace quarvelline::testing
