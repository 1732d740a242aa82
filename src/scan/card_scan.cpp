#include "scan/card_scan.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/file.h"
#include "platform/walk.h"
#include "util/path_key.h"

namespace quarvelline {

namespace {

// Group metadata is read on this many threads at once: each read mostly waits for the card
// and for a metadata helper (there are as many), and on a card of thousands of shots reading
// them one after the other held the copy back for seconds. A card read eight files at a time
// gave its headers in half the time it took four at a time.
constexpr std::size_t kMetadataReaders = 8;

bool ascii_iequals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

DirectoryReadError read_error(const std::filesystem::path& path, const std::error_code& error) {
  return DirectoryReadError{path, platform::error_text(error)};
}

// The subdirectories of each parent whose name equals `name` apart from ASCII letter case.
// Card file systems ignore case, ext4 and tmpfs do not: listing keeps both working. Only real
// directories count: a link is never followed, so nothing outside the card is scanned.
std::vector<std::filesystem::path> find_subdirectories(const std::vector<std::filesystem::path>& parents,
                                                       std::string_view name, std::vector<DirectoryReadError>& errors) {
  std::vector<std::filesystem::path> found;
  for (const auto& parent : parents) {
    auto listing = platform::list_directory(parent);
    if (!listing) {
      errors.push_back(read_error(parent, listing.error()));
      continue;
    }
    for (const auto& entry : *listing) {
      if (!ascii_iequals(entry.name, name)) continue;
      if (entry.error) errors.push_back(read_error(parent, entry.error));
      if (entry.kind == platform::FileKind::Directory) found.push_back(parent / entry.name);
    }
  }
  return found;
}

// The camera folders of a card, in the fixed order DCIM, M4ROOT/CLIP, AVCHD/BDMV/STREAM.
std::vector<std::filesystem::path> camera_folders(const std::filesystem::path& root,
                                                  std::vector<DirectoryReadError>& errors) {
  const std::vector<std::filesystem::path> roots{root};
  std::vector<std::filesystem::path> folders = find_subdirectories(roots, "DCIM", errors);
  const auto privates = find_subdirectories(roots, "PRIVATE", errors);
  const auto clips = find_subdirectories(find_subdirectories(privates, "M4ROOT", errors), "CLIP", errors);
  folders.insert(folders.end(), clips.begin(), clips.end());
  const auto bdmv = find_subdirectories(find_subdirectories(privates, "AVCHD", errors), "BDMV", errors);
  const auto streams = find_subdirectories(bdmv, "STREAM", errors);
  folders.insert(folders.end(), streams.begin(), streams.end());
  return folders;
}

// Sets each group's metadata (pick_group_metadata) on kMetadataReaders threads, the calling
// one among them; each group is read by one thread, so the result is the one-thread result.
// An exception of `read` is rethrown here once every thread has stopped.
void pick_groups_metadata(std::vector<ShotGroup>& groups, const MetadataReader& read) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stopped{false};
  std::mutex error_mutex;
  std::exception_ptr error;  // guarded by error_mutex
  const auto work = [&] {
    try {
      for (std::size_t i = next++; i < groups.size() && !stopped; i = next++) {
        groups[i].metadata = pick_group_metadata(groups[i].files, read);
      }
    } catch (...) {
      stopped = true;
      std::lock_guard lock(error_mutex);
      if (!error) error = std::current_exception();
    }
  };
  {
    std::vector<std::jthread> readers;
    for (std::size_t i = 1; i < std::min(kMetadataReaders, groups.size()); ++i) {
      try {
        readers.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // the system gives no more threads: the ones there read the rest
      }
    }
    work();
  }
  if (error) std::rethrow_exception(error);
}

void drop_repeated_errors(std::vector<DirectoryReadError>& errors) {
  std::vector<DirectoryReadError> unique;
  for (auto& error : errors) {
    const bool seen = std::any_of(unique.begin(), unique.end(),
                                  [&](const DirectoryReadError& u) { return paths_equal(u.path, error.path); });
    if (!seen) unique.push_back(std::move(error));
  }
  errors = std::move(unique);
}

// A sidecar named after one file of a shot (IMG_0001.JPG.xmp, IMG_0001.CR2.pp3) belongs to
// that shot: its key is the key of the file it names.
std::string shot_key(FileKeyAndType name) {
  if (name.type.kind != FileType::Kind::Sidecar) return std::move(name.key);
  const FileNameParts named = split_file_name(name.key);
  const FileType::Kind kind = FileType::from_extension(named.extension).kind;
  const bool names_media = kind == FileType::Kind::Jpeg || kind == FileType::Kind::Raw || kind == FileType::Kind::Video;
  return names_media ? named.stem : std::move(name.key);
}

}  // namespace

bool has_camera_folder(const std::filesystem::path& root) {
  std::vector<DirectoryReadError> ignored;
  return !find_subdirectories({root}, "DCIM", ignored).empty();
}

CollectedFiles collect_card_files(const std::filesystem::path& folder, CardFileMap& map) {
  platform::WalkResult walk = platform::walk_regular_files(folder);
  for (auto& walked : walk.files) {
    FileKeyAndType name = classify_file_name(walked.path);
    if (name.key.empty()) continue;
    const FileType type = name.type;
    map[CardGroupKey{shot_key(std::move(name)), PathKey(walked.path.parent_path())}].push_back(
        ScannedFile{std::move(walked.path), type, walked.size, std::nullopt, walked.modified});
  }
  CollectedFiles collected{{}, walk.links_skipped, walk.special_files_skipped};
  for (const auto& unreadable : walk.unreadable) {
    collected.unreadable.push_back(read_error(unreadable.path, unreadable.error));
  }
  return collected;
}

ShotGroup build_card_group(std::string key, std::vector<ScannedFile> files, const MetadataReader& read) {
  sort_by_kind(files);
  std::optional<MediaMetadata> metadata = pick_group_metadata(files, read);
  return ShotGroup{std::move(key), std::move(files), std::move(metadata), std::nullopt};
}

std::vector<ShotGroup> build_card_groups(CardFileMap map, const MetadataReader& read) {
  // The map's order is the order of the groups.
  std::vector<ShotGroup> groups;
  groups.reserve(map.size());
  for (auto& [key, files] : map) {
    sort_by_kind(files);
    groups.push_back(ShotGroup{key.key, std::move(files), std::nullopt, std::nullopt});
  }
  pick_groups_metadata(groups, read);
  return groups;
}

namespace {

// The files of the card's camera folders (or of the whole root when it has none), by group
// key; what the walk passed over goes to `report`.
CardFileMap collect_card(const std::filesystem::path& root, ScanReport& report) {
  std::vector<DirectoryReadError>& errors = report.unreadable_directories;
  std::vector<std::filesystem::path> folders = camera_folders(root, errors);
  if (folders.empty()) folders.push_back(root);
  CardFileMap map;
  for (const auto& folder : folders) {
    CollectedFiles collected = collect_card_files(folder, map);
    errors.insert(errors.end(), collected.unreadable.begin(), collected.unreadable.end());
    report.links_skipped += collected.links_skipped;
    report.special_files_skipped += collected.special_files_skipped;
  }
  drop_repeated_errors(errors);
  return map;
}

}  // namespace

Result<ScanReport> scan_card_report(const std::filesystem::path& root, const MetadataReader& read) {
  if (!platform::is_existing_directory(root)) return fail("Not a directory: " + path_to_string(root));
  ScanReport report;
  CardFileMap map = collect_card(root, report);
  report.groups = build_card_groups(std::move(map), read);
  return report;
}

Result<std::uint64_t> count_card_groups(const std::filesystem::path& root) {
  if (!platform::is_existing_directory(root)) return fail("Not a directory: " + path_to_string(root));
  ScanReport report;
  return collect_card(root, report).size();
}

Result<std::vector<ShotGroup>> scan_card(const std::filesystem::path& root, const MetadataReader& read) {
  auto report = scan_card_report(root, read);
  if (!report) return fail(report.error());
  return std::move(report->groups);
}

}  // namespace quarvelline
