/*
 * Packs a metadata read into a flat byte string and unpacks it again. The bytes carry no field
 * names or version, so encode_metadata and decode_metadata must handle the same fields in the same
 * order and widths; a change to one needs the same change in the other. An optional field starts
 * with a presence byte, and a text with its 32-bit length. The decoder reads straight through a
 * Cursor whose failure sticks, and checks it once at the end.
 */
#include <cstdint>
#include <limits>

#include "metadata/internal_wire.h"
#include "util/text.h"

namespace quarvelline::metadata_internal {

namespace {

void put_u64(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Lowest byte first, whatever the machine's own order: 258 becomes 02 01 00 00.
void put_u32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

void put_text(std::string& out, const std::string& text) {
  put_u32(out, static_cast<std::uint32_t>(text.size()));
  out += text;
}

void put_optional_text(std::string& out, const std::optional<std::string>& text) {
  out.push_back(text ? 1 : 0);
  if (text) put_text(out, *text);
}

constexpr std::size_t kAnyLength = std::numeric_limits<std::size_t>::max();

// Reads fields from the front of the bytes; any read past the end, or a field no reader
// gives, leaves it failed.
class Cursor {
 public:
  explicit Cursor(std::string_view bytes) : rest_(bytes) {}

  bool ok() const { return ok_; }
  bool at_end() const { return rest_.empty(); }

  std::uint64_t u64() { return little_endian(8); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(little_endian(4)); }

  // A presence byte: 0 or 1, anything else is malformed.
  bool present() {
    const std::uint64_t flag = little_endian(1);
    if (flag > 1) ok_ = false;
    return ok_ && flag == 1;
  }

  // A text of valid UTF-8, at most `max_bytes` long.
  std::string text(std::size_t max_bytes = kAnyLength) {
    const std::uint32_t size = u32();
    // The length is checked against the bytes left before anything is copied, so a corrupt length
    // can't cause a huge allocation.
    if (!ok_ || size > rest_.size() || size > max_bytes || !quarvelline::text::is_valid_utf8(rest_.substr(0, size))) {
      ok_ = false;
      return {};
    }
    std::string out(rest_.substr(0, size));
    rest_.remove_prefix(size);
    return out;
  }

  // If the text is malformed the field ends up holding an empty string, not nullopt, so callers
  // must check ok() before using it.
  void optional_text(std::optional<std::string>& field, std::size_t max_bytes = kAnyLength) {
    if (present()) field.emplace(text(max_bytes));
  }

 private:
  std::uint64_t little_endian(std::size_t width) {
    // After one failure each later read gives zero without consuming anything, which lets callers
    // skip a check per field.
    if (!ok_ || rest_.size() < width) {
      ok_ = false;
      return 0;
    }
    std::uint64_t value = 0;
    // Without the unsigned cast, a byte of 0x80 or more could sign-extend and overwrite the higher
    // bytes.
    for (std::size_t i = 0; i < width; ++i) value |= std::uint64_t{static_cast<unsigned char>(rest_[i])} << (8 * i);
    rest_.remove_prefix(width);
    return value;
  }

  // A view, not a copy: the bytes must outlive the cursor.
  std::string_view rest_;
  bool ok_ = true;
};

}  // namespace

std::string encode_metadata(const MetadataRead& read) {
  const MediaMetadata& metadata = read.metadata;
  std::string out;
  out.push_back(metadata.date_time ? 1 : 0);
  // Times before 1970 have a negative count; the cast to unsigned and the one back in
  // decode_metadata preserve it.
  if (metadata.date_time) put_u64(out, static_cast<std::uint64_t>(metadata.date_time->time_since_epoch().count()));
  put_optional_text(out, metadata.camera_make);
  put_optional_text(out, metadata.camera_model);
  put_optional_text(out, metadata.camera_serial);
  put_optional_text(out, metadata.lens_model);
  put_optional_text(out, metadata.artist);
  put_optional_text(out, metadata.copyright);
  out.push_back(metadata.iso ? 1 : 0);
  if (metadata.iso) put_u32(out, *metadata.iso);
  put_optional_text(out, metadata.focal_length);
  put_text(out, metadata.original_filename);
  put_text(out, metadata.original_extension);
  put_optional_text(out, read.failure);
  return out;
}

std::optional<MetadataRead> decode_metadata(std::string_view bytes) {
  Cursor in(bytes);
  MetadataRead read;
  MediaMetadata& out = read.metadata;
  if (in.present()) {
    out.date_time = LocalDateTime(std::chrono::microseconds(static_cast<std::int64_t>(in.u64())));
  }
  in.optional_text(out.camera_make, MAX_TEXT_FIELD_BYTES);
  in.optional_text(out.camera_model, MAX_TEXT_FIELD_BYTES);
  in.optional_text(out.camera_serial, MAX_TEXT_FIELD_BYTES);
  in.optional_text(out.lens_model, MAX_TEXT_FIELD_BYTES);
  in.optional_text(out.artist, MAX_TEXT_FIELD_BYTES);
  in.optional_text(out.copyright, MAX_TEXT_FIELD_BYTES);
  if (in.present()) out.iso = in.u32();
  in.optional_text(out.focal_length, MAX_TEXT_FIELD_BYTES);
  // The names have no cap of their own, unlike the camera texts; only the bytes present bound
  // them.
  out.original_filename = in.text();
  out.original_extension = in.text();
  in.optional_text(read.failure);
  // Leftover bytes mean the two sides disagree on the layout, so the whole record is refused, not
  // just its tail.
  if (!in.ok() || !in.at_end()) return std::nullopt;
  return read;
}

}  // namespace quarvelline::metadata_internal
