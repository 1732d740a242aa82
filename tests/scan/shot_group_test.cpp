/*
 * Exercises how a shot group gets its metadata, how two files are judged to be one capture, and
 * how groups become JSON. The paths are only names: FakeMetadata answers for the ones a test has
 * set and records the reads, so a test can check both the result and which files were asked to
 * reach it. The JSON tests compare the whole text, so key order, spacing and left-out keys are
 * part of what they hold fixed.
 */
#include "scan/shot_group.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_metadata.h"

namespace quarvelline {
namespace {

namespace fs = std::filesystem;
using testing::FakeMetadata;
using testing::local_time;

// Leaves the size at zero and the optional fields empty, which is why files built with it
// serialize with "size_bytes":0 and without "organize_relative_path".
ScannedFile file(const char* path, FileType type) { return ScannedFile{path, type, 0, std::nullopt, std::nullopt}; }

// One file of a kind is tried before moving to the next kind. A.JPG and A.CR2 have nothing set, so
// both reads miss and A.MOV answers on the third. A2.JPG and A.NEF are passed over as second files
// of their kind.
TEST(PickGroupMetadata, TriesFirstJpegThenRawThenVideoAtMostThreeReads) {
  const std::vector<ScannedFile> files = {
      file("/c/A.JPG", FileType::jpeg()),
      file("/c/A2.JPG", FileType::jpeg()),
      file("/c/A.CR2", FileType::raw_file(RawFormat::CR2)),
      file("/c/A.NEF", FileType::raw_file(RawFormat::NEF)),
      file("/c/A.xmp", FileType::sidecar()),
      file("/c/A.MOV", FileType::video()),
      file("/c/A.txt", FileType::unknown()),
  };
  FakeMetadata metadata;
  MediaMetadata with_make;
  with_make.camera_make = "";  // an empty make still counts
  metadata.set("/c/A.MOV", with_make);
  // If a miss on A.JPG led on to A2.JPG, this entry would answer first and the picked extension
  // would be JPG instead of MOV.
  metadata.set("/c/A2.JPG", with_make);

  const auto picked = pick_group_metadata(files, metadata.reader());

  ASSERT_TRUE(picked);
  EXPECT_EQ(picked->original_extension, "MOV");
  EXPECT_EQ(metadata.read_paths, (std::vector<fs::path>{"/c/A.JPG", "/c/A.CR2", "/c/A.MOV"}));
}

// Both files have a date, so the extension tells which one was used, and the count of one shows
// that the search stops at its first hit. The video's date is the earlier one, so picking the
// oldest date would fail here.
TEST(PickGroupMetadata, FirstFileWithADateWins) {
  FakeMetadata metadata;
  metadata.set_date("/c/A.CR2", local_time(2024, 5, 17, 14, 3, 9));
  metadata.set_date("/c/A.MOV", local_time(2023, 1, 1, 0, 0, 0));
  const auto picked = pick_group_metadata(
      {file("/c/A.CR2", FileType::raw_file(RawFormat::CR2)), file("/c/A.MOV", FileType::video())}, metadata.reader());
  ASSERT_TRUE(picked);
  EXPECT_EQ(picked->original_extension, "CR2");
  EXPECT_EQ(metadata.reads, 1);
}

TEST(PickGroupMetadata, SidecarsAndUnknownFilesAreNeverRead) {
  FakeMetadata metadata;
  // The sidecar is given a date so that reading it would produce a pick; without one, an empty
  // result would not show that it was skipped.
  metadata.set_date("/c/A.xmp", local_time(2024, 5, 17, 14, 3, 9));
  EXPECT_FALSE(pick_group_metadata({file("/c/A.xmp", FileType::sidecar()), file("/c/A.txt", FileType::unknown())},
                                   metadata.reader()));
  EXPECT_EQ(metadata.reads, 0);
}

TEST(IsSameCapture, DiffersOnlyWhenBothSidesHaveDifferentValues) {
  const auto t1 = local_time(2024, 5, 17, 14, 3, 9);
  // Half a millisecond later, still inside the same second as t1, so a comparison cut to whole
  // seconds would wrongly call the two equal.
  const auto t2 = local_time(2024, 5, 17, 14, 3, 9) + std::chrono::microseconds(500);
  struct Side {
    std::optional<LocalDateTime> date;
    std::optional<std::string> serial;
  };
  struct Case {
    Side a, b;
    bool expected;
  };
  // An inner {} is an empty optional, not an empty string. A value missing on one side never
  // counts as a difference: {t1, {}} against {t1, "X2"} is still the same capture. One differing
  // pair is enough to separate two files, even when the other field matches, and serials are
  // compared with their case, so "X1" and "x1" differ.
  const Case cases[] = {
      {{t1, "X1"}, {t1, "X1"}, true},  {{t1, {}}, {t2, {}}, false},  // a fraction of a second apart
      {{t1, "X1"}, {t1, "X2"}, false}, {{t1, "X1"}, {t1, "x1"}, false}, {{t1, {}}, {t1, "X2"}, true},
      {{{}, {}}, {t1, "X1"}, true},    {{{}, "X1"}, {t2, "X1"}, true},
  };
  for (const Case& c : cases) {
    FakeMetadata metadata;
    MediaMetadata ma, mb;
    ma.date_time = c.a.date;
    ma.camera_serial = c.a.serial;
    mb.date_time = c.b.date;
    mb.camera_serial = c.b.serial;
    metadata.set("/a.jpg", ma);
    metadata.set("/b.cr2", mb);
    EXPECT_EQ(is_same_capture("/a.jpg", "/b.cr2", metadata.reader()), c.expected);
  }
}

TEST(IsSameCapture, EqualPathsAreNotRead) {
  FakeMetadata metadata;
  // The two spellings name the same path once the "." is dropped. Nothing is set for either, so
  // the read count is what shows that the paths alone settled the answer.
  EXPECT_TRUE(is_same_capture("/p/./a.jpg", "/p/a.jpg", metadata.reader()));
  EXPECT_EQ(metadata.reads, 0);
}

TEST(SerializeShotGroups, CardGroup) {
  MediaMetadata names_only;
  names_only.original_filename = "IMG_0001";
  names_only.original_extension = "JPG";
  // The first file has a time in its last field and the second has none, yet neither shows one in
  // the expected text: that field is not written. The second group has no metadata at all, unlike
  // the first, whose metadata holds only names.
  const std::vector<ShotGroup> groups = {
      {"IMG_0001",
       {ScannedFile{"/media/EOS/DCIM/IMG_0001.JPG", FileType::jpeg(), 1024, std::nullopt,
                    std::chrono::system_clock::time_point{}},
        ScannedFile{"/media/EOS/DCIM/IMG_0001.CR2", FileType::raw_file(RawFormat::CR2), 20480, std::nullopt,
                    std::nullopt}},
       names_only,
       std::nullopt},
      {"NOTES", {file("/media/EOS/DCIM/notes.xmp", FileType::sidecar())}, std::nullopt, std::nullopt},
  };
  auto json = serialize_shot_groups(groups);
  ASSERT_TRUE(json) << json.error();
  // Absent values are written in two ways. Metadata and the fields inside it become null, while
  // "organize_relative_path" and "organize_anchor" are left out altogether. A raw file's type is
  // an object naming its format; the other types are plain strings.
  EXPECT_EQ(*json, R"([{"base_name":"IMG_0001","files":[)"
                   R"({"path":"/media/EOS/DCIM/IMG_0001.JPG","file_type":"Jpeg","size_bytes":1024},)"
                   R"({"path":"/media/EOS/DCIM/IMG_0001.CR2","file_type":{"Raw":"CR2"},"size_bytes":20480}],)"
                   R"("metadata":{"date_time":null,"camera_make":null,"camera_model":null,"camera_serial":null,)"
                   R"("lens_model":null,"artist":null,"copyright":null,"iso":null,"focal_length":null,)"
                   R"("original_filename":"IMG_0001","original_extension":"JPG"}},)"
                   R"({"base_name":"NOTES","files":[{"path":"/media/EOS/DCIM/notes.xmp","file_type":"Sidecar",)"
                   R"("size_bytes":0}],"metadata":null}])");
}

TEST(SerializeShotGroups, FolderGroup) {
  MediaMetadata metadata;
  metadata.date_time = local_time(2024, 5, 17, 14, 3, 9);
  metadata.camera_make = "Canon";
  metadata.iso = 400;
  metadata.original_filename = "IMG_0001";
  metadata.original_extension = "CR2";
  // The format is ThreeFR although the path ends in CR2, so the expected "3FR" can only come from
  // the file type and not from the extension.
  const std::vector<ShotGroup> groups = {
      {"IMG_0001",
       {ScannedFile{"/p/IMG_0001.CR2", FileType::raw_file(RawFormat::ThreeFR), 7, fs::path("IMG_0001.CR2"),
                    std::nullopt},
        ScannedFile{"/p/export/IMG_0001.mov", FileType::video(), 9, fs::path("export/IMG_0001.mov"), std::nullopt}},
       metadata,
       fs::path("/p/IMG_0001.CR2")},
  };
  auto json = serialize_shot_groups(groups);
  ASSERT_TRUE(json) << json.error();
  // With the relative paths and the anchor set, their keys appear. The date is written to the
  // second with no zone suffix, and the ISO value is a bare number.
  EXPECT_EQ(*json, R"([{"base_name":"IMG_0001","files":[)"
                   R"({"path":"/p/IMG_0001.CR2","file_type":{"Raw":"3FR"},"size_bytes":7,)"
                   R"("organize_relative_path":"IMG_0001.CR2"},)"
                   R"({"path":"/p/export/IMG_0001.mov","file_type":"Video","size_bytes":9,)"
                   R"("organize_relative_path":"export/IMG_0001.mov"}],)"
                   R"("metadata":{"date_time":"2024-05-17T14:03:09","camera_make":"Canon","camera_model":null,)"
                   R"("camera_serial":null,"lens_model":null,"artist":null,"copyright":null,"iso":400,)"
                   R"("focal_length":null,"original_filename":"IMG_0001","original_extension":"CR2"},)"
                   R"("organize_anchor":"/p/IMG_0001.CR2"}])");
  // No groups still gives a valid JSON array, not an empty text.
  EXPECT_EQ(serialize_shot_groups({}).value(), "[]");
}

// A name that is not UTF-8 is listed by its lossy text; the rest of the list is written too.
TEST(SerializeShotGroups, PathThatIsNotUtf8IsWrittenAsItsLossyText) {
  const ScannedFile good_file = file("/p/IMG_1.JPG", FileType::jpeg());
  // Starts as a copy of the good file, so the two differ only in their paths. The byte 0xFF can
  // never occur in UTF-8, which makes both the path and the relative path undecodable.
  ScannedFile bad_file = good_file;
  bad_file.path = "/p/IMG_\xff.JPG";
  bad_file.organize_relative_path = fs::path("\xff.JPG");
  // The base name already holds the replacement character and must pass through unchanged, while
  // the anchor brings a bad byte of its own, 0xFE, in a folder name.
  const std::vector<ShotGroup> groups = {{"IMG_1", {good_file}, std::nullopt, std::nullopt},
                                         {"IMG_\xEF\xBF\xBD", {bad_file}, std::nullopt, fs::path("/p\xfe/IMG_1.JPG")}};
  auto json = serialize_shot_groups(groups);
  ASSERT_TRUE(json) << json.error();
  const std::string lossy = "\xEF\xBF\xBD";  // U+FFFD
  // Escapes are not interpreted inside raw strings, so the replacement character is joined in
  // between the pieces. One bad byte becomes one such character, and the text around it survives.
  EXPECT_EQ(*json, R"([{"base_name":"IMG_1","files":[{"path":"/p/IMG_1.JPG","file_type":"Jpeg","size_bytes":0}],)"
                   R"("metadata":null},{"base_name":"IMG_)" +
                       lossy + R"(","files":[{"path":"/p/IMG_)" + lossy +
                       R"(.JPG","file_type":"Jpeg","size_bytes":0,"organize_relative_path":")" + lossy +
                       R"(.JPG"}],"metadata":null,"organize_anchor":"/p)" + lossy + R"(/IMG_1.JPG"}])");
}

}  // namespace
}  // namespace quarvelline
