// What a RAW file says of its camera and capture time in its own words, for the files the
// EXIF library does not read: the Kyocera (Contax N Digital) header, the Sigma X3F
// properties or the Exif of the JPEG preview X3F files embed, and the TIFF blocks of Canon's
// box in a CR3. LibRaw renames makers and models (a Kyocera file becomes "Contax", a Canon
// model loses its "Canon ") and, as built here, does not read X3F at all. Every read is
// bounded and goes through the file layer; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "metadata/metadata.h"

namespace quarvelline::metadata_internal {

struct RawIdentity {
  std::optional<std::string> make;  // texts as the file writes them, capped
  std::optional<std::string> model;
  std::optional<LocalDateTime> date_time;

  friend bool operator==(const RawIdentity&, const RawIdentity&) = default;
};

// Everything absent for a file of another format, or where the file says nothing.
RawIdentity read_raw_header(const std::filesystem::path& path);

// The date, make and model of an Exif block (its TIFF structure), read as the EXIF reader
// reads them from a file.
RawIdentity read_exif_identity(std::string_view tiff);

// The DateTimeOriginal of a TIFF structure whose first directory holds Exif tags, as Canon
// stores the Exif directory of a CR3.
std::optional<LocalDateTime> read_exif_directory_date(std::string_view tiff);

}  // namespace quarvelline::metadata_internal
