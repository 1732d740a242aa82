// A temporary directory that exists for the lifetime of the object, plus small file
// helpers for tests.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quarvelline::testing {

class TempDir {
 public:
  TempDir();
  // Made under `base` (e.g. "/dev/shm") instead of the system's temporary directory.
  explicit TempDir(const std::filesystem::path& base);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// Writes `content` to `path`, creating parent directories.
void write_file(const std::filesystem::path& path, std::string_view content);
// The whole content of a file; fails the test when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// Every entry below `root` whose name holds ".partial-" (a copy not yet committed); none
// when `root` does not exist.
std::vector<std::filesystem::path> partial_files(const std::filesystem::path& root);

}  // namespace quarvelline::testing
