#include "platform/walk.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "platform/file.h"

namespace quarvelline::platform {

namespace {

// One directory being walked: its listing and the next entry to visit.
struct Level {
  std::filesystem::path dir;
  std::vector<DirEntry> entries;
  std::size_t next = 0;
};

}  // namespace

WalkResult walk_regular_files(const std::filesystem::path& folder) {
  WalkResult result;
  // An explicit stack keeps very deep trees off the call stack.
  std::vector<Level> stack;
  auto enter = [&](const std::filesystem::path& dir) {
    auto listing = list_directory(dir);
    if (!listing) {
      result.unreadable.push_back(UnreadableDirectory{dir, listing.error()});
      return;
    }
    stack.push_back(Level{dir, std::move(*listing), 0});
  };

  enter(folder);
  while (!stack.empty()) {
    Level& level = stack.back();
    if (level.next == level.entries.size()) {
      stack.pop_back();
      continue;
    }
    DirEntry& entry = level.entries[level.next++];
    if (entry.error) {
      // Reported once per directory: its files are not all known.
      const bool reported = std::any_of(result.unreadable.begin(), result.unreadable.end(),
                                        [&](const UnreadableDirectory& u) { return u.path == level.dir; });
      if (!reported) result.unreadable.push_back(UnreadableDirectory{level.dir, entry.error});
      continue;
    }
    std::filesystem::path path = level.dir / entry.name;
    switch (entry.kind) {
      case FileKind::Directory:
        enter(path);  // may reallocate the stack: `level` is not used after this
        continue;
      case FileKind::Regular: result.files.push_back(WalkedFile{std::move(path), entry.size, entry.modified}); continue;
      case FileKind::Symlink: ++result.links_skipped; continue;
      case FileKind::Other: ++result.special_files_skipped; continue;
    }
  }
  return result;
}

}  // namespace quarvelline::platform
