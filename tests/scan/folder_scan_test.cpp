/*
 * Builds folder trees and checks how the folder scan attaches RAW files, edits, exports and
 * sidecars to shots. Names and folders decide which shot a file may join, and capture data can
 * veto the match. Each group carries an anchor file, and each of its files a path relative to the
 * anchor's folder; `render` prints both. Most tests use FakeMetadata and files of a few bytes,
 * while the last one writes real JPEGs and reads their Exif data.
 */
#include "scan/folder_scan.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

// Exiv2 0.27 declares its owning pointers as std::auto_ptr, deprecated in C++20.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <exiv2/exiv2.hpp>
#pragma GCC diagnostic pop

#include <gtest/gtest.h>

#include "fake_metadata.h"
#include "platform/fault.h"
#include "support/photos.h"
#include "support/temp_dir.h"

namespace quarvelline {
namespace {

namespace fs = std::filesystem;
using testing::FakeMetadata;
using testing::TempDir;
using testing::write_file;

// Two different capture times: files that share one can be the same capture, and files with one
// each cannot.
const LocalDateTime kMay = testing::local_time(2024, 5, 17, 14, 3, 9);
const LocalDateTime kJan = testing::local_time(2023, 1, 2, 8, 0, 0);

// "KEY@anchor[relative,...]" per group in result order, anchors relative to `root`. Files
// of one kind are listed by path, since the walk's order among them is the file system's.
std::vector<std::string> render(const std::vector<ShotGroup>& groups, const fs::path& root) {
  std::vector<std::string> out;
  for (const ShotGroup& group : groups) {
    // Checked on the scan's own order, before the copy is sorted for printing.
    EXPECT_TRUE(std::is_sorted(group.files.begin(), group.files.end(), [](const auto& a, const auto& b) {
      return kind_rank(a.file_type) < kind_rank(b.file_type);
    })) << group.base_name;
    std::vector<ScannedFile> files = group.files;
    std::stable_sort(files.begin(), files.end(), [](const ScannedFile& a, const ScannedFile& b) {
      if (kind_rank(a.file_type) != kind_rank(b.file_type)) return kind_rank(a.file_type) < kind_rank(b.file_type);
      return a.path < b.path;
    });
    // value() throws when a group has no anchor, so a scan that forgets to set it fails the test
    // instead of printing an empty name.
    std::string line = group.base_name + "@" + group.organize_anchor.value().lexically_relative(root).string() + "[";
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (i > 0) line += ",";
      // This path is relative to the anchor's folder, not to `root`: the shot anchored at
      // edits2/IMG_0001.jpg prints just IMG_0001.jpg.
      line += files[i].organize_relative_path.value().string();
    }
    out.push_back(line + "]");
  }
  return out;
}

// Without a date the fake has no record for the file, so its capture time is unknown and the name
// alone decides.
struct TreeFile {
  std::string path;
  std::optional<LocalDateTime> date = std::nullopt;
};

// Groups come in the order of their anchor paths, not of their keys: IMG_0001-EDIT precedes
// IMG_0001 because '-' sorts before the '.' in IMG_0001.CR2. Paths compare folder by folder, so
// a/c/IMG_0001.JPG precedes a-x/IMG_0001.JPG, although '-' sorts before '/' in plain text.
TEST(FolderScan, AttachesEveryFileToItsShot) {
  struct Case {
    const char* name;
    std::vector<TreeFile> files;
    // An anchor need not be among its group's files: beside an export that moved to its source,
    // the group at Export/IMG_0001.jpg holds only the sidecar.
    std::vector<std::string> expected;
  };
  // Numbers in the case names are match scores. The same name scores 100 in the anchor's folder
  // and 95 in a recognised subfolder; the key plus a known extension 90 and 88; the key plus a
  // separator 80 and 85. So export/IMG_0001.CR2.xmp goes to the CR2 above it with 85, not to the
  // JPEG beside it with 80. A_B-1.xmp scores 80 for both A and A_B, which differ in date and stay
  // apart, so it joins neither. An export joins its source despite scoring 100 as its own shot.
  const std::vector<Case> cases = {
      {"JPEG anchors the RAW and the sidecar",
       {{"IMG_0001.CR2"}, {"IMG_0001.JPG"}, {"IMG_0001.xmp"}},
       {"IMG_0001@IMG_0001.JPG[IMG_0001.JPG,IMG_0001.CR2,IMG_0001.xmp]"}},
      {"RAW anchors before video",
       {{"IMG_0002.MOV"}, {"IMG_0002.CR2"}},
       {"IMG_0002@IMG_0002.CR2[IMG_0002.CR2,IMG_0002.MOV]"}},
      {"edit of the same capture folds into its shot (80)",
       {{"IMG_0001.CR2", kMay}, {"IMG_0001-Edit.jpg", kMay}},
       {"IMG_0001@IMG_0001.CR2[IMG_0001-Edit.jpg,IMG_0001.CR2]"}},
      {"edit of another capture keeps its own shot",
       {{"IMG_0001.CR2", kMay}, {"IMG_0001-Edit.jpg", kJan}},
       {"IMG_0001-EDIT@IMG_0001-Edit.jpg[IMG_0001-Edit.jpg]", "IMG_0001@IMG_0001.CR2[IMG_0001.CR2]"}},
      {"derivative of a derivative",
       {{"IMG_1.jpg", kMay}, {"IMG_1-a.jpg", kMay}, {"IMG_1-a_b.jpg", kMay}},
       {"IMG_1@IMG_1.jpg[IMG_1-a.jpg,IMG_1-a_b.jpg,IMG_1.jpg]"}},
      {"export of the same capture goes with its source (95 over 100)",
       {{"IMG_0001.CR2", kMay}, {"Export/IMG_0001.jpg", kMay}},
       {"IMG_0001@IMG_0001.CR2[Export/IMG_0001.jpg,IMG_0001.CR2]"}},
      {"sidecar beside the export stays with the export's shot",
       {{"IMG_0001.CR2", kMay}, {"Export/IMG_0001.jpg", kMay}, {"Export/IMG_0001.xmp"}},
       {"IMG_0001@Export/IMG_0001.jpg[IMG_0001.xmp]", "IMG_0001@IMG_0001.CR2[Export/IMG_0001.jpg,IMG_0001.CR2]"}},
      {"unrecognised subfolder and two levels down do not match",
       {{"IMG_0001.CR2", kMay}, {"edits2/IMG_0001.jpg", kMay}, {"export/web/IMG_0001.jpg", kMay}},
       {"IMG_0001@IMG_0001.CR2[IMG_0001.CR2]", "IMG_0001@edits2/IMG_0001.jpg[IMG_0001.jpg]",
        "IMG_0001@export/web/IMG_0001.jpg[IMG_0001.jpg]"}},
      {"recognised subfolder names ignore case",
       {{"A.dng"}, {"LightRoom/A.jpg"}, {"CAPTUREONE/A-1.jpg"}, {"JPG/A.MP4"}},
       {"A@A.dng[CAPTUREONE/A-1.jpg,LightRoom/A.jpg,A.dng,JPG/A.MP4]"}},
      {"a dot after the key is a separator: 85 in the subfolder beats 80 there",
       {{"IMG_0001.CR2", kMay}, {"export/IMG_0001.jpg", kMay}, {"export/IMG_0001.CR2.xmp"}},
       {"IMG_0001@IMG_0001.CR2[export/IMG_0001.jpg,IMG_0001.CR2,export/IMG_0001.CR2.xmp]"}},
      {"key followed by a known extension (90, 88); by anything else: nothing",
       {{"IMG_0001.CR2"}, {"IMG_0001CR2.xmp"}, {"IMG_0001B.xmp"}, {"edit/IMG_0001jpg.pp3"}},
       {"IMG_0001@IMG_0001.CR2[IMG_0001.CR2,IMG_0001CR2.xmp,edit/IMG_0001jpg.pp3]"}},
      {"a shared top score leaves the file out",
       {{"A.jpg", kMay}, {"A_B.jpg", kJan}, {"A_B-1.xmp"}},
       {"A@A.jpg[A.jpg]", "A_B@A_B.jpg[A_B.jpg]"}},
      {"a sidecar of another capture attaches nowhere",
       {{"IMG_0003.JPG", kMay}, {"IMG_0003.xmp", kJan}, {"notes.txt"}},
       {"IMG_0003@IMG_0003.JPG[IMG_0003.JPG]"}},
      {"sidecars and text files only", {{"IMG_0001.xmp"}, {"notes.txt"}, {"x/IMG_0002.pp3"}}, {}},
      {"same base name in two folders, ordered by anchor path",
       {{"b/IMG_0001.JPG"}, {"a/IMG_0001.JPG"}, {"a-x/IMG_0001.JPG"}, {"a/c/IMG_0001.JPG"}},
       {"IMG_0001@a/IMG_0001.JPG[IMG_0001.JPG]", "IMG_0001@a/c/IMG_0001.JPG[IMG_0001.JPG]",
        "IMG_0001@a-x/IMG_0001.JPG[IMG_0001.JPG]", "IMG_0001@b/IMG_0001.JPG[IMG_0001.JPG]"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    FakeMetadata metadata;
    for (const TreeFile& f : c.files) {
      write_file(tmp / f.path, "x");
      // Dates have to be recorded before the scan, which asks the reader while it matches files.
      if (f.date) metadata.set_date(tmp / f.path, *f.date);
    }
    auto report = scan_folder_report(tmp.path(), metadata.reader());
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(render(report->groups, tmp.path()), c.expected);
    EXPECT_TRUE(report->unreadable_directories.empty());
    // One scan reads each file's metadata at most once.
    std::vector<fs::path> reads = metadata.read_paths;
    // Sorting puts repeated reads of one path next to each other, so adjacent_find reaches the end
    // only if no path was read twice.
    std::sort(reads.begin(), reads.end());
    EXPECT_EQ(std::adjacent_find(reads.begin(), reads.end()), reads.end());
  }
}

// The sizes differ, 5 bytes for the RAW and 3 for the export, so a mix-up while attaching would
// show.
TEST(FolderScan, KeepsSizeTimeAndMetadataOfAttachedFiles) {
  TempDir tmp;
  write_file(tmp / "IMG_0001.CR2", "12345");
  write_file(tmp / "export/IMG_0001.jpg", "123");
  FakeMetadata metadata;
  metadata.set_date(tmp / "IMG_0001.CR2", kMay);
  metadata.set_date(tmp / "export/IMG_0001.jpg", kMay);

  auto groups = scan_folder(tmp.path(), metadata.reader());

  ASSERT_TRUE(groups) << groups.error();
  ASSERT_EQ(groups->size(), 1u);
  const ShotGroup& group = (*groups)[0];
  EXPECT_EQ(group.organize_anchor, tmp / "IMG_0001.CR2");
  ASSERT_EQ(group.files.size(), 2u);
  // The export comes first because JPEGs rank before RAW files, even though the CR2 is the anchor.
  EXPECT_EQ(group.files[0].path, tmp / "export/IMG_0001.jpg");
  EXPECT_EQ(group.files[0].size_bytes, 3u);
  EXPECT_EQ(group.files[0].organize_relative_path, fs::path("export/IMG_0001.jpg"));
  EXPECT_TRUE(group.files[0].modified);
  EXPECT_EQ(group.files[1].file_type, FileType::raw_file(RawFormat::CR2));
  ASSERT_TRUE(group.metadata);
  EXPECT_EQ(group.metadata->original_extension, "jpg");  // the first Jpeg is tried first
}

// The same error text as the card scan gives, for a missing path and for a plain file.
TEST(FolderScan, NotADirectoryFails) {
  TempDir tmp;
  write_file(tmp / "file.jpg", "x");
  for (const fs::path& folder : {tmp / "gone", tmp / "file.jpg"}) {
    auto groups = scan_folder(folder);
    ASSERT_FALSE(groups);
    EXPECT_EQ(groups.error(), "Not a directory: " + folder.string());
  }
}

TEST(FolderScan, ReportsUnreadableDirectoriesAndScansTheRest) {
  TempDir tmp;
  write_file(tmp / "IMG_0001.JPG", "x");
  write_file(tmp / "export/IMG_0001.xmp", "x");
  write_file(tmp / "2023/IMG_0002.JPG", "x");
  platform::ScopedFault fault({.op = platform::FsOp::ReadDir, .path = tmp / "2023", .error = EIO});

  FakeMetadata metadata;
  auto report = scan_folder_report(tmp.path(), metadata.reader());

  ASSERT_TRUE(report) << report.error();
  // IMG_0002 is lost with the unreadable folder 2023, while the sidecar in export/ still reaches
  // the shot above it.
  EXPECT_EQ(render(report->groups, tmp.path()),
            std::vector<std::string>{"IMG_0001@IMG_0001.JPG[IMG_0001.JPG,export/IMG_0001.xmp]"});
  ASSERT_EQ(report->unreadable_directories.size(), 1u);
  EXPECT_EQ(report->unreadable_directories[0].message(),
            "Cannot read directory " + (tmp / "2023").string() + ": Input/output error");
}

// Real photos through the real metadata reader.
TEST(FolderScan, EndToEndWithRealJpegs) {
  TempDir tmp;
  // Writes a JPEG with a capture time and a body serial number, the two values that vary between
  // the photos below.
  auto photo = [](const fs::path& path, const char* taken, const char* serial) {
    fs::create_directories(path.parent_path());
    testing::write_jpeg(path, [&](Exiv2::ExifData& exif) {
      exif["Exif.Photo.DateTimeOriginal"] = std::string(taken);
      exif["Exif.Image.Make"] = std::string("Canon");
      exif["Exif.Photo.BodySerialNumber"] = std::string(serial);
    });
  };
  photo(tmp / "IMG_0001.JPG", "2024:05:17 14:03:09", "X1");
  photo(tmp / "IMG_0001-Edit.jpg", "2024:05:17 14:03:09", "X1");
  photo(tmp / "IMG_0002.JPG", "2024:05:17 14:05:00", "X1");
  photo(tmp / "IMG_0002-Edit.jpg", "2024:05:18 09:00:00", "X1");
  // Same name and second as IMG_0003.JPG, in a recognised subfolder, but with serial X2 instead of
  // X1: the differing body alone has to keep it a shot of its own.
  photo(tmp / "export/IMG_0003.jpg", "2024:05:17 15:00:00", "X2");
  photo(tmp / "IMG_0003.JPG", "2024:05:17 15:00:00", "X1");  // another body
  // The sidecar's content holds no capture data, so its name alone attaches it to IMG_0001.
  write_file(tmp / "IMG_0001.xmp", "<x/>");

  auto groups = scan_folder(tmp.path());

  ASSERT_TRUE(groups) << groups.error();
  // IMG_0001-Edit matches its source in time and serial and folds in. IMG_0002-Edit was taken the
  // next day and stays apart, listed first because '-' sorts before '.'. The anchor in export/
  // comes last, since 'I' sorts before 'e'.
  EXPECT_EQ(render(*groups, tmp.path()), (std::vector<std::string>{
                                             "IMG_0001@IMG_0001.JPG[IMG_0001-Edit.jpg,IMG_0001.JPG,IMG_0001.xmp]",
                                             "IMG_0002-EDIT@IMG_0002-Edit.jpg[IMG_0002-Edit.jpg]",
                                             "IMG_0002@IMG_0002.JPG[IMG_0002.JPG]",
                                             "IMG_0003@IMG_0003.JPG[IMG_0003.JPG]",
                                             "IMG_0003@export/IMG_0003.jpg[IMG_0003.jpg]",
                                         }));
  ASSERT_TRUE((*groups)[0].metadata);
  EXPECT_EQ((*groups)[0].metadata->camera_serial, "X1");
}

}  // namespace
}  // namespace quarvelline
