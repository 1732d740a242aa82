#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "metadata/metadata.h"
#include "support/photos.h"
#include "support/temp_dir.h"

namespace quarvelline {
namespace {

using testing::fixture;
using testing::local_time;
using testing::names_only;
using testing::ScopedTimeZone;
using testing::TempDir;

MediaMetadata camera(std::string stem, std::string extension, std::string make, std::string model,
                     LocalDateTime date_time) {
  MediaMetadata out = names_only(std::move(stem), std::move(extension));
  out.camera_make = std::move(make);
  out.camera_model = std::move(model);
  out.date_time = date_time;
  return out;
}

// RAW files the EXIF library cannot read: make, model and time as the file itself writes
// them (the values exiftool shows), in any zone. LibRaw would call the Kyocera "Contax" and
// cannot read X3F files.
TEST(RawReader, ReadsMakeModelAndTimeAsTheFileWritesThem) {
  const struct {
    const char* name;
    MediaMetadata expected;
  } cases[] = {
      {"kyocera.RAW", camera("kyocera", "RAW", "KYOCERA", "N DIGITAL", local_time(2004, 8, 27, 10, 11, 12))},
      {"sigma_properties.X3F",
       camera("sigma_properties", "X3F", "SIGMA", "SIGMA SD14", local_time(2005, 5, 17, 10, 3, 9))},
      {"sigma_preview.X3F", camera("sigma_preview", "X3F", "SIGMA", "sd Quattro H", local_time(2019, 3, 4, 5, 6, 7))},
  };
  for (const char* zone : {"UTC", "Asia/Tokyo", "America/Los_Angeles"}) {
    ScopedTimeZone tz(zone);
    for (const auto& c : cases) {
      EXPECT_EQ(read_exif_metadata(fixture(c.name)),
                names_only(c.expected.original_filename, c.expected.original_extension))
          << c.name;
      EXPECT_EQ(extract_metadata(fixture(c.name)), c.expected) << c.name << " in " << zone;
    }
  }
}

// A CR3 says "Canon EOS M50" in its own IFD0, as the camera's JPEGs do; LibRaw says "EOS M50".
// Both fixtures' times fall in Central Europe's daylight-saving gap of 2024-03-31, which
// mktime moves to 03:30: the time stays as written, in every zone.
// The EXIF library gives nothing for a CR3 whose image data is cut short (its last box
// claims more bytes than follow), so that one reaches the RAW reader.
TEST(RawReader, KeepsTheCameraNamesAndTheTimeTheFileWrites) {
  TempDir dir;
  const std::string mdat_cut_short("\x00\x10\x00\x00mdat", 8);
  testing::write_file(dir / "canon.CR3", testing::read_file(fixture("canon.CR3")) + mdat_cut_short);
  const MediaMetadata canon =
      camera("canon", "CR3", "Canon", "Canon EOS M50", local_time(2024, 3, 31, 2, 30, 0));  // CMT2, not CMT1's 02:40
  for (const char* zone : {"Europe/Berlin", "UTC", "America/New_York"}) {
    SCOPED_TRACE(zone);
    ScopedTimeZone tz(zone);
    EXPECT_EQ(read_raw_metadata(fixture("canon.CR3")), canon);
    EXPECT_EQ(extract_metadata(fixture("canon.CR3")), canon);
    EXPECT_EQ(read_exif_metadata(dir / "canon.CR3"), names_only("canon", "CR3"));
    EXPECT_EQ(extract_metadata(dir / "canon.CR3"), canon);
    // Only LibRaw reads this DNG's Bayer image; the time is in its IFD0.
    EXPECT_EQ(read_raw_metadata(fixture("bayer.DNG")),
              camera("bayer", "DNG", "Acme", "Falcon 5", local_time(2024, 3, 31, 2, 30, 0)));
  }
}

// Canon's box without one of its TIFF blocks gives the other block's fields; another uuid
// box is not Canon's. (LibRaw does not open a CR3 without image tracks.)
TEST(RawReader, ACr3LackingPartsOfCanonsBoxGivesWhatItHas) {
  TempDir dir;
  const std::string whole = testing::read_file(fixture("canon.CR3"));
  const auto renamed = [&](std::string_view type) {
    std::string bytes = whole;
    bytes[bytes.find(type) + 3] = 'x';  // "CMT1" becomes "CMTx"
    return bytes;
  };
  std::string foreign = whole;
  foreign[foreign.find("uuid") + 4] ^= 1;
  MediaMetadata dated = names_only("case", "CR3");
  dated.date_time = local_time(2024, 3, 31, 2, 30, 0);
  const struct {
    const char* name;
    std::string bytes;
    MediaMetadata expected;
  } cases[] = {
      {"no CMT1", renamed("CMT1"), dated},
      {"no CMT2", renamed("CMT2"), camera("case", "CR3", "Canon", "Canon EOS M50", local_time(2024, 3, 31, 2, 40, 0))},
      {"another uuid", foreign, names_only("case", "CR3")},
  };
  for (const auto& c : cases) {
    testing::write_file(dir / "case.CR3", c.bytes);
    EXPECT_EQ(read_raw_metadata(dir / "case.CR3"), c.expected) << c.name;
  }
}

// What the file leaves out, LibRaw fills in; only RAW extensions go to either.
TEST(RawReader, LibRawFillsWhatTheFileLeavesOut) {
  TempDir dir;
  std::string header = testing::read_file(fixture("kyocera.RAW"));
  header.replace(12, 12, std::string(12, '\0'));  // no model
  testing::write_file(dir / "kyocera.RAW", header);
  EXPECT_EQ(extract_metadata(dir / "kyocera.RAW"),
            camera("kyocera", "RAW", "KYOCERA", "N Digital", local_time(2004, 8, 27, 10, 11, 12)));

  std::filesystem::copy_file(fixture("kyocera.RAW"), dir / "kyocera.JPG");
  std::filesystem::copy_file(fixture("sigma_properties.X3F"), dir / "sigma.JPG");
  EXPECT_EQ(extract_metadata(dir / "kyocera.JPG"), names_only("kyocera", "JPG"));
  EXPECT_EQ(extract_metadata(dir / "sigma.JPG"), names_only("sigma", "JPG"));
}

}  // namespace
}  // namespace quarvelline
