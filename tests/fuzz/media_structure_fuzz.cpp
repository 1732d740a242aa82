// The bounded structure checks and the HEIF Exif locator over a file's bytes: whatever the
// bytes, they end without a fault, and a refusal is a readable text.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "metadata/heif_exif.h"
#include "metadata/structure_check.h"
#include "util/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarvelline::metadata_internal;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (const int check : {0, 1, 2}) {
    MemorySource source(bytes);
    const std::optional<std::string> refusal = check == 0   ? check_structure(source, MediaReader::Still)
                                               : check == 1 ? check_structure(source, MediaReader::Video)
                                                            : check_tiff_structure(source);
    if (refusal) FUZZ_CHECK(!refusal->empty() && quarvelline::text::is_valid_utf8(*refusal));
  }
  if (const auto exif = locate_heif_exif(bytes)) FUZZ_CHECK(exif->length <= UINT64_MAX - exif->offset);
  return 0;
}
