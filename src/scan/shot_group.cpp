/*
 * Derives a file's group key and type from its name, orders a group's files, picks its metadata
 * and compares two files' captures. Metadata comes only through the reader passed in, so a scan
 * that tests the same file repeatedly can pass a caching one, as the folder scan does.
 */
#include "scan/shot_group.h"

#include <algorithm>

#include <fmt/format.h>

#include "util/path_key.h"
#include "util/text.h"

namespace quarvelline {

std::string DirectoryReadError::message() const {
  return fmt::format("Cannot read directory {}: {}", path_to_string(path), error);
}

FileKeyAndType classify_file_name(const std::filesystem::path& path) {
  const FileNameParts parts = split_file_name(path);
  return {text::to_upper(parts.stem), FileType::from_extension(parts.extension)};
}

void sort_by_kind(std::vector<ScannedFile>& files) {
  std::stable_sort(files.begin(), files.end(), [](const ScannedFile& a, const ScannedFile& b) {
    return kind_rank(a.file_type) < kind_rank(b.file_type);
  });
}

std::optional<MediaMetadata> pick_group_metadata(const std::vector<ScannedFile>& files, const MetadataReader& read) {
  for (const FileType::Kind kind : {FileType::Kind::Jpeg, FileType::Kind::Raw, FileType::Kind::Video}) {
    const auto first =
        std::find_if(files.begin(), files.end(), [kind](const ScannedFile& f) { return f.file_type.kind == kind; });
    if (first == files.end()) continue;
    MediaMetadata metadata = read(first->path);
    // A file with neither value passes the turn to the next kind, not to the next file of its own
    // kind: a second Jpeg is never read.
    if (metadata.date_time || metadata.camera_make) return metadata;
  }
  return std::nullopt;
}

bool is_same_capture(const std::filesystem::path& a, const std::filesystem::path& b, const MetadataReader& read) {
  if (paths_equal(a, b)) return true;
  const MediaMetadata mb = read(b);
  const MediaMetadata ma = read(a);
  // A value missing on either side proves nothing, so two files without metadata count as one
  // capture.
  if (ma.date_time && mb.date_time && *ma.date_time != *mb.date_time) return false;
  if (ma.camera_serial && mb.camera_serial && *ma.camera_serial != *mb.camera_serial) return false;
  return true;
}

}  // namespace quarvelline
