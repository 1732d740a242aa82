/*
 * Checks that same_fs compares the volumes behind a source file and a root, accepts a root that
 * has yet to be created, and answers false when it cannot tell.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "pipeline/move_plan.h"
#include "platform/fault.h"
#include "platform/file.h"
#include "support/temp_dir.h"

namespace quarvelline {
namespace {

using testing::TempDir;
using testing::write_file;

TEST(SameFs, SameVolumeWhenTheRootDoesNotExistYet) {
  TempDir dir;
  write_file(dir / "card/IMG_1.JPG", "x");
  EXPECT_TRUE(same_fs(dir / "card/IMG_1.JPG", dir / "not/yet/created"));
  EXPECT_TRUE(same_fs(dir / "card/IMG_1.JPG", dir.path()));
}

TEST(SameFs, OtherVolumeIsNotSame) {
  TempDir dir;
  write_file(dir / "IMG_1.JPG", "x");
  auto tmp = platform::stat(dir.path());
  auto shm = platform::stat("/dev/shm");
  ASSERT_TRUE(tmp.has_value());
  // Two device numbers are needed to prove a difference, so without a distinct /dev/shm the test
  // skips instead of failing.
  if (!shm || shm->device == tmp->device) GTEST_SKIP() << "no second volume at /dev/shm";
  EXPECT_FALSE(same_fs(dir / "IMG_1.JPG", "/dev/shm/quarvelline-not-created"));
}

TEST(SameFs, UnreadableSourceOrEmptyRootIsNotSame) {
  TempDir dir;
  write_file(dir / "IMG_1.JPG", "x");
  EXPECT_FALSE(same_fs(dir / "missing.JPG", dir.path()));
  EXPECT_FALSE(same_fs(dir / "IMG_1.JPG", ""));
  // The fault lasts until the scope ends; set earlier, it could hide why the empty root is
  // refused.
  platform::ScopedFault fault({.op = platform::FsOp::Stat, .path = dir / "IMG_1.JPG", .error = 5});
  EXPECT_FALSE(same_fs(dir / "IMG_1.JPG", dir.path()));
}

}  // namespace
}  // namespace quarvelline
