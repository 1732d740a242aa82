/*
 * Handles UTF-8 byte strings, with sequence_length as the one place that decides what is
 * well-formed. is_valid_utf8, lossy_utf8 and next_code_point step by the length it returns, and
 * the latter two step by bad_len when it returns 0. Case mapping goes through ICU's UTF-16 strings
 * and back. count_code_points and truncate_utf8 do not validate; they only tell continuation bytes
 * (10xxxxxx) from others and so depend on valid input.
 */
#include "util/text.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace quarvelline::text {
namespace {

constexpr char32_t kReplacementCharacter = 0xFFFD;

// Length of the well-formed UTF-8 sequence at `pos`, or 0 when it is not well-formed.
// When not well-formed, `bad_len` receives the length of the maximal subpart to replace.
std::size_t sequence_length(std::string_view s, std::size_t pos, std::size_t& bad_len) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(pos);
  // At least 1, so a caller that skips bad_len bytes always moves on. `pos` itself must lie inside
  // `s`, since its byte is read without a check.
  bad_len = 1;
  if (b0 < 0x80) return 1;
  std::size_t need = 0;
  // Limits for the second byte only; some lead bytes narrow them below, and later bytes use the
  // full 0x80 to 0xBF.
  unsigned char lo = 0x80, hi = 0xBF;
  // 0xC0 and 0xC1 could only begin overlong forms of ASCII, so they fall through to the last
  // branch like stray continuation bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    // After E0 a second byte below A0 would be an overlong form; after ED one above 9F would
    // encode a surrogate.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    // After F0 a second byte below 90 would be an overlong form; after F4 one above 8F would
    // exceed U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (pos + i >= s.size()) return 0;
    const unsigned char b = byte(pos + i);
    const unsigned char l = i == 1 ? lo : 0x80;
    const unsigned char h = i == 1 ? hi : 0xBF;
    if (b < l || b > h) return 0;
    // Counts the bytes that fitted so far. For E2 82 41 it ends at 2: those two become one U+FFFD
    // and 41 is read afresh.
    bad_len = i + 1;
  }
  return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    std::size_t bad = 0;
    const std::size_t n = sequence_length(bytes, pos, bad);
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    std::size_t bad = 0;
    const std::size_t n = sequence_length(bytes, pos, bad);
    if (n == 0) {
      // U+FFFD takes three bytes and may replace a single one, so the result can outgrow the
      // reserved size.
      out += "\xEF\xBF\xBD";
      pos += bad;
      continue;
    }
    out.append(bytes.substr(pos, n));
    pos += n;
  }
  return out;
}

bool is_white_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

char32_t next_code_point(std::string_view s, std::size_t& pos) {
  // Checked in every build: a caller handed bytes that are not valid UTF-8 gets U+FFFD for
  // each maximal invalid subpart, never a read past the end.
  if (pos >= s.size()) {
    pos = s.size();
    return kReplacementCharacter;
  }
  std::size_t bad = 0;
  const std::size_t n = sequence_length(s, pos, bad);
  if (n == 0) {
    pos += bad;
    return kReplacementCharacter;
  }
  const auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[pos + i])); };
  char32_t c = 0;
  // The lead byte gives its low 5, 4 or 3 bits and each further byte gives 6: E2 82 AC is 0x2000 |
  // 0x80 | 0x2C = U+20AC.
  switch (n) {
    case 1: c = b(0); break;
    case 2: c = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F); break;
    case 3: c = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F); break;
    default: c = ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F); break;
  }
  pos += n;
  return c;
}

// Picks the shortest form by range but does not check `c`: the caller must pass a code point up to
// U+10FFFF that is not a surrogate.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::size_t count_code_points(std::string_view utf8) {
  std::size_t n = 0;
  for (unsigned char c : utf8) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string_view trim(std::string_view utf8) {
  std::size_t begin = 0;
  while (begin < utf8.size()) {
    // Decodes from a copy, so begin moves only once the character proves to be white space.
    std::size_t next = begin;
    if (!is_white_space(next_code_point(utf8, next))) break;
    begin = next;
  }
  std::size_t end = utf8.size();
  while (end > begin) {
    // Backs up from the last byte to the start of its character, never past begin: for a trailing
    // U+3000 (E3 80 80) end drops by 3.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(utf8[start]) & 0xC0) == 0x80) --start;
    std::size_t probe = start;
    if (!is_white_space(next_code_point(utf8, probe))) break;
    end = start;
  }
  return utf8.substr(begin, end - begin);
}

bool is_blank(std::string_view utf8) { return trim(utf8).empty(); }

namespace {

std::string map_case(std::string_view utf8, bool upper) {
  const std::string valid = lossy_utf8(utf8);
  icu::UnicodeString s =
      icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())));
  // The root locale keeps the result the same on every system; under Turkish rules "i" would
  // become "İ".
  if (upper) {
    s.toUpper(icu::Locale::getRoot());
  } else {
    s.toLower(icu::Locale::getRoot());
  }
  std::string out;
  s.toUTF8String(out);
  return out;
}

}  // namespace

std::string to_upper(std::string_view utf8) { return map_case(utf8, true); }
std::string to_lower(std::string_view utf8) { return map_case(utf8, false); }

std::string fold_every_case(std::string_view utf8) {
  // Each character to the lower case of its upper case first: the simple mappings of an
  // upper-case table (exFAT, NTFS) make ς and σ one letter, ı and i, ẞ and ß; then NFKC
  // with full case folding, as case-folding file systems compare (ß and ss).
  icu::UnicodeString mapped;
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    const char32_t c = next_code_point(utf8, pos);
    // Upper case has to come first: ς goes to Σ and then to σ, while u_tolower alone would leave ς
    // as it is.
    mapped.append(static_cast<UChar32>(u_tolower(u_toupper(static_cast<UChar32>(c)))));
  }
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* fold = icu::Normalizer2::getNFKCCasefoldInstance(status);
  std::string out;
  // Without the normalizer the simple mapping still stands: "A" and "a" match, but "ß" and "ss" do
  // not.
  if (U_FAILURE(status)) {
    mapped.toUTF8String(out);
    return out;
  }
  icu::UnicodeString folded = fold->normalize(mapped, status);
  (U_FAILURE(status) ? mapped : folded).toUTF8String(out);
  return out;
}

std::string_view truncate_utf8(std::string_view utf8, std::size_t max_bytes) {
  if (utf8.size() <= max_bytes) return utf8;
  // utf8[end] is the first byte cut off, and exists because the text is longer than max_bytes. If
  // it continues a character, the cut moves back to that character's start: "aé" cut to 2 bytes
  // gives "a".
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80) --end;
  return utf8.substr(0, end);
}

}  // namespace quarvelline::text
