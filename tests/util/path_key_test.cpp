#include "util/path_key.h"

#include <gtest/gtest.h>

namespace quarvelline {
namespace {

TEST(PathKey, EqualityByComponents) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {"/a/b", "/a/b/", true},
      {"/a/./b", "/a//b", true},
      {"/Photos", "/photos", false},
      {"/a/b", "a/b", false},
      {"/a/../b", "/b", false},
      {"/a/b", "/a/b/c", false},
      // A backslash is part of a Linux file name: two distinct files, not one.
      {"/d/100\\IMG_1.JPG", "/d/100/IMG_1.JPG", false},
      {"/d/a\\", "/d/a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(paths_equal(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

TEST(PathKey, StartsWithComparesWholeComponents) {
  EXPECT_TRUE(path_starts_with("/photos/2024/a.jpg", "/photos"));
  EXPECT_TRUE(path_starts_with("/photos", "/photos/"));
  EXPECT_FALSE(path_starts_with("/photos 2/a.jpg", "/photos"));
  EXPECT_FALSE(path_starts_with("/photo", "/photos"));
}

TEST(PathKey, OrderingFollowsComponents) {
  EXPECT_TRUE(compare_paths("/a/b", "/a/b/c") < 0);
  EXPECT_TRUE(compare_paths("/a/b/z", "/a/c") < 0);  // by component, not by text
  EXPECT_TRUE(compare_paths("/a b", "/a/b") > 0);    // "a b" > "a"
  EXPECT_TRUE(compare_paths("/x/./y", "/x/y") == 0);
}

TEST(PathKey, PathToStringIsLossy) {
  EXPECT_EQ(path_to_string(std::filesystem::path("/a/\xFF.jpg")), "/a/\xEF\xBF\xBD.jpg");
}

}  // namespace
}  // namespace quarvelline
