// Make, model and capture time of camera RAW files: from the file's own header where its
// format is one we read, else through LibRaw. Only headers are parsed (LibRaw's open_file
// identifies the camera); no image data is unpacked.
#include <libraw/libraw.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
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

// The capture time as the file writes it. LibRaw hands over only a time_t it made with
// mktime from the camera's wall-clock fields, and a time in a daylight-saving gap comes back
// from that an hour late; so the date texts of the TIFF directories LibRaw parses are read
// as it passes them, and its time_t is the last resort.
struct DateTexts {
  std::optional<LocalDateTime> original;  // DateTimeOriginal
  std::optional<LocalDateTime> modified;  // DateTime

  std::optional<LocalDateTime> best(std::time_t libraw_time) const {
    if (original) return original;
    if (modified) return modified;
    return metadata_internal::wall_clock_time(libraw_time);
  }
};

// LibRaw's callback for each TIFF tag it parses, with its stream at the tag's value. The
// tag number carries LibRaw's marks for the directory in its upper bits.
void note_date_text(void* context, int tag, int type, int count, unsigned /*byte_order*/, void* stream,
                    INT64 /*base*/) {
  constexpr int kAscii = 2;
  constexpr int kDateChars = 19;  // "YYYY:MM:DD hh:mm:ss"
  const int number = tag & 0xFFFF;
  if ((number != 0x9003 && number != 0x0132) || type != kAscii || count < kDateChars) return;
  auto& texts = *static_cast<DateTexts*>(context);
  std::optional<LocalDateTime>& slot = number == 0x9003 ? texts.original : texts.modified;
  if (slot) return;  // the first directory's
  auto& data = *static_cast<LibRaw_abstract_datastream*>(stream);
  std::array<char, 32> text{};
  const INT64 at = data.tell();
  const int got = data.read(text.data(), 1, std::min<int>(count, static_cast<int>(text.size())));
  data.seek(at, SEEK_SET);
  if (got <= 0) return;
  slot = metadata_internal::parse_exif_date_time(
      std::string_view(text.data(), ::strnlen(text.data(), static_cast<std::size_t>(got))));
}

}  // namespace

MetadataRead metadata_internal::read_raw(const std::filesystem::path& path) {
  MediaMetadata out = metadata_internal::names_of(path);
  if (!metadata_internal::is_regular_file(path)) return out;
  // The file's own words first: LibRaw gives makers and models its own names.
  const metadata_internal::RawIdentity own = metadata_internal::read_raw_header(path);
  out.camera_make = own.make;
  out.camera_model = own.model;
  out.date_time = own.date_time;
  if (out.camera_make && out.camera_model && out.date_time) return out;
  // LibRaw's object is large (hundreds of KB): keep it off the stack.
  auto processor = std::make_unique<LibRaw>(LIBRAW_OPTIONS_NONE);
  DateTexts dates;
  processor->set_exifparser_handler(note_date_text, &dates);
  const int opened = processor->open_file(path.c_str());
  if (opened == LIBRAW_UNSUFFICIENT_MEMORY) return {out, std::string(metadata_internal::kOutOfMemory)};
  if (opened != LIBRAW_SUCCESS) return out;
  const libraw_iparams_t& identity = processor->imgdata.idata;
  if (!out.camera_make) out.camera_make = field(identity.make, sizeof identity.make);
  if (!out.camera_model) out.camera_model = field(identity.model, sizeof identity.model);
  if (!out.date_time) out.date_time = dates.best(processor->imgdata.other.timestamp);
  return out;
}

MediaMetadata read_raw_metadata(const std::filesystem::path& path) {
  return metadata_internal::read_raw(path).metadata;
}

}  // namespace quarvelline
