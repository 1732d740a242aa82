/*
 * Checks that paths are compared as lists of components, not as text, for equality, prefix and
 * order. Hand-picked cases come first; then a plain reference splitter is run against PathKey for
 * every pair from a list of awkward paths.
 */
#include "util/path_key.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace quarvelline {
namespace {

TEST(PathKey, EqualityByComponents) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // Repeated slashes, "." and a trailing slash make no difference, but ".." stays a component:
  // through a symbolic link, /a/../b need not be /b.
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
  // Text order would say the opposite, since a space (0x20) sorts below a slash (0x2F).
  EXPECT_TRUE(compare_paths("/a b", "/a/b") > 0);    // "a b" > "a"
  EXPECT_TRUE(compare_paths("/x/./y", "/x/y") == 0);
}

// The key's order and equality are those of its component lists, whatever bytes the names
// hold: the reference below splits and compares the lists themselves.
TEST(PathKey, OrderAndEqualityAreThoseOfTheComponentLists) {
  using Kind = PathComponent::Kind;
  const auto split = [](std::string_view path) {
    std::vector<PathComponent> out;
    if (path.starts_with('/')) out.push_back({Kind::RootDir, {}});
    std::size_t pos = 0;
    // Running up to and including path.size() lets the last name be handled like the others; the
    // empty names this yields for "" or "/a/" are dropped. For "/a/b", pos goes 0, 1, 3, 5.
    while (pos <= path.size()) {
      const std::size_t end = std::min(path.find('/', pos), path.size());
      const std::string name(path.substr(pos, end - pos));
      if (name == "..")
        out.push_back({Kind::ParentDir, {}});
      else if (!name.empty() && name != ".")
        out.push_back({Kind::Normal, name});
      pos = end + 1;
    }
    return out;
  };
  using namespace std::string_literals;
  // Names with bytes below the slash are the hard cases: as text "/a-c" sorts before "/a/b", but
  // as components "a" comes before "a-c". NUL, 0x01 and 0xFF test that no byte in a name is
  // mistaken for a boundary.
  const std::vector<std::string> paths = {
      "/",          "",      "a",         "/a",  "/a/b",   "/a-c",     "/a b",   "/a/..",      "/a/-",
      "/..",        "../a",  "/a/b/c",    "/ab", "/a\x01", "/a\x01/b", "/a\x02", "/a"s + '\0', "/a"s + '\0' + "/b",
      "/a\x01\x01", "/\xFF", "/\xFF\xFE",
  };
  for (const auto& a : paths) {
    const auto components_a = split(a);
    EXPECT_EQ(PathKey(std::string_view(a)).components(), components_a) << a;
    for (const auto& b : paths) {
      const auto components_b = split(b);
      EXPECT_EQ(PathKey(std::string_view(a)) <=> PathKey(std::string_view(b)), components_a <=> components_b)
          << a << " vs " << b;
      // The size check must come first, because std::equal reads as many components from a as b
      // has.
      const bool prefix = components_b.size() <= components_a.size() &&
                          std::equal(components_b.begin(), components_b.end(), components_a.begin());
      EXPECT_EQ(PathKey(std::string_view(a)).starts_with(PathKey(std::string_view(b))), prefix)
          << a << " starts with " << b;
    }
  }
}

TEST(PathKey, PathToStringIsLossy) {
  // The invalid byte becomes U+FFFD, so the original name cannot be recovered from the text.
  EXPECT_EQ(path_to_string(std::filesystem::path("/a/\xFF.jpg")), "/a/\xEF\xBF\xBD.jpg");
}

}  // namespace
}  // namespace quarvelline
