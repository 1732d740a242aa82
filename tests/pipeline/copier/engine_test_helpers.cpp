#include "engine_test_helpers.h"

#include <cstdio>
#include <cstdlib>

#include "pipeline/copier/file_hash.h"

namespace quarvelline::testing {

std::string content_of(std::size_t size, unsigned seed) {
  std::string content(size, '\0');
  std::uint32_t state = 2166136261u ^ seed;
  for (char& c : content) {
    state = state * 1664525u + 1013904223u;
    c = static_cast<char>(state >> 24);
  }
  return content;
}

std::string hash_of(const std::string& content) {
  ContentHasher hasher;
  hasher.update(std::as_bytes(std::span(content.data(), content.size())));
  return hasher.hex_digest();
}

std::vector<std::filesystem::path> partial_files(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.path().filename().string().find(".partial-") != std::string::npos) found.push_back(entry.path());
  }
  return found;
}

void RecordingReporter::emit_progress(const PipelineStatus& status) noexcept {
  reports.push_back(status);
  if (on_report) on_report(reports.size());
}

}  // namespace quarvelline::testing
