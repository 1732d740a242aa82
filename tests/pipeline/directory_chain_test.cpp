/*
 * Checks the list of directories from a given one up to the top of its volume, and the syncing of
 * that list from the deepest upwards. The first test needs a real mount point to see where the
 * climb ends; the second injects sync faults to see where it stops.
 */
#include "pipeline/directory_chain.h"

#include <sys/stat.h>

#include <vector>

#include <gtest/gtest.h>

#include "platform/fault.h"
#include "support/temp_dir.h"

namespace quarvelline {
namespace {

using testing::TempDir;

// A directory on another device than its parent is the top of a volume. A failed stat gives false,
// so a system without the directory skips the test.
bool is_mount_point(const std::filesystem::path& dir) {
  struct stat inner {};
  struct stat outer {};
  return ::stat(dir.c_str(), &inner) == 0 && ::stat(dir.parent_path().c_str(), &outer) == 0 &&
         inner.st_dev != outer.st_dev;
}

TEST(DirectoryChain, ClimbsToTheTopOfTheVolumeAndNoFurther) {
  const std::filesystem::path volume = "/dev/shm";
  if (!is_mount_point(volume)) GTEST_SKIP() << "/dev/shm is not a volume of its own here";
  TempDir dir(volume);
  std::filesystem::create_directories(dir / "2024" / "05");

  // Deepest first, with the volume's own top as the last entry.
  const std::vector<std::filesystem::path> expected = {dir / "2024" / "05", dir / "2024", dir.path(), volume};
  EXPECT_EQ(directory_chain(dir / "2024" / "05"), expected);
  // A directory that is not there is its own chain: syncing it then reports why.
  EXPECT_EQ(directory_chain(dir / "gone"), std::vector<std::filesystem::path>{dir / "gone"});
}

TEST(DirectoryChain, SyncStopsAtTheFirstDirectoryThatFails) {
  TempDir dir;
  std::filesystem::create_directories(dir / "a" / "b");
  ASSERT_TRUE(sync_directory_chain(dir / "a" / "b"));

  // "b" syncs, "a" fails, and nothing above it is synced after the failure.
  platform::ScopedFault syncs_below_dir({.op = platform::FsOp::Sync, .path = dir.path(), .error = 0});
  // The path also covers "b" below "a", so the one skipped call is the sync of "b".
  platform::ScopedFault fault({.op = platform::FsOp::Sync, .path = dir / "a", .error = EIO, .skip_calls = 1});
  const auto synced = sync_directory_chain(dir / "a" / "b");
  ASSERT_FALSE(synced);
  EXPECT_EQ(synced.error(), std::error_code(EIO, std::generic_category()));
  // "b" and "a" make two; a sync of the temporary directory itself would make three.
  EXPECT_EQ(syncs_below_dir.matched(), 2u);
}

}  // namespace
}  // namespace quarvelline
