/*
 * Gives each test its own folder, which is deleted along with the object, and small helpers to
 * write, read and search files. The file helpers report a failed open or write to GoogleTest and
 * let the test go on.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace quarvelline::testing {

TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path()) {}

TempDir::TempDir(const std::filesystem::path& base) {
  std::string pattern = (base / "quarvelline-test-XXXXXX").string();
  // mkdtemp() creates the folder and replaces the six X's in the buffer itself, so pattern holds
  // the real name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed under " + base.string());
  path_ = pattern;
}

TempDir::~TempDir() {
  // Taking the error code keeps remove_all() from throwing out of a destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void write_file(const std::filesystem::path& path, std::string_view content) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

std::vector<std::filesystem::path> partial_files(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> found;
  std::error_code ec;
  // The directory iterator would throw on a missing root, so that case returns an empty list.
  if (!std::filesystem::exists(root, ec)) return found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.path().filename().string().find(".partial-") != std::string::npos) found.push_back(entry.path());
  }
  return found;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return {};
  }
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace quarvelline::testing
