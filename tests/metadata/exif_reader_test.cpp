/*
 * Writes small JPEGs with chosen EXIF tags, or takes photo and video fixtures, and compares the
 * MediaMetadata record read from them with an expected one. The expected records start from
 * names_only, which carries just the stem and extension, and a test sets the fields it wants on
 * top. A case that expects no date or ISO therefore leaves that field as names_only made it. Files
 * a test makes go into its own TempDir.
 */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <exiv2/exiv2.hpp>
#pragma GCC diagnostic pop

#include <gtest/gtest.h>

#include <cstdlib>

#include <filesystem>
#include <string>

#include "metadata/metadata.h"
#include "support/photos.h"
#include "support/temp_dir.h"

namespace quarvelline {
namespace {

using testing::local_time;
using testing::names_only;
using testing::TempDir;
using testing::write_jpeg;

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// The names are fixed, so a record built here matches only a file called IMG_0001.JPG, the name
// the loop over the cases writes to.
MediaMetadata with(std::function<void(MediaMetadata&)> change) {
  MediaMetadata out = names_only("IMG_0001", "JPG");
  change(out);
  return out;
}

TEST(ExifReader, ReadsFieldsFromJpegs) {
  struct Case {
    std::string name;
    std::function<void(Exiv2::ExifData&)> fill;
    MediaMetadata expected;
  };
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  const std::vector<Case> cases = {
      {"every field",
       [](Exiv2::ExifData& exif) {
         exif["Exif.Photo.DateTimeOriginal"] = "2024:05:17 14:03:09";
         // A different date from the original one, so the expected 2024 date shows that
         // DateTimeOriginal wins when both tags are valid.
         exif["Exif.Image.DateTime"] = "2020:01:01 00:00:00";
         exif["Exif.Image.Make"] = "Acme";
         exif["Exif.Image.Model"] = "Acme Falcon 5";
         exif["Exif.Photo.BodySerialNumber"] = "SN123";
         exif["Exif.Photo.LensModel"] = "Acme 50mm f/1.8";
         exif["Exif.Image.Artist"] = "Jo Doe";
         exif["Exif.Image.Copyright"] = "(c) Jo";
         exif["Exif.Photo.ISOSpeedRatings"] = std::uint16_t{400};
         // The fraction 50/1 is expected back as text with one decimal, 50.0 mm.
         exif["Exif.Photo.FocalLength"] = Exiv2::URational(50, 1);
       },
       with([](MediaMetadata& m) {
         m.date_time = local_time(2024, 5, 17, 14, 3, 9);
         m.camera_make = "Acme";
         m.camera_model = "Acme Falcon 5";
         m.camera_serial = "SN123";
         m.lens_model = "Acme 50mm f/1.8";
         m.artist = "Jo Doe";
         m.copyright = "(c) Jo";
         m.iso = 400;
         m.focal_length = "50.0 mm";
       })},
      {"date with dashes, padded",
       [](Exiv2::ExifData& exif) { exif["Exif.Photo.DateTimeOriginal"] = "  2024-05-17 14:03:09 "; },
       with([](MediaMetadata& m) { m.date_time = local_time(2024, 5, 17, 14, 3, 9); })},
      {"all-zero original date and no DateTime: no date at all",
       [](Exiv2::ExifData& exif) { exif["Exif.Photo.DateTimeOriginal"] = "0000:00:00 00:00:00"; },
       with([](MediaMetadata&) {})},
      {"all-zero original date falls back to DateTime",
       [](Exiv2::ExifData& exif) {
         exif["Exif.Photo.DateTimeOriginal"] = "0000:00:00 00:00:00";
         exif["Exif.Image.DateTime"] = "2023:11:02 08:15:30";
       },
       with([](MediaMetadata& m) { m.date_time = local_time(2023, 11, 2, 8, 15, 30); })},
      {"no usable date at all",
       [](Exiv2::ExifData& exif) {
         // Starts with a valid date, but the text after it spoils the whole value.
         exif["Exif.Photo.DateTimeOriginal"] = "2024:05:17 14:03:09 extra";
         // Well formed, yet February has no 30th day, so the fallback fails as well. The make
         // below must still be read: a bad date costs only the date.
         exif["Exif.Image.DateTime"] = "2024:02:30 10:00:00";
         exif["Exif.Image.Make"] = "Acme";
       },
       with([](MediaMetadata& m) { m.camera_make = "Acme"; })},
      {"quotes stripped repeatedly, spaces kept, empty stays present",
       [](Exiv2::ExifData& exif) {
         // Two quotes before the name and one after it: stripping a single pair would leave one
         // quote in front.
         exif["Exif.Image.Make"] = "\"\"Acme\"";
         exif["Exif.Image.Model"] = " Falcon ";
         // Nothing but quotes leaves an empty string, which is expected as a set field and not as
         // an absent one.
         exif["Exif.Image.Artist"] = "\"\"";
       },
       with([](MediaMetadata& m) {
         m.camera_make = "Acme";
         m.camera_model = " Falcon ";
         m.artist = "";
       })},
      {"150-byte ASCII model cut to 100 bytes",
       [](Exiv2::ExifData& exif) { exif["Exif.Image.Model"] = std::string(150, 'M'); },
       with([](MediaMetadata& m) { m.camera_model = std::string(100, 'M'); })},
      {"three-byte characters cut before the character at byte 100",
       [&](Exiv2::ExifData& exif) {
         // 50 characters make 150 bytes. The 34th takes bytes 100 to 102, so a cut at 100 bytes
         // would split it, and 33 characters remain.
         exif["Exif.Image.Model"] = repeat(euro, 50);
         // The two ASCII letters shift the boundary: 2 + 32 * 3 = 98 bytes fit, and one more
         // character would make 101.
         exif["Exif.Image.Artist"] = "ab" + repeat(euro, 50);
       },
       with([&](MediaMetadata& m) {
         m.camera_model = repeat(euro, 33);   // 99 bytes
         m.artist = "ab" + repeat(euro, 32);  // 98 bytes
       })},
      {"ISO as LONG", [](Exiv2::ExifData& exif) { exif["Exif.Photo.ISOSpeedRatings"] = std::uint32_t{102400}; },
       with([](MediaMetadata& m) { m.iso = 102400; })},
      {"ISO as RATIONAL is absent",
       [](Exiv2::ExifData& exif) { exif["Exif.Photo.ISOSpeedRatings"] = Exiv2::URational(400, 1); },
       with([](MediaMetadata&) {})},
      {"no EXIF", nullptr, names_only("IMG_0001", "JPG")},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / "IMG_0001.JPG";
    write_jpeg(path, c.fill);
    EXPECT_EQ(read_exif_metadata(path), c.expected);
    // The general entry point must reach the same record as the EXIF reader called directly, with
    // nothing added or lost.
    EXPECT_EQ(extract_metadata(path), c.expected);
  }
}

TEST(ExifReader, ReadsTiffBasedRawFiles) {
  MediaMetadata expected = names_only("raw", "NEF");
  expected.date_time = local_time(2023, 11, 2, 8, 15, 30);
  expected.camera_make = "Acme";
  expected.camera_model = "Acme Falcon 5";
  expected.camera_serial = "X1";
  expected.iso = 800;
  EXPECT_EQ(extract_metadata(testing::fixture("raw.NEF")), expected);
  expected.original_extension = "DNG";
  EXPECT_EQ(extract_metadata(testing::fixture("raw.DNG")), expected);
}

TEST(ExifReader, ReadsHeifStills) {
  TempDir dir;
  for (const char* name : {"still.HEIC", "still.heif", "still.HIF"}) {
    std::filesystem::copy_file(testing::fixture("still.HEIC"), dir / name);
    // The names come from the copy, not from the fixture, so the three spellings of the extension
    // each get their own expected record.
    const FileNameParts parts = split_file_name(dir / name);
    MediaMetadata expected = names_only(parts.stem, parts.extension);
    expected.date_time = local_time(2023, 6, 1, 9, 8, 7);
    expected.camera_make = "Acme";
    expected.camera_model = "Acme H1";
    EXPECT_EQ(extract_metadata(dir / name), expected) << name;
  }
}

// Exiv2 picks its parser from the content, and its video parsers abort on crafted files: a
// video or any other non-still content named like a photo must give the names alone.
TEST(ExifReader, ReadsOnlyStillImageContent) {
  TempDir dir;
  const struct {
    const char* fixture;
    const char* name;
  } cases[] = {
      {"clip.webm", "IMG_0001.JPG"}, {"clip.webm", "DSC_0001.NEF"},       {"clip.webm", "IMG_0001.CR2"},
      {"clip.webm", "IMG_0001.DNG"}, {"clip_offset.mp4", "IMG_0002.JPG"}, {"clip.avi", "IMG_0003.JPG"},
      {"clip.mov", "IMG_0004.HEIC"},
  };
  for (const auto& c : cases) {
    // copy_file without options throws if the target exists, so the names in the table have to
    // differ from one another.
    std::filesystem::copy_file(testing::fixture(c.fixture), dir / c.name);
    const FileNameParts parts = split_file_name(dir / c.name);
    EXPECT_EQ(extract_metadata(dir / c.name), names_only(parts.stem, parts.extension)) << c.name;
  }
}

TEST(ExifReader, UnreadableFilesGiveNamesOnly) {
  TempDir dir;
  testing::write_file(dir / "empty.JPG", "");
  testing::write_file(dir / "text.CR2", "not an image at all");
  // A directory can pass an existence check and still hold no bytes to read, so it is a case of
  // its own beside the missing file.
  std::filesystem::create_directory(dir / "folder.JPG");
  EXPECT_EQ(read_exif_metadata(dir / "missing.JPG"), names_only("missing", "JPG"));
  EXPECT_EQ(read_exif_metadata(dir / "empty.JPG"), names_only("empty", "JPG"));
  EXPECT_EQ(read_exif_metadata(dir / "text.CR2"), names_only("text", "CR2"));
  EXPECT_EQ(read_exif_metadata(dir / "folder.JPG"), names_only("folder", "JPG"));
}

}  // namespace
}  // namespace quarvelline
