/*
 * Checks how release versions are parsed, ordered and rewritten for Debian. Parsing gives either a
 * version or a failure, and the ordering works on parsed versions, while the Debian form is made
 * straight from the text. The cases sit on the edges of the rules: numbers too large for 64 bits,
 * build metadata, and hyphens inside identifiers.
 */
#include "desktop/updater/release_version.h"

#include <gtest/gtest.h>

namespace quarvelline {
namespace {

TEST(ReleaseVersion, OrdersBySemanticVersionPrecedence) {
  // Each strictly before the next.
  const char* ascending[] = {
      "0.8.2",      "0.8.10",       "0.9.0",         "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
      "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",  "1.0.0",         "1.0.1",
      "1.1.0",      "2.0.0",        "9999999999.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    const auto lower = parse_release_version(ascending[i]);
    const auto higher = parse_release_version(ascending[i + 1]);
    ASSERT_TRUE(lower && higher) << ascending[i] << " " << ascending[i + 1];
    EXPECT_EQ(compare_precedence(*lower, *higher), std::strong_ordering::less)
        << ascending[i] << " < " << ascending[i + 1];
    // The reverse is checked too, so a comparison that answers "less" for every pair would fail.
    EXPECT_EQ(compare_precedence(*higher, *lower), std::strong_ordering::greater) << ascending[i + 1];
  }
  // Build metadata after the plus sign has no part in precedence.
  EXPECT_EQ(compare_precedence(*parse_release_version("1.0.0-rc.1+b.7"), *parse_release_version("1.0.0-rc.1")),
            std::strong_ordering::equal);
  // Neither number fits in 64 bits, and compared as plain text the second would sort first because
  // "1" comes before "9". Without leading zeros, the longer number is the larger one.
  EXPECT_EQ(compare_precedence(*parse_release_version("1.0.0-99999999999999999999999"),
                               *parse_release_version("1.0.0-100000000000000000000000")),
            std::strong_ordering::less);
}

TEST(ReleaseVersion, RefusesWhatIsNotASemanticVersion) {
  // The last case is 2^64, one more than a 64-bit number can hold; it must be refused, not wrapped
  // round to 0.
  for (const char* bad : {"", "1", "1.0", "v1.0.0", "01.0.0", "1.0.0-", "1.0.0-01", "1.0.0-a..b", "1.0.0+", "1.0.0+a+b",
                          "1.0.0 ", "1.0.0-é", "1.0.0.0", "18446744073709551616.0.0"}) {
    EXPECT_FALSE(parse_release_version(bad)) << bad;
  }
  const auto version = parse_release_version("1.2.3-rc.1+build-5.x");
  ASSERT_TRUE(version);
  EXPECT_EQ(version->prerelease, (std::vector<std::string>{"rc", "1"}));
  EXPECT_EQ(version->build, "build-5.x");
}

TEST(ReleaseVersion, DebianVersionsSortPreReleasesFirstToo) {
  EXPECT_EQ(debian_version_text("0.9.0"), "0.9.0");
  EXPECT_EQ(debian_version_text("1.0.0-rc.1"), "1.0.0~rc.1");
  // Only the hyphen that starts the pre-release becomes a tilde, which dpkg sorts before the end
  // of the string. In "1.0.0+b-2" the hyphen belongs to the build part, so nothing changes.
  EXPECT_EQ(debian_version_text("1.0.0-rc-1+b-2"), "1.0.0~rc-1+b-2");
  EXPECT_EQ(debian_version_text("1.0.0+b-2"), "1.0.0+b-2");
}

}  // namespace
}  // namespace quarvelline
