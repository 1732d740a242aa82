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
