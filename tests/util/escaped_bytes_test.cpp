/*
 * Checks a reversible escape that turns arbitrary bytes into valid UTF-8, and the errors of its
 * inverse. The percent sign is itself escaped, which keeps a literal "%FF" apart from an escaped
 * byte 0xFF.
 */
#include "util/escaped_bytes.h"

#include <gtest/gtest.h>

#include <string>

namespace quarvelline {
namespace {

using namespace std::string_literals;

TEST(EscapedBytes, EscapesInvalidBytesAndPercentOnlyAndComesBackExactly) {
  // Literals are split after some hexadecimal escapes because \xFF followed by 13 would be read as
  // one longer escape. The s suffix keeps the text after a NUL.
  const struct {
    std::string bytes;
    std::string escaped;
  } cases[] = {
      {"IMG_0001.JPG", "IMG_0001.JPG"},
      {"IMG_\xFF"
       "13.JPG",
       "IMG_%FF13.JPG"},
      {"IMG_\xFE"
       "13.JPG",
       "IMG_%FE13.JPG"},
      {"50%.JPG", "50%25.JPG"},
      {"%FF", "%25FF"},
      // Valid characters stay, U+FFFD written as itself included; a cut sequence is escaped
      // byte by byte.
      {"\xC3\x9F/\xEF\xBF\xBD/\xE2\x82", "\xC3\x9F/\xEF\xBF\xBD/%E2%82"},
      {"\xC0\xAF", "%C0%AF"},         // an overlong "/"
      {"\xED\xA0\x80", "%ED%A0%80"},  // a surrogate
      {"a\0b"s, "a\0b"s},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::escape_bytes(c.bytes), c.escaped) << c.escaped;
    EXPECT_EQ(text::unescape_bytes(c.escaped), c.bytes) << c.escaped;
  }
  // Lower-case digits are accepted on reading, although escaping writes upper case.
  EXPECT_EQ(text::unescape_bytes("IMG_%fe13"),
            "IMG_\xFE"
            "13");
}

TEST(EscapedBytes, RefusesAPercentWithoutTwoHexadecimalDigits) {
  // In "%%41" the first percent is followed by another percent, so the valid "%41" after it does
  // not help.
  for (const char* text : {"%", "a%F", "%G0", "%0g", "%%41"}) {
    const auto bytes = text::unescape_bytes(text);
    ASSERT_FALSE(bytes) << text;
    EXPECT_EQ(bytes.error(), "\"%\" not followed by two hexadecimal digits");
  }
}

}  // namespace
}  // namespace quarvelline
