// Make, model and capture time of camera RAW files through LibRaw. Only the header is
// parsed (open_file identifies the camera); no image data is unpacked.
#include <libraw/libraw.h>

#include <cstring>
#include <memory>

#include "metadata/internal_date.h"
#include "metadata/internal_file.h"
#include "metadata/internal_read.h"
#include "metadata/metadata.h"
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
  // LibRaw's object is large (hundreds of KB): keep it off the stack.
  auto processor = std::make_unique<LibRaw>(LIBRAW_OPTIONS_NONE);
  const int opened = processor->open_file(path.c_str());
  if (opened == LIBRAW_UNSUFFICIENT_MEMORY) return {out, std::string(metadata_internal::kOutOfMemory)};
  if (opened != LIBRAW_SUCCESS) return out;
  const libraw_iparams_t& identity = processor->imgdata.idata;
  out.camera_make = field(identity.make, sizeof identity.make);
  out.camera_model = field(identity.model, sizeof identity.model);
  // LibRaw turns the file's date text into a time_t with mktime, in the computer's zone.
  out.date_time = metadata_internal::wall_clock_time(processor->imgdata.other.timestamp);
  return out;
}

MediaMetadata read_raw_metadata(const std::filesystem::path& path) {
  return metadata_internal::read_raw(path).metadata;
}

}  // namespace quarvelline
