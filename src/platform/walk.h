// The directory walker of the scanners: every regular file below a folder, pre-order and
// depth first in the order of each directory listing, without following links. Size and
// modification time come from the listing; no file is opened. A directory that cannot be
// listed is reported with its error and the walk goes on. Pure; any thread may call it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <system_error>
#include <vector>

namespace quarvelline::platform {

struct WalkedFile {
  std::filesystem::path path;  // the walked folder joined with the file's place below it
  std::uint64_t size = 0;
  std::chrono::system_clock::time_point modified;

  friend bool operator==(const WalkedFile&, const WalkedFile&) = default;
};

struct UnreadableDirectory {
  std::filesystem::path path;
  std::error_code error;

  friend bool operator==(const UnreadableDirectory&, const UnreadableDirectory&) = default;
};

struct WalkResult {
  std::vector<WalkedFile> files;  // in walk order
  // Directories that could not be listed, or whose entries could not all be examined (a
  // folder that can be read but not entered); the folder itself included, when it fails.
  std::vector<UnreadableDirectory> unreadable;
  std::uint64_t links_skipped = 0;          // symbolic links, never followed
  std::uint64_t special_files_skipped = 0;  // FIFOs, sockets, device nodes: never opened
};

// Walks `folder` and every level below it. Links, directories and other non-regular
// entries are not returned; links to directories are not entered.
WalkResult walk_regular_files(const std::filesystem::path& folder);

}  // namespace quarvelline::platform
