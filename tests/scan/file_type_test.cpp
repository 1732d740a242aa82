/*
 * Checks how a file gets its kind from its extension, and its grouping key and kind from its whole
 * name. Extensions are passed without the dot. The tables also hold the near misses that have to
 * stay unknown, and the loops after them cover the remaining video extensions and the raw format
 * names.
 */
#include "scan/file_type.h"

#include <string>

#include <gtest/gtest.h>

#include "metadata/metadata.h"
#include "scan/shot_group.h"

namespace quarvelline {
namespace {

// Case is ignored but nothing else is: "jpg " with a trailing space is unknown. HEIC, HEIF and HIF
// share the JPEG kind, while PNG and TIFF files are unknown.
TEST(FileType, FromExtension) {
  struct Case {
    const char* extension;
    FileType expected;
  };
  const Case cases[] = {
      {"jpg", FileType::jpeg()},
      {"JPEG", FileType::jpeg()},
      {"Thm", FileType::jpeg()},
      {"cr2", FileType::raw_file(RawFormat::CR2)},
      {"CR3", FileType::raw_file(RawFormat::CR3)},
      {"3fr", FileType::raw_file(RawFormat::ThreeFR)},
      {"raw", FileType::raw_file(RawFormat::RAW)},
      {"Cs1", FileType::raw_file(RawFormat::CS1)},
      {"xmp", FileType::sidecar()},
      {"PP3", FileType::sidecar()},
      {"dop", FileType::sidecar()},
      {"mov", FileType::video()},
      {"M2TS", FileType::video()},
      {"mpeg", FileType::video()},
      {"HEIC", FileType::jpeg()},
      {"heif", FileType::jpeg()},
      {"Hif", FileType::jpeg()},
      {"png", FileType::unknown()},
      {"tif", FileType::unknown()},
      {"webm", FileType::unknown()},
      {"MKV", FileType::unknown()},
      {"m4v", FileType::unknown()},
      {"", FileType::unknown()},
      {"jpg ", FileType::unknown()},
      {"other", FileType::unknown()},  // the name of no extension
      {"Other", FileType::unknown()},
      {"\xC5\xBFr2", FileType::raw_file(RawFormat::SR2)},  // "ſ" upper-cases to "S"
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FileType::from_extension(c.extension), c.expected) << c.extension;
    // Every file the scan calls a video goes to the video reader for its metadata.
    if (c.expected == FileType::video()) {
      // Checked in one direction only: is_video_extension may accept more than the scan calls a
      // video.
      EXPECT_TRUE(is_video_extension(c.extension)) << c.extension;
    }
  }
  // Video extensions that the table above leaves out.
  for (const char* extension : {"AVI", "MTS", "MXF", "MPG", "MP4"}) {
    EXPECT_EQ(FileType::from_extension(extension), FileType::video());
    EXPECT_TRUE(is_video_extension(extension)) << extension;
  }
}

TEST(FileType, RawFormatNames) {
  EXPECT_EQ(raw_format_name(RawFormat::CR2), "CR2");
  EXPECT_EQ(raw_format_name(RawFormat::ThreeFR), "3FR");
  EXPECT_EQ(raw_format_name(RawFormat::RAW), "RAW");
  EXPECT_EQ(raw_format_name(RawFormat::Other), "Other");
  // Every named format round-trips through the table.
  for (int i = 0; i < static_cast<int>(RawFormat::Other); ++i) {
    // The loop needs the enumerators to run from 0 without gaps and Other to stay last; a format
    // added after Other would go untested. Other is left out because its name maps to unknown, not
    // to a raw file.
    const auto format = static_cast<RawFormat>(i);
    EXPECT_EQ(FileType::from_extension(raw_format_name(format)), FileType::raw_file(format));
  }
}

// The key is the upper-cased name without its last extension. A leading dot starts no extension,
// so .jpg is all key and has no type. The sidecar IMG_0001.JPG.xmp keeps .JPG in its key at this
// stage, although a card scan puts it into the shot IMG_0001.
TEST(FileType, NameSplitGivesKeyAndType) {
  struct Case {
    const char* name;
    const char* key;
    FileType type;
  };
  const Case cases[] = {
      {"IMG_0001.JPG", "IMG_0001", FileType::jpeg()},
      {"img_0001.cr2", "IMG_0001", FileType::raw_file(RawFormat::CR2)},
      {".hidden", ".HIDDEN", FileType::unknown()},
      {"name.", "NAME", FileType::unknown()},
      {"README", "README", FileType::unknown()},
      {"a.b.jpg", "A.B", FileType::jpeg()},
      {"IMG_0001.JPG.xmp", "IMG_0001.JPG", FileType::sidecar()},
      {"\xC3\x9F.jpg", "SS", FileType::jpeg()},  // ß
      {".jpg", ".JPG", FileType::unknown()},
  };
  for (const Case& c : cases) {
    // The folder in front has to leave no trace in the key.
    const FileKeyAndType got = classify_file_name(std::filesystem::path("/card/DCIM") / c.name);
    EXPECT_EQ(got.key, c.key) << c.name;
    EXPECT_EQ(got.type, c.type) << c.name;
  }
}

}  // namespace
}  // namespace quarvelline
