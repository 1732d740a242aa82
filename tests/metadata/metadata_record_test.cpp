/*
 * Checks what a metadata record is made of and how it is written out: splitting a path into stem
 * and extension, capping text fields, parsing date strings, and serializing to JSON. The tests
 * share no state and can run in any order. Expected times are built with local_time, so parsed
 * dates are compared as wall-clock values that carry no zone.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "metadata/internal_date.h"
#include "metadata/metadata.h"
#include "support/photos.h"

namespace quarvelline {
namespace {

using testing::local_time;

// Directories are dropped and the last dot divides the name, so "archive.tar.gz" gives
// "archive.tar" and "gz". A dot at the very start does not divide, which keeps ".hidden" whole,
// and the extension keeps its case. An invalid byte comes back as U+FFFD, so both parts are valid
// UTF-8.
TEST(MetadataRecord, SplitsFileNames) {
  struct Case {
    std::string path;
    std::string stem;
    std::string extension;
  };
  const Case cases[] = {
      {"/card/DCIM/IMG_0001.JPG", "IMG_0001", "JPG"},
      {"archive.tar.gz", "archive.tar", "gz"},
      {".hidden", ".hidden", ""},
      {"README", "README", ""},
      {"name.", "name", ""},
      {"clip.Mp4", "clip", "Mp4"},
      {"bad\xFF.jpg", "bad\xEF\xBF\xBD", "jpg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(split_file_name(c.path), (FileNameParts{c.stem, c.extension}));
  }
}

TEST(MetadataRecord, CapsTextOnCharacterBoundaries) {
  EXPECT_EQ(cap_text_field(std::string(100, 'a')), std::string(100, 'a'));
  EXPECT_EQ(cap_text_field(std::string(101, 'a')), std::string(100, 'a'));
  // A four-byte character straddling byte 100 leaves 97 bytes.
  const std::string emoji = "\xF0\x9F\x93\xB7";
  EXPECT_EQ(cap_text_field(std::string(97, 'a') + emoji).size(), 97u);
  EXPECT_EQ(cap_text_field(""), "");
  // The cleaned text can be longer than the input: the single invalid byte becomes the three bytes
  // of U+FFFD, so 3 bytes turn into 5.
  EXPECT_EQ(cap_text_field("a\xFFz"), "a\xEF\xBF\xBDz");
}

TEST(MetadataRecord, SerializesEveryKeyInOrder) {
  const MediaMetadata names = testing::names_only("IMG_0001", "JPG");
  // Comparing the dumped text rather than a parsed object pins the key order as well as the
  // values. An unset field still appears, as null.
  EXPECT_EQ(names.serialize().dump(),
            R"({"date_time":null,"camera_make":null,"camera_model":null,"camera_serial":null,)"
            R"("lens_model":null,"artist":null,"copyright":null,"iso":null,"focal_length":null,)"
            R"("original_filename":"IMG_0001","original_extension":"JPG"})");

  MediaMetadata full = names;
  full.date_time = local_time(2024, 5, 17, 14, 3, 9);
  full.camera_make = "Acme";
  full.camera_model = "Acme Falcon 5";
  // A serial that is set but empty must serialize as "", distinct from the null of an unset one.
  full.camera_serial = "";
  full.lens_model = "50mm";
  full.artist = "Jo";
  full.copyright = "(c) Jo";
  full.iso = 400;
  full.focal_length = "50.0 mm";
  EXPECT_EQ(full.serialize().dump(),
            R"({"date_time":"2024-05-17T14:03:09","camera_make":"Acme","camera_model":"Acme Falcon 5",)"
            R"("camera_serial":"","lens_model":"50mm","artist":"Jo","copyright":"(c) Jo","iso":400,)"
            R"("focal_length":"50.0 mm","original_filename":"IMG_0001","original_extension":"JPG"})");

  // The fraction is printed only when there is one, with three digits for whole milliseconds and
  // six otherwise. The two additions build on each other, 250 ms and then 1 µs more, hence
  // .250001.
  full.date_time = *full.date_time + std::chrono::milliseconds(250);
  EXPECT_EQ(full.serialize()["date_time"], "2024-05-17T14:03:09.250");
  full.date_time = *full.date_time + std::chrono::microseconds(1);
  EXPECT_EQ(full.serialize()["date_time"], "2024-05-17T14:03:09.250001");
}

TEST(MetadataDates, ParsesExifAndContainerForms) {
  using metadata_internal::parse_container_date_time;
  using metadata_internal::parse_date_time;
  const auto expected = local_time(2024, 5, 17, 14, 3, 9);
  EXPECT_EQ(parse_date_time("2024:05:17 14:03:09", ':'), expected);
  EXPECT_EQ(parse_date_time("2024-05-17 14:03:09", '-'), expected);
  // With '-' as the separator, these fail in turn on the wrong separator, an all-zero date,
  // missing seconds, trailing text, a day February lacks, hour 24, and empty input.
  for (const char* bad : {"2024:05:17 14:03:09", "0000:00:00 00:00:00", "2024-05-17 14:03", "2024-05-17 14:03:09Z",
                          "2024-02-30 10:00:00", "2024-05-17 24:00:00", ""}) {
    EXPECT_EQ(parse_date_time(bad, '-'), std::nullopt) << bad;
  }

  EXPECT_EQ(parse_container_date_time("2024-05-17T14:03:09"), expected);
  EXPECT_EQ(parse_container_date_time("2024-05-17T14:03:09Z"), expected);
  EXPECT_EQ(parse_container_date_time("2024-05-17T14:03:09.000000Z"), expected);
  // An offset is accepted but not applied: 14:03:09+0200 stays 14:03:09 instead of moving to
  // 12:03:09.
  EXPECT_EQ(parse_container_date_time("2024-05-17T14:03:09+0200"), expected);
  EXPECT_EQ(parse_container_date_time("2024-05-17T14:03:09-05:30"), expected);
  EXPECT_EQ(parse_container_date_time("2024-05-17T14:03:09.5Z"), expected + std::chrono::milliseconds(500));
  EXPECT_EQ(parse_container_date_time("2024-05-17 14:03:09"), expected);  // AVI's IDIT
  for (const char* bad : {"2024-05-17_14:03:09", "2024-05-17T14:03:09+2", "2024-05-17T14:03:09Zulu", "yesterday"}) {
    EXPECT_EQ(parse_container_date_time(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace quarvelline
