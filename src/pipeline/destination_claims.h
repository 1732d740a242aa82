// DestinationClaims: the destination paths one run must never replace. A run claims a path
// when it writes a copy there, when it relies on the file there as a source's verified copy
// (found up to date, a content-index sibling, a deferred comparison found equal, a move
// found identical, a duplicate already holding the content), and while a comparison with
// the file there is still pending. Every comparison of claimed paths goes through key_of(),
// the one place that decides when two spellings name one file: by components, and without
// regard to case under a root whose file system ignores it. Used by the run's thread only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <unordered_map>
#include <vector>

#include "util/path_key.h"

namespace quarvelline {

class DestinationClaims {
 public:
  enum class Kind {
    Written,   // this run wrote (or is writing) the file: what is on disk may not be it yet
    ReliedOn,  // a source's verified copy
    Pending,   // a comparison with a source is still to come
  };

  // From now on, paths under `root` are compared without regard to case, as the file
  // system there compares names.
  void ignore_case_under(const std::filesystem::path& root);
  // `path` as it is compared: folded (text::fold_every_case) under a root that ignores case. Other
  // imports that reserve it fold it the same way, as they find the same file system.
  std::filesystem::path comparable(const std::filesystem::path& path) const;

  void claim(const std::filesystem::path& path, Kind kind);
  // One pending comparison of `path` is settled (it may be claimed again as relied on).
  void settle_pending(const std::filesystem::path& path);

  bool written(const std::filesystem::path& path) const;
  // Claimed in any way: the file there must not be replaced by this run.
  bool claimed(const std::filesystem::path& path) const;
  // Under a root that ignores case: whether the existing file at `path` is, by its device
  // and inode, a file this run claimed in the same folder under another name, one that the
  // fold did not take for the same. Asked before a file there is replaced.
  bool same_file_claimed(const std::filesystem::path& path) const;

 private:
  struct Entry {
    bool written = false;
    bool relied_on = false;
    std::uint32_t pending = 0;
    bool in_folder_list = false;  // listed in claimed_in_folder_
  };

  PathKey key_of(const std::filesystem::path& path) const { return PathKey(comparable(path)); }
  const Entry* find(const std::filesystem::path& path) const;

  bool under_case_blind_root(const std::filesystem::path& path) const;

  std::unordered_map<PathKey, Entry, PathKeyHash> entries_;
  std::vector<std::filesystem::path> case_blind_roots_;
  // Under case-blind roots: the paths claimed in each folder (by the folder's key).
  std::unordered_map<PathKey, std::vector<std::filesystem::path>, PathKeyHash> claimed_in_folder_;
};

}  // namespace quarvelline
