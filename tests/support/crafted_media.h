// Small media files built to cost a metadata library far more than their size, and the
// structures real camera files have, byte by byte: ISO BMFF boxes (MP4, CR3, HEIF) and TIFF
// directories (NEF and the other TIFF-based raw formats). Used by the tests and by the
// benchmark's crafted card; nothing here needs the test framework. Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quarvelline::testing {

// One ISO BMFF box: its 32-bit size, its type, its content.
std::string box(std::string_view type, std::string_view content);
// A full box: version and flags before the content.
std::string full_box(std::string_view type, std::uint8_t version, std::string_view content);

// A CR3 whose movie box holds a chain of `depth` boxes of `type` ("moov" in "moov" ...).
std::string nested_cr3(int depth, std::string_view type = "moov");
// A HEIF whose item properties nest `depth` deep (iprp in ipco in iprp ...).
std::string nested_heif(int depth);
// An MP4 of `tracks` video tracks, each declaring `samples` samples of one byte, with one
// sample's worth of data.
std::string tracks_mp4(int tracks, std::uint32_t samples);
// A CR3 whose CMT1 box holds `tiff` (Canon keeps its Exif there).
std::string cr3_with_exif(std::string_view tiff);

// A little-endian TIFF structure.
struct TiffTag {
  std::uint16_t tag = 0;
  std::uint16_t type = 0;
  std::uint32_t count = 0;
  std::uint32_t value = 0;  // the value itself when it fits in 4 bytes, else its offset
};
// A TIFF header and one directory of `tags` at offset 8, padded with zeros to `size` bytes
// when that is more; `next` is the offset of the following directory (0: none).
std::string tiff(const std::vector<TiffTag>& tags, std::size_t size = 0, std::uint32_t next = 0);
// A NEF of `size` bytes whose `tags` tags all point at one value that fills the rest of it.
std::string shared_value_nef(int tags, std::size_t size);
// A TIFF of `directories` directories chained one after the other.
std::string chained_tiff(int directories);
// A NEF whose Exif directory holds a Nikon maker note (its own TIFF header after "Nikon\0"
// and a version) with `tags` tags that all point at one value of `value_size` bytes.
std::string nikon_maker_note_nef(int tags, std::size_t value_size);

// A RAF whose preview JPEG holds `preview_tiff` after its first 12 bytes (where "Exif\0\0"
// ends) and whose raw header is `raw_tiff`.
std::string raf(std::string_view preview_tiff, std::string_view raw_tiff);
// An MRW whose TTW block holds `tiff`.
std::string mrw(std::string_view tiff);
// An XMP packet of exactly `size` bytes (at least 300): a list of many short items.
std::string xmp_packet(std::size_t size);
// A TIFF whose XMP tag holds a packet of `size` bytes.
std::string xmp_tiff(std::size_t size);
// A CR3 whose movie box holds `count` empty boxes besides the movie box's own.
std::string many_boxes_cr3(int count);

// `bytes`, a BMFF file, with the size of its first box after the file type set far past the
// file's end.
std::string box_past_its_container(std::string bytes);
// `bytes`, a BMFF file, whose first box has a type no library knows.
std::string unknown_first_box(std::string bytes);

// A card of such files, `copies` of each kind, in root/DCIM/100CRAFT: CR3 and HEIF files
// nested 20,000 boxes deep (160 KB), NEF files of 4 MB whose 255 tags share one value, and
// MP4 files of 16 tracks declaring 2.5 million samples each (7 KB). Gives their paths.
std::vector<std::filesystem::path> write_crafted_card(const std::filesystem::path& root, int copies);
// The same with the shapes that passed those checks before they walked where the libraries
// walk, in root/DCIM/101CRAFT: CR3 files nested 20,000 deep behind a box that runs past the
// file, HEIF files nested 20,000 deep behind a first box of an unknown type, RAF and MRW
// files whose TIFF's 255 tags share one value (4 MB), NEF files with an XMP packet of 4 MB,
// and CR3 files of 200,000 boxes (1.6 MB).
std::vector<std::filesystem::path> write_walked_card(const std::filesystem::path& root, int copies);

}  // namespace quarvelline::testing
