/*
 * Chooses the reader for a file by its extension and merges what the readers find into one record.
 * read_metadata_in_process goes from the file-kind test to the structure check and only then to a
 * reader; a still goes to read_exif first, and a RAW file on to read_raw when that finds neither
 * date nor maker. A file turned away early still gets its name fields. The name and text helpers
 * here also serve the EXIF reader.
 */
#include "metadata/metadata.h"

#include <algorithm>
#include <array>

#include "metadata/internal_date.h"
#include "metadata/internal_file.h"
#include "metadata/internal_read.h"
#include "metadata/structure_check.h"
#include "platform/file.h"
#include "util/text.h"

namespace quarvelline {

namespace {

// Entries are upper case and have no dot, so a lookup must raise the case first.
constexpr std::array<std::string_view, 12> kVideoExtensions = {"MOV", "MP4",  "AVI",  "MTS", "M2TS", "MXF",
                                                               "MPG", "MPEG", "WEBM", "M4V", "3GP",  "MKV"};

constexpr std::array<std::string_view, 32> kRawExtensions = {
    "CR2", "CR3", "CRW", "NEF", "NRW", "ARW", "ARQ", "SR2", "SRF", "RAF", "ORF", "RW2", "DNG", "PEF", "SRW", "3FR",
    "FFF", "IIQ", "RWL", "MOS", "MEF", "MFW", "MRW", "X3F", "DCR", "KDC", "ERF", "GPR", "ORI", "PTX", "CS1", "RAW"};

bool is_raw_extension(std::string_view upper) {
  return std::find(kRawExtensions.begin(), kRawExtensions.end(), upper) != kRawExtensions.end();
}

// An AVCHD clip without a recording date in its stream: the cameras set the file's time
// when recording.
bool is_avchd_extension(std::string_view upper) { return upper == "MTS" || upper == "M2TS"; }

// The modification time as wall-clock time in the computer's zone, as the card's file system
// (FAT, exFAT) stores it.
std::optional<LocalDateTime> local_modification_time(const std::filesystem::path& path) {
  const auto st = platform::stat(path);
  if (!st) return std::nullopt;
  return metadata_internal::wall_clock_time(std::chrono::system_clock::to_time_t(st->modified));
}

FileNameParts split_name(std::string name) {
  // The last dot splits, so "a.b.CR2" gives "a.b" and "CR2"; a leading dot does not, so ".hidden"
  // is all stem. "name." and "name" both give an empty extension.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {std::move(name), ""};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

}  // namespace

bool is_video_extension(std::string_view extension) {
  const std::string upper = text::to_upper(extension);
  for (std::string_view video : kVideoExtensions) {
    if (upper == video) return true;
  }
  return false;
}

std::string cap_text_field(std::string_view text) {
  // Repaired before it is cut, so the byte limit holds for the text returned even if the repair
  // changed its length.
  const std::string valid = text::lossy_utf8(text);
  return std::string(text::truncate_utf8(valid, MAX_TEXT_FIELD_BYTES));
}

FileNameParts split_file_name(const std::filesystem::path& path) {
  // Split by hand: path::extension() treats "name." and ".hidden" differently from this rule.
  return split_name(text::lossy_utf8(path.filename().native()));
}

// Keeps the bytes of the name as they are, where split_file_name repairs invalid UTF-8.
FileNameParts split_file_name_bytes(const std::filesystem::path& path) { return split_name(path.filename().native()); }

MetadataRead read_metadata_in_process(const std::filesystem::path& path) {
  // A FIFO or a device node is never opened: it could block, or never end.
  if (!metadata_internal::is_regular_file(path)) return metadata_internal::names_of(path);
  const std::string extension = text::to_upper(split_file_name(path).extension);
  const auto reader =
      is_video_extension(extension) ? metadata_internal::MediaReader::Video : metadata_internal::MediaReader::Still;
  // Has to come before the readers: a file refused here reaches none of them.
  if (auto refused = metadata_internal::check_file_structure(path, reader)) {
    return {metadata_internal::names_of(path), std::move(refused)};
  }
  if (is_video_extension(extension)) {
    MetadataRead video = metadata_internal::read_video(path);
    // A failure reported by read_video stays in the result beside the date taken from the file's
    // time.
    if (!video.metadata.date_time && is_avchd_extension(extension)) {
      video.metadata.date_time = local_modification_time(path);
    }
    return video;
  }
  MetadataRead still = metadata_internal::read_exif(path);
  const MediaMetadata& found = still.metadata;
  // Either field is enough to skip the RAW reader, so a RAW file with a maker but no date stays
  // undated.
  if (found.date_time || found.camera_make || !is_raw_extension(extension)) return still;
  MetadataRead raw = metadata_internal::read_raw(path);
  if (!raw.metadata.date_time && !raw.metadata.camera_make) {
    // When neither reader found anything, the EXIF reader's reason is kept and the RAW reader's is
    // used only if there was none.
    if (!still.failure) still.failure = std::move(raw.failure);
    return still;
  }
  still.failure.reset();  // the RAW reader has what the EXIF reader could not give
  // Overwriting these two loses nothing, as both are absent here; the model may already be known
  // from the Exif and is then kept.
  still.metadata.date_time = raw.metadata.date_time;
  still.metadata.camera_make = raw.metadata.camera_make;
  if (!still.metadata.camera_model) still.metadata.camera_model = raw.metadata.camera_model;
  return still;
}

}  // namespace quarvelline

namespace quarvelline::metadata_internal {

bool is_regular_file(const std::filesystem::path& path) {
  const auto st = platform::stat(path);
  // A failed stat counts as not regular, so the readers leave such a path unopened.
  return st && st->kind == platform::FileKind::Regular;
}

MediaMetadata names_of(const std::filesystem::path& path) {
  FileNameParts names = split_file_name(path);
  MediaMetadata out;
  out.original_filename = std::move(names.stem);
  out.original_extension = std::move(names.extension);
  return out;
}

}  // namespace quarvelline::metadata_internal
