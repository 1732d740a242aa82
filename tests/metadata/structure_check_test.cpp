/*
 * Checks the screening that looks at a media file's structure before a library parses it.
 * check_structure returns a reason when the structure would be too costly and nullopt when the
 * file may go on. Crafted files are built in memory, often in pairs at a bound and one step past
 * it, and run through check(). The second test covers the opposite duty: ordinary, unknown and
 * malformed files must get no refusal.
 */
#include "metadata/structure_check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/crafted_media.h"

namespace quarvelline::metadata_internal {
namespace {

using namespace quarvelline::testing;

// Reads from memory, so even the large crafted files never touch the disk. The reader matters
// because some bounds apply to only one of them.
std::optional<std::string> check(const std::string& bytes, MediaReader reader = MediaReader::Still) {
  MemorySource source(bytes);
  return check_structure(source, reader);
}

// The explicit length 12 keeps the zero bytes in the ftyp payload. A uuid box starts with its
// 16-byte identifier, so the packet has to follow directly after it.
std::string cr3_with_xmp(std::size_t size) {
  const std::string uuid = "\xBE\x7A\xCF\xCB\x97\xA9\x42\xE8\x9C\x71\x99\x94\x91\xE3\xAF\xAC";
  return box("ftyp", std::string("crx \0\0\0\x01crx ", 12)) + box("uuid", uuid + xmp_packet(size));
}

// Every structure that costs a library far more than its size is refused with its reason;
// the same structure one step within the bound passes.
TEST(StructureCheck, RefusesStructuresPastTheBoundsAndPassesThoseWithin) {
  // What is left of a 1 MiB file after an 8-byte header and one directory: a 2-byte count, 255
  // entries of 12 bytes and a 4-byte link to the next directory. That is 1048576 - 3074 = 1045502
  // bytes, which every tag claims as its own value.
  const std::uint64_t shared_value = (1 << 20) - (8 + 2 + 12 * 255 + 4);
  // One tag more than the 16384 allowed. Each holds a single two-byte number that fits in its own
  // entry, so the tag count trips and not the sum of the values.
  std::vector<TiffTag> many_tags(16'385, TiffTag{0x0100, 3, 1, 16});
  struct Case {
    std::string name;
    std::string bytes;
    std::string refusal;  // empty: passes; "...": the refusal starts with the rest
    MediaReader reader = MediaReader::Still;
  };
  const std::string large_xmp =
      fmt::format("its XMP packet of {} bytes is larger than any camera writes", kMaxXmpBytes + 1);
  const std::string shared_values = "...its tags' values add up to";
  // Samples are summed over the tracks: one track with 1000000 passes, two with 600000 each are
  // refused for 1200000. For the 255 sharing tags the reported total is four values, 4182008
  // bytes, so the walk gives up at the fourth instead of adding up all of them. In the box counts,
  // the 2 subtracted from 10000 leaves room for the boxes the helper adds itself; that bound does
  // not apply to the video reader.
  const std::vector<Case> cases = {
      {"boxes nested 32 deep", nested_cr3(32), ""},
      {"boxes nested 33 deep", nested_cr3(33), "its boxes are nested more than 32 deep"},
      {"item properties nested 20000 deep", nested_heif(20'000), "its boxes are nested more than 32 deep"},
      {"64 tracks", tracks_mp4(64, 1), ""},
      {"65 tracks", tracks_mp4(65, 1), "it has more than 64 tracks"},
      {"a million samples", tracks_mp4(1, 1'000'000), ""},
      {"two tracks of 600000 samples", tracks_mp4(2, 600'000),
       fmt::format("its tracks declare 1200000 samples in {} bytes", tracks_mp4(2, 600'000).size())},
      {"two tags sharing a value", shared_value_nef(2, 1 << 20), ""},
      {"255 tags sharing a value", shared_value_nef(255, 1 << 20),
       fmt::format("its tags' values add up to {} bytes, more than its 1048576 bytes hold", 4 * shared_value)},
      {"a Nikon maker note whose tags share a value", nikon_maker_note_nef(255, 64 << 10),
       "...its tags' values add up to"},
      {"Canon Exif whose tags share a value", cr3_with_exif(shared_value_nef(255, 64 << 10)),
       "...its tags' values add up to"},
      {"256 directories", chained_tiff(256), ""},
      {"257 directories", chained_tiff(257), "it has more than 256 TIFF directories"},
      {"16385 tags", tiff(many_tags), "it has more than 16384 TIFF tags"},
      // The walk goes where the libraries go.
      {"a box past its container, nesting 32 deep", box_past_its_container(nested_cr3(32)), ""},
      {"a box past its container, nesting 33 deep", box_past_its_container(nested_cr3(33)),
       "its boxes are nested more than 32 deep"},
      {"an unknown first box, nesting 32 deep", unknown_first_box(nested_cr3(32)), ""},
      {"an unknown first box, nesting 33 deep", unknown_first_box(nested_cr3(33)),
       "its boxes are nested more than 32 deep"},
      {"a RAF whose TIFF structures are plain", raf(shared_value_nef(2, 1 << 20), shared_value_nef(2, 1 << 20)), ""},
      {"a RAF whose raw header's tags share a value", raf("", shared_value_nef(255, 1 << 20)), shared_values},
      {"a RAF whose preview's tags share a value", raf(shared_value_nef(255, 1 << 20), ""), shared_values},
      {"an MRW whose TIFF is plain", mrw(shared_value_nef(2, 1 << 20)), ""},
      {"an MRW whose tags share a value", mrw(shared_value_nef(255, 1 << 20)), shared_values},
      {"XMP in a TIFF at the bound", xmp_tiff(kMaxXmpBytes), ""},
      {"XMP in a TIFF past the bound", xmp_tiff(kMaxXmpBytes + 1), large_xmp},
      {"XMP in a CR3 at the bound", cr3_with_xmp(kMaxXmpBytes), ""},
      {"XMP in a CR3 past the bound", cr3_with_xmp(kMaxXmpBytes + 1), large_xmp},
      {"an XMP sidecar at the bound", xmp_packet(kMaxXmpBytes), ""},
      {"an XMP sidecar past the bound", xmp_packet(kMaxXmpBytes + 1), large_xmp},
      {"10000 boxes for the EXIF library", many_boxes_cr3(10'000 - 2), ""},
      {"10001 boxes for the EXIF library", many_boxes_cr3(10'000 - 1), "it has more than 10000 boxes"},
      {"10001 boxes for the video reader", many_boxes_cr3(10'000 - 1), "", MediaReader::Video},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::string> refusal = check(c.bytes, c.reader);
    if (c.refusal.empty()) {
      EXPECT_EQ(refusal, std::nullopt);
    } else if (c.refusal.starts_with("...")) {
      // Skips the three dots of the marker. Testing refusal first keeps a file that wrongly passed
      // from being dereferenced, and the message then says "passed".
      EXPECT_TRUE(refusal && refusal->starts_with(c.refusal.substr(3))) << refusal.value_or("passed");
    } else {
      EXPECT_EQ(refusal, c.refusal);
    }
  }
}

// What the checks do not know, or find malformed, is left to the libraries.
TEST(StructureCheck, PassesWhatItDoesNotKnowOrFindsMalformed) {
  // Each fixture goes through both readers, whatever its format, so a bound set too tight for real
  // files shows up here.
  for (const auto& entry : std::filesystem::directory_iterator(QUARVELLINE_FIXTURES_DIR)) {
    for (const MediaReader reader : {MediaReader::Still, MediaReader::Video}) {
      EXPECT_EQ(check_file_structure(entry.path(), reader), std::nullopt) << entry.path();
    }
  }
  // The directory starts at offset 8, right after the header, and names offset 8 as its successor.
  // The walk has to notice the repeat, or it would never end or would count its way to a refusal.
  std::string loop = tiff({{0x0100, 3, 1, 16}}, 0, 8);  // its next directory is itself
  // One tag claims 2^30 bytes starting at offset 8, the other points to an Exif directory at
  // offset 2^30. Both reach far past the end of this tiny file.
  std::string past_end = tiff({{0xC000, 7, 1u << 30, 8}, {0x8769, 4, 1, 1u << 30}});
  const std::string truncated = nested_cr3(30).substr(0, 200);  // its boxes end past the file
  // The eight FF bytes after the track read as a box header whose size is far larger than what is
  // left in moov.
  const std::string inconsistent = box("moov", box("trak", box("mdia", "")) + std::string(8, '\xFF'));
  const std::string inputs[] = {"",
                                "II*",
                                std::string("MM\0*\0\0\0\x08", 8),
                                std::string(64, '\0'),
                                loop,
                                past_end,
                                truncated,
                                "\xFF\xD8\xFF\xE1" + shared_value_nef(255, 4096),
                                inconsistent};
  // The size identifies the failing input, since its bytes would not print readably.
  for (const std::string& input : inputs) EXPECT_EQ(check(input), std::nullopt) << input.size();
  // A file that cannot be opened also yields no refusal, so nullopt does not prove that the file
  // was read.
  EXPECT_EQ(check_file_structure(std::filesystem::path(QUARVELLINE_FIXTURES_DIR) / "missing.CR3", MediaReader::Still),
            std::nullopt);
}

}  // namespace
}  // namespace quarvelline::metadata_internal
