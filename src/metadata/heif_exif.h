// Finds the Exif item of a HEIF file (ISO BMFF "meta" box: iinf names the item, iloc places
// it) and gives the TIFF data it holds. Every read is bounds-checked: the input is a card's
// bytes. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarvelline::metadata_internal {

// Where the TIFF data of the Exif item lies in the file.
struct ByteRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// `head` is the start of the file (it must hold the whole "meta" box). Gives the range of
// the Exif item's TIFF header and what follows, or nothing for anything else.
std::optional<ByteRange> locate_heif_exif(std::string_view head);

}  // namespace quarvelline::metadata_internal
