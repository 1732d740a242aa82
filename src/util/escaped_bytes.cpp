/*
 * Converts bytes to escaped text and back, in one pass each way. Escaping lets next_code_point
 * mark where each piece ends, then copies or escapes that piece whole; unescaping needs no
 * decoding, as "%" marks each escape. Since "%" itself is escaped, unescape_bytes gives back
 * exactly the bytes escape_bytes was given.
 */
#include "util/escaped_bytes.h"

#include <optional>

#include "util/text.h"

namespace quarvelline::text {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
constexpr std::string_view kHexDigits = "0123456789ABCDEF";

void append_escape(std::string& out, char byte) {
  // Without the cast a negative char would index outside kHexDigits.
  const auto value = static_cast<unsigned char>(byte);
  out += '%';
  out += kHexDigits[value >> 4];
  out += kHexDigits[value & 0x0F];
}

std::optional<int> hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return std::nullopt;
}

}  // namespace

std::string escape_bytes(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const std::size_t start = pos;
    const char32_t c = next_code_point(bytes, pos);
    const std::string_view piece = bytes.substr(start, pos - start);
    // U+FFFD stands for an invalid sequence unless the bytes are its own encoding.
    const bool invalid = c == U'\uFFFD' && piece != kReplacement;
    // If "%" passed unescaped, the text "%41" would stay as it is and read back as "A".
    if (!invalid && piece != "%") {
      out += piece;
      continue;
    }
    for (const char byte : piece) append_escape(out, byte);
  }
  return out;
}

Result<std::string> unescape_bytes(std::string_view escaped) {
  std::string out;
  out.reserve(escaped.size());
  for (std::size_t pos = 0; pos < escaped.size(); ++pos) {
    if (escaped[pos] != '%') {
      out += escaped[pos];
      continue;
    }
    // A position past the end counts as a missing digit, so "50%" and "%4" both fail.
    const auto high = pos + 1 < escaped.size() ? hex_value(escaped[pos + 1]) : std::nullopt;
    const auto low = pos + 2 < escaped.size() ? hex_value(escaped[pos + 2]) : std::nullopt;
    if (!high || !low) return fail("\"%\" not followed by two hexadecimal digits");
    out += static_cast<char>(*high << 4 | *low);
    pos += 2;
  }
  return out;
}

}  // namespace quarvelline::text
