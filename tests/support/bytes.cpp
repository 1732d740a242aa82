#include "support/bytes.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>

namespace quarvelline::testing {

std::string bytes_of(std::size_t size, unsigned seed) {
  std::string content(size, '\0');
  std::uint32_t state = 2166136261u ^ (seed * 16777619u);
  for (char& c : content) {
    state = state * 1664525u + 1013904223u;
    c = static_cast<char>(state >> 24);
  }
  return content;
}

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
