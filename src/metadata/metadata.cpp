#include "metadata/metadata.h"

#include <array>

#include "util/text.h"

namespace quarvelline {

namespace {

constexpr std::array<std::string_view, 6> kVideoExtensions = {"WEBM", "MOV", "MP4", "M4V", "3GP", "MKV"};

bool is_video_extension(std::string_view extension) {
  const std::string upper = text::to_upper(extension);
  for (std::string_view video : kVideoExtensions) {
    if (upper == video) return true;
  }
  return false;
}

}  // namespace

std::string cap_text_field(std::string_view text) {
  const std::string valid = text::lossy_utf8(text);
  return std::string(text::truncate_utf8(valid, MAX_TEXT_FIELD_BYTES));
}

FileNameParts split_file_name(const std::filesystem::path& path) {
  // Split by hand: path::extension() treats "name." and ".hidden" differently from this rule.
  const std::string name = text::lossy_utf8(path.filename().native());
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {name, ""};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

MediaMetadata extract_metadata(const std::filesystem::path& path) {
  if (is_video_extension(split_file_name(path).extension)) return read_video_metadata(path);
  return read_exif_metadata(path);
}

}  // namespace quarvelline
