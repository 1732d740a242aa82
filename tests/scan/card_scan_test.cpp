/*
 * Builds small card trees in a temporary directory, scans them and checks the groups, their order,
 * the facts recorded per file and the reported problems. `render` flattens a result to strings, so
 * a whole tree compares in one assertion, and FakeMetadata supplies dates by path instead of real
 * photos. Three entry points have to agree: scan_card_report gives groups plus what was skipped or
 * unreadable, scan_card gives the groups alone, and count_card_groups takes no metadata reader.
 * Read errors are injected with platform::ScopedFault, which has to be in place before the scan it
 * should hit.
 */
#include "scan/card_scan.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_metadata.h"
#include "platform/fault.h"
#include "support/temp_dir.h"

namespace quarvelline {
namespace {

namespace fs = std::filesystem;
using testing::FakeMetadata;
using testing::TempDir;
using testing::write_file;

// "KEY[a,b]" per group, files relative to `root`. Files of one kind are listed by path,
// since the walk's order among them is the file system's.
std::vector<std::string> render(const std::vector<ShotGroup>& groups, const fs::path& root) {
  std::vector<std::string> out;
  for (const ShotGroup& group : groups) {
    // The scan's own order by kind is checked here first, because the sort below would hide a
    // wrong one.
    EXPECT_TRUE(std::is_sorted(group.files.begin(), group.files.end(), [](const auto& a, const auto& b) {
      return kind_rank(a.file_type) < kind_rank(b.file_type);
    })) << group.base_name;
    std::vector<ScannedFile> files = group.files;
    // Bytes decide between paths of one kind, so capitals come first: the sidecar IMG_0002.JPG.dop
    // is listed before img_0002.cr2.PP3.
    std::stable_sort(files.begin(), files.end(), [](const ScannedFile& a, const ScannedFile& b) {
      if (kind_rank(a.file_type) != kind_rank(b.file_type)) return kind_rank(a.file_type) < kind_rank(b.file_type);
      return a.path < b.path;
    });
    std::string line = group.base_name + "[";
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (i > 0) line += ",";
      // lexically_relative compares the path texts only and resolves no links, so the output shows
      // the path as the scan recorded it.
      line += files[i].path.path().lexically_relative(root).string();
    }
    out.push_back(line + "]");
  }
  return out;
}

// Each case lists its groups in result order, so the order is tested too. Keys compare by bytes:
// IMG_10 comes before IMG_9 because '1' is less than '9'. Equal keys are ordered by folder, again
// by bytes, so Private/m4root/Clip precedes dcim/100canon, and DCIM/100 precedes DCIM/100-A, which
// precedes DCIM/101.
TEST(CardScan, GroupsTheCameraFoldersOrTheWholeDrive) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    // Folders to create without files. An empty DCIM still counts as a camera folder, so that case
    // expects no groups although IMG_0002.JPG lies in the root.
    std::vector<std::string> empty_dirs;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"DCIM only, loose root files ignored",
       {"DCIM/100CANON/IMG_0001.JPG", "DCIM/101CANON/IMG_0001.CR2", "IMG_0002.JPG", "MISC/IMG_0003.JPG"},
       {},
       {"IMG_0001[DCIM/100CANON/IMG_0001.JPG]", "IMG_0001[DCIM/101CANON/IMG_0001.CR2]"}},
      {"no camera folder: the whole drive",
       {"a/IMG_1.jpg", "b.mov", "deep/er/c.xmp"},
       {},
       {"B[b.mov]", "C[deep/er/c.xmp]", "IMG_1[a/IMG_1.jpg]"}},
      {"empty DCIM: nothing else scanned", {"IMG_0002.JPG"}, {"DCIM"}, {}},
      {"DCIM and M4ROOT/CLIP: one stem, two folders, two groups",
       {"DCIM/100MSDCF/C0001.JPG", "PRIVATE/M4ROOT/CLIP/C0001.MP4", "PRIVATE/M4ROOT/THMBNL/C0001T01.JPG",
        "PRIVATE/AVCHD/BDMV/STREAM/00000.MTS", "PRIVATE/AVCHD/BDMV/CLIPINF/00000.CPI"},
       {},
       {"00000[PRIVATE/AVCHD/BDMV/STREAM/00000.MTS]", "C0001[DCIM/100MSDCF/C0001.JPG]",
        "C0001[PRIVATE/M4ROOT/CLIP/C0001.MP4]"}},
      {"video folders alone count as camera folders",
       {"PRIVATE/M4ROOT/CLIP/C0002.MP4", "other/x.jpg"},
       {},
       {"C0002[PRIVATE/M4ROOT/CLIP/C0002.MP4]"}},
      {"folder names in any case, keys upper-cased",
       {"dcim/100canon/img_0001.jpg", "dcim/100canon/IMG_0001.CR2", "Private/m4root/Clip/img_0001.mov", "x.jpg"},
       {},
       {"IMG_0001[Private/m4root/Clip/img_0001.mov]",
        "IMG_0001[dcim/100canon/img_0001.jpg,dcim/100canon/IMG_0001.CR2]"}},
      {"THM before its clip; byte order of keys; names without extension; a sidecar of the JPEG",
       {"DCIM/MVI_0001.MOV", "DCIM/MVI_0001.THM", "DCIM/IMG_9.JPG", "DCIM/IMG_10.JPG", "DCIM/IMG_0001.JPG.xmp",
        "DCIM/IMG_0001.JPG", "DCIM/IMG_0001-2.JPG", "DCIM/README", "DCIM/.hidden", "DCIM/name.", "DCIM/\xC3\x9F.jpg"},
       {},
       {".HIDDEN[DCIM/.hidden]", "IMG_0001[DCIM/IMG_0001.JPG,DCIM/IMG_0001.JPG.xmp]", "IMG_0001-2[DCIM/IMG_0001-2.JPG]",
        "IMG_10[DCIM/IMG_10.JPG]", "IMG_9[DCIM/IMG_9.JPG]", "MVI_0001[DCIM/MVI_0001.THM,DCIM/MVI_0001.MOV]",
        "NAME[DCIM/name.]", "README[DCIM/README]", "SS[DCIM/\xC3\x9F.jpg]"}},
      {"same stem in several folders: one group each, ordered by folder",
       {"DCIM/101/IMG_1.JPG", "DCIM/100/IMG_1.JPG", "DCIM/100/IMG_1.CR2", "DCIM/IMG_1.JPG", "DCIM/100-A/IMG_1.JPG"},
       {},
       {"IMG_1[DCIM/IMG_1.JPG]", "IMG_1[DCIM/100/IMG_1.JPG,DCIM/100/IMG_1.CR2]", "IMG_1[DCIM/100-A/IMG_1.JPG]",
        "IMG_1[DCIM/101/IMG_1.JPG]"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory and a new FakeMetadata per case keep files and records of one case out of
    // the next.
    TempDir tmp;
    for (const auto& f : c.files) write_file(tmp / f, "x");
    for (const auto& d : c.empty_dirs) fs::create_directories(tmp / d);
    FakeMetadata metadata;
    auto report = scan_card_report(tmp.path(), metadata.reader());
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(render(report->groups, tmp.path()), c.expected);
    EXPECT_TRUE(report->unreadable_directories.empty());
    // Counting has to apply the same folder choice and grouping as the scan; a rule changed in
    // only one of them fails here.
    EXPECT_EQ(count_card_groups(tmp.path()), c.expected.size()) << "the count, without metadata";
  }
}

// A single group is expected: both links lead to IMG_0002.JPG in outside/, which is not a camera
// folder, so following either link would add a shot.
TEST(CardScan, RecordsSizeAndTimeAndSkipsLinks) {
  TempDir tmp;
  write_file(tmp / "DCIM/IMG_0001.JPG", "12345");
  write_file(tmp / "outside/IMG_0002.JPG", "x");
  fs::create_symlink(tmp / "outside/IMG_0002.JPG", tmp / "DCIM/IMG_0003.JPG");
  fs::create_directory_symlink(tmp / "outside", tmp / "DCIM/101LINK");
  // A time 30 days back cannot be mistaken for the moment the file was written, so the check
  // proves that the file's own modification time is read.
  const auto when = fs::file_time_type::clock::now() - std::chrono::hours(24 * 30);
  fs::last_write_time(tmp / "DCIM/IMG_0001.JPG", when);

  FakeMetadata metadata;
  auto groups = scan_card(tmp.path(), metadata.reader());

  ASSERT_TRUE(groups) << groups.error();
  ASSERT_EQ(groups->size(), 1u);
  const ScannedFile& file = (*groups)[0].files.at(0);
  EXPECT_EQ(file.path, tmp / "DCIM/IMG_0001.JPG");
  EXPECT_EQ(file.size_bytes, 5u);
  // The scan holds system clock time while the file system uses file_clock, so the expected value
  // is converted before comparing.
  EXPECT_EQ(file.modified, std::chrono::file_clock::to_sys(when));
  // A card scan leaves the organize fields empty; the folder scan is the one that fills them.
  EXPECT_FALSE(file.organize_relative_path);
  EXPECT_FALSE((*groups)[0].organize_anchor);
}

// The linked DCIM does not count as a camera folder, so the scan falls back to the whole card and
// finds IMG_0001.JPG in its root. Were the link followed, IMG_0009 would appear instead.
TEST(CardScan, LinkedCameraFolderLeadingOffTheCardIsNotFollowed) {
  TempDir tmp;
  write_file(tmp / "elsewhere/DCIM/IMG_0009.JPG", "x");
  write_file(tmp / "card/IMG_0001.JPG", "x");
  fs::create_directory_symlink(tmp / "elsewhere/DCIM", tmp / "card/DCIM");
  // A named pipe with a photo's extension: opening one for reading normally blocks until a writer
  // appears, so it has to be recognised by its file type and not by its name.
  ASSERT_EQ(::mkfifo((tmp / "card/pipe.JPG").c_str(), 0600), 0);

  // The reader holds a pointer to this temporary FakeMetadata, which lives until the end of the
  // full expression and so outlasts the call.
  auto report = scan_card_report(tmp / "card", FakeMetadata().reader());

  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(render(report->groups, tmp / "card"), std::vector<std::string>{"IMG_0001[IMG_0001.JPG]"});
  EXPECT_EQ(report->links_skipped, 1u);
  EXPECT_EQ(report->special_files_skipped, 1u);
}

TEST(CardScan, FolderListedButNotEnteredIsReported) {
  TempDir tmp;
  write_file(tmp / "DCIM/100CANON/IMG_0001.JPG", "x");
  write_file(tmp / "DCIM/101CANON/IMG_0002.JPG", "x");
  // The fault hits the stat of one entry, not the listing of its folder. The report is still
  // expected to name the folder 101CANON, since its contents could not be determined.
  platform::ScopedFault fault(
      {.op = platform::FsOp::StatEntry, .path = tmp / "DCIM/101CANON/IMG_0002.JPG", .error = EACCES});

  auto report = scan_card_report(tmp.path(), FakeMetadata().reader());

  ASSERT_TRUE(report) << report.error();
  ASSERT_EQ(report->unreadable_directories.size(), 1u);
  EXPECT_EQ(report->unreadable_directories[0].message(),
            "Cannot read directory " + (tmp / "DCIM/101CANON").string() + ": Permission denied");
}

// A missing root and a root that is a plain file give the same error text, from the scan and from
// the count alike. This is a failed result, unlike a root that exists but cannot be listed, which
// gives a report.
TEST(CardScan, RootThatIsNotADirectoryFails) {
  TempDir tmp;
  write_file(tmp / "file", "x");
  for (const fs::path& root : {tmp / "gone", tmp / "file"}) {
    auto groups = scan_card(root);
    ASSERT_FALSE(groups);
    EXPECT_EQ(groups.error(), "Not a directory: " + root.string());
    EXPECT_EQ(count_card_groups(root).error(), groups.error());
  }
}

TEST(CardScan, ReportsUnreadableDirectoriesAndScansTheRest) {
  TempDir tmp;
  write_file(tmp / "DCIM/100CANON/IMG_0001.JPG", "x");
  write_file(tmp / "DCIM/101CANON/IMG_0002.JPG", "x");
  platform::ScopedFault fault({.op = platform::FsOp::ReadDir, .path = tmp / "DCIM/101CANON", .error = EACCES});

  FakeMetadata metadata;
  auto report = scan_card_report(tmp.path(), metadata.reader());

  ASSERT_TRUE(report) << report.error();
  // The readable folder 100CANON keeps its shot; one failed folder costs only its own files.
  EXPECT_EQ(render(report->groups, tmp.path()), std::vector<std::string>{"IMG_0001[DCIM/100CANON/IMG_0001.JPG]"});
  ASSERT_EQ(report->unreadable_directories.size(), 1u);
  EXPECT_EQ(report->unreadable_directories[0].message(),
            "Cannot read directory " + (tmp / "DCIM/101CANON").string() + ": Permission denied");
  // The command form still returns what was read.
  auto groups = scan_card(tmp.path(), metadata.reader());
  // The fault is still in force, so this second scan misses 101CANON again and returns one group,
  // not two.
  ASSERT_TRUE(groups);
  EXPECT_EQ(groups->size(), 1u);
}

TEST(CardScan, UnreadableRootIsReportedOnce) {
  TempDir tmp;
  write_file(tmp / "DCIM/IMG_0001.JPG", "x");
  platform::ScopedFault fault({.op = platform::FsOp::ReadDir, .path = tmp.path(), .error = EIO});

  auto report = scan_card_report(tmp.path(), FakeMetadata().reader());

  // The scan succeeds even though it could read nothing: the failure shows up as one entry for the
  // root, and callers have to look at unreadable_directories to tell this from an empty card.
  ASSERT_TRUE(report) << report.error();
  EXPECT_TRUE(report->groups.empty());
  ASSERT_EQ(report->unreadable_directories.size(), 1u);
  EXPECT_EQ(report->unreadable_directories[0].path, tmp.path());
}

// The THM ranks as a JPEG and is tried first. It has no record here, so the clip's date has to be
// used.
TEST(CardScan, ClipMetadataWhenTheThumbnailHasNone) {
  TempDir tmp;
  write_file(tmp / "DCIM/MVI_0001.MOV", "x");
  write_file(tmp / "DCIM/MVI_0001.THM", "x");
  FakeMetadata metadata;
  metadata.set_date(tmp / "DCIM/MVI_0001.MOV", testing::local_time(2024, 5, 17, 14, 3, 9));

  auto groups = scan_card(tmp.path(), metadata.reader());

  ASSERT_TRUE(groups);
  ASSERT_EQ(groups->size(), 1u);
  EXPECT_EQ((*groups)[0].files[0].file_type, FileType::jpeg());
  ASSERT_TRUE((*groups)[0].metadata);
  // FakeMetadata fills the extension from the path it was asked for, so "MOV" proves which of the
  // two files supplied the metadata.
  EXPECT_EQ((*groups)[0].metadata->original_extension, "MOV");
  EXPECT_EQ(metadata.read_paths, (std::vector<fs::path>{tmp / "DCIM/MVI_0001.THM", tmp / "DCIM/MVI_0001.MOV"}));
}

// Editors name a sidecar after the file they edited (IMG_0002.CR2.xmp, .pp3, .dop): it
// belongs to that file's shot and takes the shot's date.
TEST(CardScan, SidecarNamedAfterAFileJoinsThatFilesShot) {
  TempDir tmp;
  for (const char* name : {"DCIM/IMG_0002.CR2", "DCIM/IMG_0002.CR2.xmp", "DCIM/img_0002.cr2.PP3",
                           "DCIM/IMG_0002.JPG.dop", "DCIM/MVI_0003.MOV.xmp", "DCIM/IMG_0004.xmp", "DCIM/notes.txt.xmp",
                           "DCIM/IMG_0005.XMP.xmp", "DCIM/100OTHER/IMG_0002.CR2.xmp"}) {
    write_file(tmp / name, "x");
  }
  FakeMetadata metadata;
  metadata.set_date(tmp / "DCIM/IMG_0002.CR2", testing::local_time(2024, 5, 17, 14, 3, 9));

  auto groups = scan_card(tmp.path(), metadata.reader());

  ASSERT_TRUE(groups) << groups.error();
  // A sidecar's key loses a second extension only if that names a photo or video: IMG_0002.CR2.xmp
  // becomes IMG_0002, and so does IMG_0002.JPG.dop although no such JPG exists. In notes.txt.xmp
  // and IMG_0005.XMP.xmp the inner extension is not one of those, so the keys stay NOTES.TXT and
  // IMG_0005.XMP. The folder still separates shots: the sidecar in 100OTHER does not join the CR2
  // in DCIM.
  EXPECT_EQ(
      render(*groups, tmp.path()),
      (std::vector<std::string>{
          "IMG_0002[DCIM/IMG_0002.CR2,DCIM/IMG_0002.CR2.xmp,DCIM/IMG_0002.JPG.dop,DCIM/img_0002.cr2.PP3]",
          "IMG_0002[DCIM/100OTHER/IMG_0002.CR2.xmp]", "IMG_0004[DCIM/IMG_0004.xmp]",
          "IMG_0005.XMP[DCIM/IMG_0005.XMP.xmp]", "MVI_0003[DCIM/MVI_0003.MOV.xmp]", "NOTES.TXT[DCIM/notes.txt.xmp]"}));
  // The first group is the one in DCIM itself, which sorts before DCIM/100OTHER; its date comes
  // from the CR2, the only file with a record.
  ASSERT_TRUE((*groups)[0].metadata);
  EXPECT_EQ((*groups)[0].metadata->date_time, testing::local_time(2024, 5, 17, 14, 3, 9));
}

// Two camera bodies can both produce IMG_0001. Metadata looked up by base name would give both
// shots one date, so the two files get dates a year apart.
TEST(CardScan, SameNameFromTwoBodiesKeepsEachShotsOwnMetadata) {
  TempDir tmp;
  write_file(tmp / "DCIM/100CANON/IMG_0001.JPG", "x");
  write_file(tmp / "DCIM/101CANON/IMG_0001.JPG", "x");
  FakeMetadata metadata;
  metadata.set_date(tmp / "DCIM/100CANON/IMG_0001.JPG", testing::local_time(2004, 8, 27, 10, 0, 0));
  metadata.set_date(tmp / "DCIM/101CANON/IMG_0001.JPG", testing::local_time(2005, 8, 3, 10, 0, 0));

  auto groups = scan_card(tmp.path(), metadata.reader());

  ASSERT_TRUE(groups);
  ASSERT_EQ(groups->size(), 2u);
  for (const ShotGroup& group : *groups) {
    EXPECT_EQ(group.base_name, "IMG_0001");
    ASSERT_EQ(group.files.size(), 1u);
    ASSERT_TRUE(group.metadata);
    // Asking the fake again for this file's path gives the expected date, whichever group the loop
    // is at.
    EXPECT_EQ(group.metadata->date_time, metadata.reader()(group.files[0].path).date_time);
  }
  EXPECT_EQ((*groups)[0].files[0].path, tmp / "DCIM/100CANON/IMG_0001.JPG");
}

}  // namespace
}  // namespace quarvelline
