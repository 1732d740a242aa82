// Capture metadata of a media file: date and time, camera, lens, author, ISO, focal length and
// the file's own name parts. Reading never fails; whatever cannot be read stays absent and the
// two name fields are always filled. Every function may be called from any thread at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace quarvelline {

// A capture time as the camera recorded it: a date and time without zone.
using LocalDateTime = std::chrono::local_time<std::chrono::microseconds>;

// Text fields read from a file are cut to at most this many bytes of UTF-8.
inline constexpr std::size_t MAX_TEXT_FIELD_BYTES = 100;

struct MediaMetadata {
  std::optional<LocalDateTime> date_time;
  std::optional<std::string> camera_make;
  std::optional<std::string> camera_model;
  std::optional<std::string> camera_serial;
  std::optional<std::string> lens_model;
  std::optional<std::string> artist;
  std::optional<std::string> copyright;
  std::optional<std::uint32_t> iso;
  std::optional<std::string> focal_length;  // as the EXIF reader displays it, e.g. "50.0 mm"
  std::string original_filename;            // file name without its last extension
  std::string original_extension;           // after the last dot, without it, case kept

  // One object with all eleven keys in declaration order; absent values are null and
  // `date_time` reads like "2024-05-17T14:03:09" (a fraction only when it is not zero).
  nlohmann::ordered_json serialize() const;

  friend bool operator==(const MediaMetadata&, const MediaMetadata&) = default;
};

// A file's metadata and, when the read stopped short of what the file may hold, why: a bound
// of the readers was reached ("its boxes are nested more than 32 deep", "no answer within
// 15 s") or the process reading it failed. The record then holds what was read, at least
// the names.
struct MetadataRead {
  MetadataRead() = default;
  // Not explicit: a reader's record is a read that did not fail.
  MetadataRead(MediaMetadata read, std::optional<std::string> why = std::nullopt)
      : metadata(std::move(read)), failure(std::move(why)) {}

  MediaMetadata metadata;
  std::optional<std::string> failure;

  friend bool operator==(const MetadataRead&, const MetadataRead&) = default;
};

// Reads the metadata of `path`: through helper processes once the program has enabled them
// (metadata_helper.h), otherwise in this process with read_metadata_in_process. A `deadline`
// shorter than the helpers' own gives the read less time (a read in this process has none).
MetadataRead read_metadata(const std::filesystem::path& path,
                           std::optional<std::chrono::milliseconds> deadline = std::nullopt);
// read_metadata without the reason.
MediaMetadata extract_metadata(const std::filesystem::path& path);

// Reads the metadata of `path`, a regular file (anything else gives the names only), with the
// libraries in this process. A file whose structure is beyond the readers' bounds
// (structure_check.h) gives the names only, with the reason. Video extensions
// (is_video_extension) go to the video reader; an AVCHD clip (MTS, M2TS) whose stream
// holds no recording date takes the file's modification time, which is when those cameras
// recorded it. Everything else goes to the EXIF reader, and a RAW file (by extension) of which it learns
// neither date nor make falls back to the RAW reader for make, model and date.
MetadataRead read_metadata_in_process(const std::filesystem::path& path);

// True for the extensions whose files go to the video reader, any letter case: every video
// extension of the scan (MOV, MP4, AVI, MTS, M2TS, MXF, MPG, MPEG) and WEBM, M4V, 3GP, MKV.
bool is_video_extension(std::string_view extension);

// EXIF of still images: only files whose content is a still-image type Exiv2 reads (JPEG,
// TIFF and TIFF-based raw files, CRW, MRW, ORF, RW2, RAF, and CR3 and HEIF through ISO
// BMFF); any other content, a video named like a photo included, gives the names only.
MediaMetadata read_exif_metadata(const std::filesystem::path& path);

// Make, model and capture time of camera RAW files the EXIF reader cannot read: as the file
// itself writes them where we read its format (the Kyocera header, X3F properties and the
// Exif of an X3F's preview, the TIFF blocks of a CR3's Canon box), else through LibRaw (older
// formats). The time is the camera's wall-clock time as written, also through LibRaw where
// it passes the file's date text.
MediaMetadata read_raw_metadata(const std::filesystem::path& path);

// Container metadata of videos (QuickTime/MP4 family, Matroska/WebM, AVI, MXF), and the
// recording date and maker an AVCHD camera writes into the H.264 stream of a transport
// stream (MTS, M2TS). The probe is bounded in bytes, time and memory and decodes no stream. Header
// parses run one at a time behind a process-wide lock.
MediaMetadata read_video_metadata(const std::filesystem::path& path);

// The longest prefix of `text` of at most MAX_TEXT_FIELD_BYTES bytes that ends on a
// character boundary. Invalid UTF-8 is decoded lossily first.
std::string cap_text_field(std::string_view text);

// The name parts of a path: the file name without its last extension, and that extension
// without the dot. A name without a dot, or whose only dot is its first character, has no
// extension. Invalid UTF-8 becomes U+FFFD.
struct FileNameParts {
  std::string stem;
  std::string extension;
  friend bool operator==(const FileNameParts&, const FileNameParts&) = default;
};
FileNameParts split_file_name(const std::filesystem::path& path);
// The same split over the name's real bytes, for naming files: names that are not valid
// UTF-8 stay distinct.
FileNameParts split_file_name_bytes(const std::filesystem::path& path);

}  // namespace quarvelline
