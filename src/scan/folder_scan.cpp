#include "scan/folder_scan.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "platform/file.h"
#include "platform/walk.h"
#include "util/path_key.h"
#include "util/text.h"

namespace quarvelline {

namespace {

namespace fs = std::filesystem;

// One regular file of the walk whose key is not empty, in walk order.
struct FolderFile {
  fs::path path;
  std::string key;
  std::uint64_t size_bytes = 0;
  std::chrono::system_clock::time_point modified;
  FileType file_type;
  PathKey parent;
};

// A candidate shot: one per (folder, key), defined by its anchor file.
struct AnchorGroup {
  PathKey folder;
  fs::path anchor;
  std::size_t anchor_file = 0;  // index into the walk list
  std::string key;
  std::vector<std::size_t> attached;  // indexes into the walk list, in walk order
  std::vector<fs::path> relative_names;
};

struct AttachCandidate {
  std::size_t group = 0;
  fs::path relative_name;
  int score = 0;
};

enum class Place { GroupFolder, RecognisedSubfolder };

constexpr std::array<std::string_view, 15> kRecognisedSubfolders = {
    "web",  "dng",   "jpg",    "tif",    "dxo",     "full",      "edit",       "jpeg",
    "tiff", "edits", "export", "edited", "exports", "lightroom", "captureone",
};

bool is_separator(char c) { return c == ' ' || c == '-' || c == '.' || c == '_'; }

bool is_recognised_subfolder(const fs::path& dir) {
  const std::string name = text::to_lower(dir.filename().native());
  return std::find(kRecognisedSubfolders.begin(), kRecognisedSubfolders.end(), name) != kRecognisedSubfolders.end();
}

bool can_anchor(FileType type) {
  return type.kind == FileType::Kind::Jpeg || type.kind == FileType::Kind::Raw || type.kind == FileType::Kind::Video;
}

// How well a file key names a group whose key it begins with; 0 when it does not.
int name_score(std::string_view file_key, std::string_view group_key, Place place) {
  if (!file_key.starts_with(group_key)) return 0;
  const bool here = place == Place::GroupFolder;
  if (file_key.size() == group_key.size()) return here ? 100 : 95;
  const std::string_view rest = file_key.substr(group_key.size());
  if (is_separator(rest.front())) return here ? 80 : 85;
  const std::string_view piece = rest.substr(0, rest.find('.'));
  if (!piece.empty() && FileType::from_extension(piece).kind != FileType::Kind::Unknown) return here ? 90 : 88;
  return 0;
}

// The groups of each folder by key.
using GroupIndex = std::unordered_map<PathKey, std::unordered_map<std::string, std::size_t>, PathKeyHash>;

std::optional<std::size_t> find_group(const GroupIndex& index, const PathKey& folder, const std::string& key) {
  const auto in_folder = index.find(folder);
  if (in_folder == index.end()) return std::nullopt;
  const auto it = in_folder->second.find(key);
  if (it == in_folder->second.end()) return std::nullopt;
  return it->second;
}

class FolderScan {
 public:
  explicit FolderScan(const MetadataReader& read) : read_(read) {}
  FolderScan(const FolderScan&) = delete;  // cached_ refers to this object
  FolderScan& operator=(const FolderScan&) = delete;

  ScanReport run(const fs::path& folder) {
    ScanReport report;
    platform::WalkResult walk = platform::walk_regular_files(folder);
    for (const auto& unreadable : walk.unreadable) {
      report.unreadable_directories.push_back(
          DirectoryReadError{unreadable.path, platform::error_text(unreadable.error)});
    }
    report.links_skipped = walk.links_skipped;
    report.special_files_skipped = walk.special_files_skipped;
    collect_files(std::move(walk.files));
    make_anchor_groups();
    keep_independent_groups();
    for (std::size_t i = 0; i < files_.size(); ++i) attach(i);
    report.groups = build_result();
    return report;
  }

 private:
  MediaMetadata cached_read(const fs::path& path) {
    auto it = cache_.find(path.native());
    if (it == cache_.end()) it = cache_.emplace(path.native(), read_(path)).first;
    return it->second;
  }

  bool same_capture(const fs::path& a, const fs::path& b) { return is_same_capture(a, b, cached_); }

  void collect_files(std::vector<platform::WalkedFile> walked) {
    for (auto& w : walked) {
      FileKeyAndType name = classify_file_name(w.path);
      if (name.key.empty()) continue;
      PathKey parent(w.path.parent_path());
      files_.push_back(
          FolderFile{std::move(w.path), std::move(name.key), w.size, w.modified, name.type, std::move(parent)});
    }
  }

  // One group per (folder, key) of the Jpeg, Raw and Video files; the anchor is the first
  // file met of the best kind (Jpeg, then Raw, then Video).
  void make_anchor_groups() {
    GroupIndex index;
    for (std::size_t i = 0; i < files_.size(); ++i) {
      const FolderFile& file = files_[i];
      if (!can_anchor(file.file_type)) continue;
      auto [it, inserted] = index[file.parent].try_emplace(file.key, groups_.size());
      if (inserted) {
        groups_.push_back(AnchorGroup{file.parent, file.path, i, file.key, {}, {}});
        continue;
      }
      AnchorGroup& group = groups_[it->second];
      if (kind_rank(file.file_type) < kind_rank(files_[group.anchor_file].file_type)) {
        group.anchor = file.path;
        group.anchor_file = i;
      }
    }
    all_groups_ = std::move(index);
  }

  // A group is a derivative when a group of its folder has a key that its own key extends
  // after a separator, and both anchors are the same capture. Tested against every group,
  // derivatives included, before any is removed.
  bool is_independent_group(const AnchorGroup& group) {
    for (std::size_t i = 1; i < group.key.size(); ++i) {
      if (!is_separator(group.key[i])) continue;
      const auto shorter = find_group(all_groups_, group.folder, group.key.substr(0, i));
      if (!shorter) continue;
      if (same_capture(group.anchor, groups_[*shorter].anchor)) return false;
    }
    return true;
  }

  void keep_independent_groups() {
    for (std::size_t g = 0; g < groups_.size(); ++g) {
      if (is_independent_group(groups_[g])) remaining_[groups_[g].folder].emplace(groups_[g].key, g);
    }
  }

  // Adds the remaining groups of `folder` whose key the file's key begins with, and that
  // pass the same-capture test, to `out`.
  void add_candidates(const FolderFile& file, const PathKey& folder, Place place, const fs::path& relative_name,
                      std::vector<AttachCandidate>& out) {
    const auto in_folder = remaining_.find(folder);
    if (in_folder == remaining_.end()) return;
    // Only a group whose key begins the file's key can score.
    for (std::size_t length = 1; length <= file.key.size(); ++length) {
      const auto it = in_folder->second.find(file.key.substr(0, length));
      if (it == in_folder->second.end()) continue;
      const AnchorGroup& group = groups_[it->second];
      const int score = name_score(file.key, group.key, place);
      if (score == 0) continue;
      if (!same_capture(file.path, group.anchor)) continue;
      out.push_back(AttachCandidate{it->second, relative_name, score});
    }
  }

  void attach(std::size_t index) {
    const FolderFile& file = files_[index];
    std::vector<AttachCandidate> candidates;
    add_candidates(file, file.parent, Place::GroupFolder, file.path.filename(), candidates);
    const fs::path parent = file.path.parent_path();
    if (is_recognised_subfolder(parent)) {
      add_candidates(file, PathKey(parent.parent_path()), Place::RecognisedSubfolder,
                     parent.filename() / file.path.filename(), candidates);
    }
    if (candidates.empty()) return;

    // A file that defines a shot of its own still goes with a shot it was exported from.
    if (candidates.size() > 1) {
      std::erase_if(candidates, [&](const AttachCandidate& c) { return groups_[c.group].anchor_file == index; });
    }
    const auto best = std::max_element(candidates.begin(), candidates.end(),
                                       [](const auto& a, const auto& b) { return a.score < b.score; });
    const bool tied = std::count_if(candidates.begin(), candidates.end(),
                                    [&](const AttachCandidate& c) { return c.score == best->score; }) > 1;
    if (tied) return;  // no single best home: the file stays where it is
    AnchorGroup& group = groups_[best->group];
    group.attached.push_back(index);
    group.relative_names.push_back(best->relative_name);
  }

  std::vector<ShotGroup> build_result() {
    std::vector<ShotGroup> result;
    for (const AnchorGroup& group : groups_) {
      if (group.attached.empty()) continue;
      std::vector<ScannedFile> files;
      for (std::size_t i = 0; i < group.attached.size(); ++i) {
        const FolderFile& f = files_[group.attached[i]];
        files.push_back(ScannedFile{f.path, f.file_type, f.size_bytes, group.relative_names[i], f.modified});
      }
      sort_by_kind(files);
      std::optional<MediaMetadata> metadata = pick_group_metadata(files, cached_);
      result.push_back(ShotGroup{group.key, std::move(files), std::move(metadata), group.anchor});
    }
    std::sort(result.begin(), result.end(), [](const ShotGroup& a, const ShotGroup& b) {
      const auto order = compare_paths(*a.organize_anchor, *b.organize_anchor);
      if (order != 0) return order < 0;
      return a.base_name < b.base_name;
    });
    return result;
  }

  const MetadataReader& read_;
  std::unordered_map<std::string, MediaMetadata> cache_;
  const MetadataReader cached_ = [this](const fs::path& path) { return cached_read(path); };
  std::vector<FolderFile> files_;
  std::vector<AnchorGroup> groups_;
  GroupIndex all_groups_;
  GroupIndex remaining_;
};

}  // namespace

Result<ScanReport> scan_folder_report(const fs::path& folder, const MetadataReader& read) {
  if (!platform::is_existing_directory(folder)) return fail("Not a directory: " + path_to_string(folder));
  return FolderScan(read).run(folder);
}

Result<std::vector<ShotGroup>> scan_folder(const fs::path& folder, const MetadataReader& read) {
  auto report = scan_folder_report(folder, read);
  if (!report) return fail(report.error());
  return std::move(report->groups);
}

}  // namespace quarvelline
