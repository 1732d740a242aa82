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

std::optional<std::string> check(const std::string& bytes) {
  MemorySource source(bytes);
  return check_structure(source);
}

// Every structure that costs a library far more than its size is refused with its reason;
// the same structure one step within the bound passes.
TEST(StructureCheck, RefusesStructuresPastTheBoundsAndPassesThoseWithin) {
  const std::uint64_t shared_value = (1 << 20) - (8 + 2 + 12 * 255 + 4);
  std::vector<TiffTag> many_tags(16'385, TiffTag{0x0100, 3, 1, 16});
  struct Case {
    std::string name;
    std::string bytes;
    std::string refusal;  // empty: passes; "...": the refusal starts with the rest
  };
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::string> refusal = check(c.bytes);
    if (c.refusal.empty()) {
      EXPECT_EQ(refusal, std::nullopt);
    } else if (c.refusal.starts_with("...")) {
      EXPECT_TRUE(refusal && refusal->starts_with(c.refusal.substr(3))) << refusal.value_or("passed");
    } else {
      EXPECT_EQ(refusal, c.refusal);
    }
  }
}

// What the checks do not know, or find malformed, is left to the libraries.
TEST(StructureCheck, PassesWhatItDoesNotKnowOrFindsMalformed) {
  for (const auto& entry : std::filesystem::directory_iterator(QUARVELLINE_FIXTURES_DIR)) {
    EXPECT_EQ(check_file_structure(entry.path()), std::nullopt) << entry.path();
  }
  std::string loop = tiff({{0x0100, 3, 1, 16}}, 0, 8);  // its next directory is itself
  std::string past_end = tiff({{0xC000, 7, 1u << 30, 8}, {0x8769, 4, 1, 1u << 30}});
  const std::string truncated = nested_cr3(100).substr(0, 500);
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
  for (const std::string& input : inputs) EXPECT_EQ(check(input), std::nullopt) << input.size();
  EXPECT_EQ(check_file_structure(std::filesystem::path(QUARVELLINE_FIXTURES_DIR) / "missing.CR3"), std::nullopt);
}

}  // namespace
}  // namespace quarvelline::metadata_internal
