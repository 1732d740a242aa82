// The metadata helper's answer as the application decodes it: the bytes are one answer's
// payload. What decodes is a read a reader could give (valid UTF-8 everywhere, the file's
// texts within their cap) and encodes back to the very same bytes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "metadata/internal_wire.h"
#include "util/text.h"

namespace {

void check_text(const std::optional<std::string>& field, std::size_t max_bytes) {
  if (!field) return;
  FUZZ_CHECK(quarvelline::text::is_valid_utf8(*field));
  FUZZ_CHECK(field->size() <= max_bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarvelline;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::optional<MetadataRead> read = metadata_internal::decode_metadata(bytes);
  if (!read) return 0;
  const MediaMetadata& m = read->metadata;
  for (const auto* field :
       {&m.camera_make, &m.camera_model, &m.camera_serial, &m.lens_model, &m.artist, &m.copyright, &m.focal_length}) {
    check_text(*field, MAX_TEXT_FIELD_BYTES);
  }
  check_text(m.original_filename, std::string::npos);
  check_text(m.original_extension, std::string::npos);
  check_text(read->failure, std::string::npos);
  FUZZ_CHECK(metadata_internal::encode_metadata(*read) == bytes);
  return 0;
}
