// Make, model and capture time of camera RAW files: from the file's own header where its
// format is one we read, else through LibRaw. Only headers are parsed (LibRaw's open_file
// identifies the camera); no image data is unpacked.
#include <libraw/libraw.h>

#include <cstring>
#include <memory>

#include "metadata/internal_date.h"
#include "metadata/internal_file.h"
#include "metadata/internal_read.h"
#include "metadata/metadata.h"
#include "metadata/raw_header.h"
#include "util/text.h"

namespace quarvelline {

namespace {

std::optional<std::string> field(const char* value, std::size_t capacity) {
  const std::string_view text(value, ::strnlen(value, capacity));
  if (text.empty()) return std::nullopt;
  return cap_text_field(text);
}

}  // namespace

MetadataRead metadata_internal::read_raw(const std::filesystem::path& path) {
  MediaMetadata out = metadata_internal::names_of(path);
  if (!metadata_internal::is_regular_file(path)) return out;
  // The file's own words first: LibRaw gives makers its own names.
  const metadata_internal::RawIdentity own = metadata_internal::read_raw_header(path);
  out.camera_make = own.make;
  out.camera_model = own.model;
  out.date_time = own.date_time;
  if (out.camera_make && out.camera_model && out.date_time) return out;
  // LibRaw's object is large (hundreds of KB): keep it off the stack.
  auto processor = std::make_unique<LibRaw>(LIBRAW_OPTIONS_NONE);
  const int opened = processor->open_file(path.c_str());
  if (opened == LIBRAW_UNSUFFICIENT_MEMORY) return {out, std::string(metadata_internal::kOutOfMemory)};
  if (opened != LIBRAW_SUCCESS) return out;
  const libraw_iparams_t& identity = processor->imgdata.idata;
  if (!out.camera_make) out.camera_make = field(identity.make, sizeof identity.make);
  if (!out.camera_model) out.camera_model = field(identity.model, sizeof identity.model);
  // LibRaw turns the file's date text into a time_t with mktime, in the computer's zone.
  if (!out.date_time) out.date_time = metadata_internal::wall_clock_time(processor->imgdata.other.timestamp);
  return out;
}

MediaMetadata read_raw_metadata(const std::filesystem::path& path) {
  return metadata_internal::read_raw(path).metadata;
}

}  // namespace quarvelline
