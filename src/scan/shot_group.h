// The records of a scan (`ScannedFile`, `ShotGroup`), the name split and group key every
// scanner uses, the choice of a group's metadata, the same-capture test and the JSON form
// the scan commands send. Pure apart from the metadata reads; any thread may call.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "metadata/metadata.h"
#include "scan/file_type.h"
#include "util/compact_path.h"
#include "util/result.h"

namespace quarvelline {

// Reads a file's capture metadata. extract_metadata in production; tests give fakes.
using MetadataReader = std::function<MediaMetadata(const std::filesystem::path&)>;

struct ScannedFile {
  CompactPath path;
  FileType file_type;
  std::uint64_t size_bytes = 0;
  // Folder scans only: the file's name, or "subfolder/name", below its group's folder.
  std::optional<std::filesystem::path> organize_relative_path;
  // Last-write time from the directory listing. Not part of the JSON form.
  std::optional<std::chrono::system_clock::time_point> modified;

  friend bool operator==(const ScannedFile&, const ScannedFile&) = default;
};

struct ShotGroup {
  std::string base_name;           // the upper-cased stem the files share
  std::vector<ScannedFile> files;  // never empty; ordered by kind rank, then as met
  std::optional<MediaMetadata> metadata;
  std::optional<std::filesystem::path> organize_anchor;  // folder scans only

  friend bool operator==(const ShotGroup&, const ShotGroup&) = default;
};

// A directory below the scanned source that could not be listed. Its files are missing
// from the groups, so a run must not treat the scan as complete.
struct DirectoryReadError {
  std::filesystem::path path;
  std::string error;  // the system's text, e.g. "Permission denied"

  // "Cannot read directory {path}: {error}"
  std::string message() const;

  friend bool operator==(const DirectoryReadError&, const DirectoryReadError&) = default;
};

// What a scan found, with the directories it could not read.
struct ScanReport {
  std::vector<ShotGroup> groups;
  std::vector<DirectoryReadError> unreadable_directories;
  std::uint64_t links_skipped = 0;          // symbolic links, never followed
  std::uint64_t special_files_skipped = 0;  // FIFOs, sockets, device nodes, never opened
};

// The type and the group key of a file: the key is the full-Unicode upper-cased stem (the
// name before its last dot; a dot that starts the name does not count).
struct FileKeyAndType {
  std::string key;
  FileType type;
};
FileKeyAndType classify_file_name(const std::filesystem::path& path);

// Stable-sorts files by kind rank.
void sort_by_kind(std::vector<ScannedFile>& files);

// The metadata of the first Jpeg, else the first Raw, else the first Video file that has
// a date or a make; at most three files are read. Absent when none qualifies.
std::optional<MediaMetadata> pick_group_metadata(const std::vector<ScannedFile>& files,
                                                 const MetadataReader& read = extract_metadata);

// False only when both files carry a capture time and the times differ, or both carry a
// camera body serial and the serials differ. Equal paths give true without reading.
bool is_same_capture(const std::filesystem::path& a, const std::filesystem::path& b,
                     const MetadataReader& read = extract_metadata);

// Compact JSON array of the groups. A path that is not valid UTF-8 is written as its lossy
// text (U+FFFD for each invalid sequence). Fails only with the JSON writer's error.
[[nodiscard]] Result<std::string> serialize_shot_groups(const std::vector<ShotGroup>& groups);

}  // namespace quarvelline
