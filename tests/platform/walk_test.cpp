/*
 * Checks what walk_regular_files returns for small trees built in a temporary folder: the files it
 * lists, the folders it reports as unreadable, the entries it counts as skipped and the order it
 * goes in. Folders that cannot be read are simulated with ScopedFault, so the outcome does not
 * depend on the rights of the user running the tests. Several tests compare paths as sets, and one
 * looks at the order.
 */
#include "platform/walk.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fault.h"
#include "support/temp_dir.h"

namespace quarvelline::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// Drops the order and merges duplicates, so a file listed twice goes unnoticed through this
// helper.
std::set<fs::path> paths_of(const WalkResult& result) {
  std::set<fs::path> out;
  for (const auto& f : result.files) out.insert(f.path);
  return out;
}

TEST(Walk, ReturnsRegularFilesOnlyAndDoesNotFollowLinks) {
  TempDir tmp;
  write_file(tmp / "a.jpg", "12345");
  write_file(tmp / "sub/b.jpg", "x");
  write_file(tmp / "sub/deeper/c.jpg", "");
  // Lies outside the walked folder and can be reached from it only through linkdir, so it turns up
  // in the result if folder links are followed.
  write_file(tmp / "elsewhere/outside.jpg", "x");
  fs::create_symlink(tmp / "a.jpg", tmp / "sub/link.jpg");
  fs::create_directory_symlink(tmp / "elsewhere", tmp / "sub/linkdir");
  ASSERT_EQ(::mkfifo((tmp / "sub/fifo").c_str(), 0600), 0);

  const WalkResult result = walk_regular_files(tmp / "sub");

  EXPECT_TRUE(result.unreadable.empty());
  EXPECT_EQ(paths_of(result), (std::set<fs::path>{tmp / "sub/b.jpg", tmp / "sub/deeper/c.jpg"}));
  // One link to a file and one to a folder: each counts once, whatever it points to.
  EXPECT_EQ(result.links_skipped, 2u);
  EXPECT_EQ(result.special_files_skipped, 1u);
}

TEST(Walk, FolderListedButNotEnteredIsReportedOnceWithItsReadableNeighbours) {
  TempDir tmp;
  write_file(tmp / "ok/a.jpg", "");
  write_file(tmp / "locked/b.jpg", "");
  write_file(tmp / "locked/c.jpg", "");
  // The names can be listed, but examining them fails, as in a folder without search right.
  ScopedFault b({.op = FsOp::StatEntry, .path = tmp / "locked/b.jpg", .error = EACCES});
  // With two failing entries, a report for each would make two; one is expected, and it names the
  // folder instead of the files.
  ScopedFault c({.op = FsOp::StatEntry, .path = tmp / "locked/c.jpg", .error = EACCES});

  const WalkResult result = walk_regular_files(tmp.path());

  EXPECT_EQ(paths_of(result), (std::set<fs::path>{tmp / "ok/a.jpg"}));
  ASSERT_EQ(result.unreadable.size(), 1u);
  EXPECT_EQ(result.unreadable[0].path, tmp / "locked");
  EXPECT_EQ(result.unreadable[0].error, std::error_code(EACCES, std::generic_category()));
}

TEST(Walk, SizeAndTimeComeFromTheListing) {
  TempDir tmp;
  write_file(tmp / "a.jpg", "12345");
  // 400 days back, so that the current time cannot pass for the file's own.
  const auto when = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
  fs::last_write_time(tmp / "a.jpg", when);

  const WalkResult result = walk_regular_files(tmp.path());

  ASSERT_EQ(result.files.size(), 1u);
  EXPECT_EQ(result.files[0].size, 5u);
  EXPECT_EQ(result.files[0].modified, std::chrono::file_clock::to_sys(when));
}

TEST(Walk, VisitsEachSubtreeBeforeItsNextSibling) {
  TempDir tmp;
  // Files at three depths: a breadth-first walk would return a/1, b/1 and c/1 before any x/2 and
  // so break up the runs.
  for (const char* dir : {"a", "b", "c"}) {
    write_file(tmp / dir / "1", "");
    write_file(tmp / dir / "x/2", "");
    write_file(tmp / dir / "x/y/3", "");
  }

  const WalkResult result = walk_regular_files(tmp.path());

  // Pre-order depth first: the files of each top-level folder come in one unbroken run.
  ASSERT_EQ(result.files.size(), 9u);
  std::vector<std::string> tops;
  for (const auto& f : result.files) {
    tops.push_back(f.path.lexically_relative(tmp.path()).begin()->string());
  }
  // Indices 0 to 2, 3 to 5 and 6 to 8 must each share a folder. Which folder comes first is left
  // open.
  for (std::size_t i = 0; i < tops.size(); i += 3) {
    EXPECT_EQ(tops[i], tops[i + 1]);
    EXPECT_EQ(tops[i], tops[i + 2]);
  }
}

TEST(Walk, ReportsUnreadableDirectoriesAndGoesOn) {
  TempDir tmp;
  write_file(tmp / "ok/a.jpg", "");
  write_file(tmp / "bad/b.jpg", "");
  write_file(tmp / "bad/inner/c.jpg", "");
  ScopedFault fault({.op = FsOp::ReadDir, .path = tmp / "bad", .error = EACCES});

  const WalkResult result = walk_regular_files(tmp.path());

  // bad/inner lies below the folder that fails, so it is neither listed nor reported separately.
  EXPECT_EQ(paths_of(result), (std::set<fs::path>{tmp / "ok/a.jpg"}));
  ASSERT_EQ(result.unreadable.size(), 1u);
  EXPECT_EQ(result.unreadable[0].path, tmp / "bad");
  EXPECT_EQ(result.unreadable[0].error, std::error_code(EACCES, std::generic_category()));
}

TEST(Walk, MissingFolderIsReportedAsUnreadable) {
  TempDir tmp;
  // A root that does not exist gives an entry in unreadable, not a failed call.
  const WalkResult result = walk_regular_files(tmp / "gone");
  EXPECT_TRUE(result.files.empty());
  ASSERT_EQ(result.unreadable.size(), 1u);
  EXPECT_EQ(result.unreadable[0].error, std::error_code(ENOENT, std::generic_category()));
}

}  // namespace
}  // namespace quarvelline::platform
