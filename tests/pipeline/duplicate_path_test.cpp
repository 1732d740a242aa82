/*
 * Checks the names offered when a destination is already taken: a numbered sibling first, and one
 * built from the process id once the numbers run out. Real files in temporary directories occupy
 * the names.
 */
#include "pipeline/duplicate_path.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace quarvelline {
namespace {

using testing::TempDir;
using testing::write_file;

TEST(FindFreeDuplicatePath, NamesTheFirstFreeSibling) {
  struct Case {
    const char* name;
    int taken;  // _dup01 .. _dup{taken} exist
    const char* expected;
  };
  // Only the part after the last dot is the extension, and a leading dot starts none. Numbers are
  // padded to two digits but may grow: with 99 taken the next is 100.
  const Case cases[] = {
      {"IMG_1.JPG", 0, "IMG_1_dup01.JPG"},     {"IMG_1.JPG", 2, "IMG_1_dup03.JPG"}, {"README", 0, "README_dup01"},
      {"clip.tar.gz", 0, "clip.tar_dup01.gz"}, {".hidden", 0, ".hidden_dup01"},     {"A.JPG", 99, "A_dup100.JPG"},
  };
  for (const auto& c : cases) {
    // A directory for each case, or the three IMG_1.JPG files left by one would take names in
    // another.
    TempDir case_dir;
    const auto destination = case_dir / c.name;
    write_file(destination, "x");
    const auto stem = destination.stem().string();
    const auto ext = destination.has_extension() ? destination.extension().string() : "";
    for (int n = 1; n <= c.taken; ++n) {
      write_file(case_dir / (stem + (n < 10 ? "_dup0" : "_dup") + std::to_string(n) + ext), "x");
    }
    const auto free = find_free_duplicate_path(destination);
    ASSERT_TRUE(free) << c.name;
    EXPECT_EQ(*free, case_dir / c.expected) << c.name;
  }
}

TEST(FindFreeDuplicatePath, FallsBackToProcessAndClockOnceAllNumbersAreTaken) {
  TempDir dir;
  write_file(dir / "A.JPG", "x");
  for (int n = 1; n <= 999; ++n) {
    write_file(dir / ((n < 10 ? "A_dup0" : "A_dup") + std::to_string(n) + ".JPG"), "");
  }
  const auto free = find_free_duplicate_path(dir / "A.JPG");
  ASSERT_TRUE(free);
  const std::string name = free->filename().string();
  // Only the part up to the dash can be predicted; process 4711 would give "A_dup_4711-" and then
  // a varying rest.
  EXPECT_EQ(name.rfind("A_dup_" + std::to_string(::getpid()) + "-", 0), 0u) << name;
  EXPECT_EQ(free->extension(), ".JPG");
}

}  // namespace
}  // namespace quarvelline
