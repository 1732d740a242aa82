#include "util/text.h"

#include <algorithm>
#include <memory>

#include <gtest/gtest.h>

namespace quarvelline::text {
namespace {

TEST(Text, LossyUtf8ReplacesEachMaximalInvalidSequence) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                              // truncated 3-byte sequence: one U+FFFD
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: each byte
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // > U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy_utf8(c.in), c.out) << c.in;
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
  }
}

TEST(Text, CodePointDecoderAgreesWithLossyDecodingAndStaysInBounds) {
  const std::string cases[] = {"caf\xC3\xA9",  "\xE2\x82",        "\xC3", "\xF0\x9F\x98", "a\xFF\xC0\xAF",
                               "\xED\xA0\x80", "\xF0\x9F\x98\x80"};
  for (const std::string& c : cases) {
    // An exact-size heap copy, so an over-read past the last byte is caught by ASan.
    const std::unique_ptr<char[]> bytes(new char[c.size()]);
    std::copy(c.begin(), c.end(), bytes.get());
    const std::string_view view(bytes.get(), c.size());
    std::string decoded;
    for (std::size_t pos = 0; pos < view.size();) append_utf8(decoded, next_code_point(view, pos));
    EXPECT_EQ(decoded, lossy_utf8(c)) << c;
    std::size_t end = view.size();
    EXPECT_EQ(next_code_point(view, end), U'\uFFFD');
    EXPECT_EQ(end, view.size());
  }
}

TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim("  a b \t\n"), "a b");
  EXPECT_EQ(trim("\xE3\x80\x80x\xC2\xA0"), "x");      // ideographic space, no-break space
  EXPECT_EQ(trim("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");  // zero-width space is not White_Space
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank(" \xE2\x80\xA8 "));
  EXPECT_FALSE(is_blank(" . "));
}

TEST(Text, FullCaseMapping) {
  EXPECT_EQ(to_upper("stra\xC3\x9F"
                     "e"),
            "STRASSE");
  EXPECT_EQ(to_upper("img_0001"), "IMG_0001");
  EXPECT_EQ(to_lower("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(to_upper("a\xFF"), "A\xEF\xBF\xBD");
}

// Names a file system that ignores case may take for one file fold alike, by whichever rule
// it uses; names that differ in more than case stay apart.
TEST(Text, FoldEveryCaseJoinsWhatAnyCaseRuleJoins) {
  struct Case {
    const char* a;
    const char* b;
    bool one;
  };
  const Case cases[] = {
      {"IMG_\xCF\x82.JPG", "img_\xCF\x83.jpg", true},  // final and medial sigma (exFAT, NTFS)
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3_1.JPG", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x83_1.jpg", true},  // ΟΔΟΣ / οδοσ
      {"\xC4\xB1mg.jpg", "IMG.JPG", true},                                                         // dotless i
      {"\xC4\xB0MG.JPG", "img.jpg", true},                                                         // capital I with dot
      {"stra\xC3\x9F"
       "e.jpg",
       "STRASSE.JPG", true},  // sharp s, folded in full
      {"STRA\xE1\xBA\x9E"
       "E.JPG",
       "stra\xC3\x9F"
       "e.jpg",
       true},                                   // capital sharp s
      {"e\xCC\x81.jpg", "\xC3\xA9.JPG", true},  // decomposed and composed
      {"IMG_1.JPG", "IMG_2.JPG", false},
      {"a\xFF", "a\xFF", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fold_every_case(c.a) == fold_every_case(c.b), c.one) << c.a << " / " << c.b;
  }
  EXPECT_EQ(fold_every_case("/Media/A/IMG_1.JPG"), "/media/a/img_1.jpg");
}

TEST(Text, TruncateKeepsCharacterBoundaries) {
  EXPECT_EQ(truncate_utf8("abcdef", 4), "abcd");
  EXPECT_EQ(truncate_utf8("ab", 4), "ab");
  EXPECT_EQ(truncate_utf8("\xE2\x82\xAC\xE2\x82\xAC", 4), "\xE2\x82\xAC");
  EXPECT_EQ(truncate_utf8("\xE2\x82\xAC\xE2\x82\xAC", 6), "\xE2\x82\xAC\xE2\x82\xAC");
}

}  // namespace
}  // namespace quarvelline::text
