/*
 * Parses one JSON text into a tree of values with positions, in a single forward pass.
 * parse_document runs a Parser, whose begin_value reads a scalar whole or pushes a container on
 * the stack; step then feeds the innermost container one element at a time until the stack is
 * empty. Nested values are written straight into their parent, so what was read remains when an
 * error stops the loop. The first error is the one kept. parse turns it into a failed Result and
 * drops the partial tree.
 */
#include "util/json_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "util/text.h"

namespace quarvelline::json {
namespace {

// Iterative: nesting is bounded by kMaxDepth, but the parser keeps its own stack anyway so
// the depth limit is a message, not a property of the call stack.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Document run() {
    Document doc;
    // A root that never begins stays incomplete; begin_value sets the flag itself for a scalar or
    // a container it opens.
    doc.root.complete = false;
    skip_ws();
    if (!begin_value(doc.root)) return finish(std::move(doc));
    while (!stack_.empty() && !error_) step();
    if (!error_) {
      skip_ws();
      if (i_ < s_.size()) fail_here("trailing characters");
    }
    return finish(std::move(doc));
  }

 private:
  // The pointer leads into the tree being built. It stays valid because a vector of items or
  // members grows only while its own container is innermost, when none of its elements is on the
  // stack.
  struct Frame {
    Value* container;
    bool first = true;
  };

  Document finish(Document doc) {
    doc.error = std::move(error_);
    return doc;
  }

  bool at_end() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }

  // Position of the byte at index `k`, which lies on the current line.
  Position at(std::size_t k) const { return {line_, static_cast<std::uint32_t>(k - line_start_ + 1)}; }
  Position here() const { return at_end() ? eof_position() : at(i_); }
  // For "[1," the cursor is at 3 and the column is 3 - 0 = 3, that of the comma.
  Position eof_position() const { return {line_, static_cast<std::uint32_t>(s_.size() - line_start_)}; }

  void fail_at(std::string message, Position p) {
    if (!error_) error_ = ParseError{std::move(message), p};
  }
  void fail_here(std::string message) { fail_at(std::move(message), here()); }

  // Lines are counted here alone. Strings refuse raw control characters and so cannot span lines,
  // which keeps a token on the line that at() measures from.
  void skip_ws() {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '\n') {
        ++line_;
        line_start_ = i_ + 1;
      } else if (c != ' ' && c != '\t' && c != '\r') {
        return;
      }
      ++i_;
    }
  }

  // Continues the innermost open container by one element, or closes it.
  void step() {
    Frame& frame = stack_.back();
    Value& top = *frame.container;
    const bool is_array = top.kind == Kind::Array;
    const char* eof_message = is_array ? "EOF while parsing a list" : "EOF while parsing an object";
    const char close = is_array ? ']' : '}';
    skip_ws();
    if (at_end()) return fail_here(eof_message);
    // Tested before the comma, so "[]" and "[1]" both close here, while "[1,]" reaches the
    // trailing comma error below.
    if (peek() == close) {
      top.end = at(i_);
      top.complete = true;
      ++i_;
      stack_.pop_back();
      return;
    }
    if (!frame.first) {
      if (peek() != ',') return fail_here(is_array ? "expected `,` or `]`" : "expected `,` or `}`");
      ++i_;
      skip_ws();
      if (at_end()) return fail_here("EOF while parsing a value");
      if (peek() == close) return fail_here("trailing comma");
    }
    // Cleared before begin_value, which may push on stack_ and so leave `frame` dangling.
    frame.first = false;
    if (is_array) {
      top.items.emplace_back();
      Value& item = top.items.back();
      // A value that fails to parse is not part of the partial tree.
      if (!begin_value(item)) top.items.pop_back();
      return;
    }
    if (peek() != '"') return fail_here("key must be a string");
    Member member;
    if (!parse_string(member.key)) return;
    member.key_end = at(i_ - 1);
    skip_ws();
    if (at_end()) return fail_here("EOF while parsing an object");
    if (peek() != ':') return fail_here("expected `:`");
    ++i_;
    skip_ws();
    // Stored before its value is parsed: begin_value may keep the value's address in a Frame, and
    // the local member is gone after this call. If the value fails at once, the key is dropped
    // with it.
    top.members.push_back(std::move(member));
    Value& value = top.members.back().value;
    if (!begin_value(value)) top.members.pop_back();
  }

  // Parses a scalar into `v`, or opens a container and pushes it. False on error.
  bool begin_value(Value& v) {
    if (at_end()) {
      fail_here("EOF while parsing a value");
      return false;
    }
    v.begin = at(i_);
    const char c = peek();
    if (c == '[' || c == '{') {
      // stack_ holds the containers already open, so the 127th may open (126 < 127) and the 128th
      // is refused.
      if (static_cast<int>(stack_.size()) >= kMaxDepth) {
        fail_here("recursion limit exceeded");
        return false;
      }
      v.kind = c == '[' ? Kind::Array : Kind::Object;
      v.complete = false;
      ++i_;
      // Only the opening bracket has been consumed; step reads the content and sets end and
      // complete at the closing one.
      stack_.push_back(Frame{&v});
      return true;
    }
    bool ok = false;
    if (c == '"') {
      v.kind = Kind::String;
      ok = parse_string(v.string);
    } else if (c == 'n') {
      ok = parse_ident("null");
      v.kind = Kind::Null;
    } else if (c == 't' || c == 'f') {
      ok = parse_ident(c == 't' ? "true" : "false");
      v.kind = Kind::Bool;
      v.boolean = c == 't';
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      ok = parse_number(v);
    } else {
      fail_here("expected value");
      return false;
    }
    if (!ok) return false;
    v.end = at(i_ - 1);
    v.complete = true;
    return true;
  }

  // The caller has matched the first letter, so comparison starts at the second. What follows the
  // word is not looked at: "nullx" gives null here, and the x is refused by the check that comes
  // next.
  bool parse_ident(std::string_view word) {
    ++i_;
    for (std::size_t k = 1; k < word.size(); ++k, ++i_) {
      if (at_end()) {
        fail_here("EOF while parsing a value");
        return false;
      }
      if (peek() != word[k]) {
        fail_here("expected ident");
        return false;
      }
    }
    return true;
  }

  bool digit_here() const { return !at_end() && peek() >= '0' && peek() <= '9'; }

  // One or more digits; errors name the missing digit.
  bool require_digits() {
    if (at_end()) {
      fail_here("EOF while parsing a value");
      return false;
    }
    if (!digit_here()) {
      fail_here("invalid number");
      return false;
    }
    while (digit_here()) ++i_;
    return true;
  }

  // Walks the number by JSON's grammar first, then converts the span it covered. Non-negative
  // integers try UInt and negative ones Int; those that do not fit fall through to Double, as
  // 18446744073709551616 does, one above the UInt range.
  bool parse_number(Value& v) {
    const std::size_t start = i_;
    const bool negative = peek() == '-';
    if (negative) ++i_;
    if (at_end()) {
      fail_here("EOF while parsing a value");
      return false;
    }
    // A leading zero must stand alone: "0" and "0.5" pass, "01" fails at the 1.
    if (peek() == '0') {
      ++i_;
      if (digit_here()) {
        fail_here("invalid number");
        return false;
      }
    } else if (!require_digits()) {
      return false;
    }
    bool integral = true;
    if (!at_end() && peek() == '.') {
      integral = false;
      ++i_;
      if (!require_digits()) return false;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      integral = false;
      ++i_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++i_;
      if (!require_digits()) return false;
    }
    const char* first = s_.data() + start;
    const char* last = s_.data() + i_;
    if (integral && !negative) {
      auto [ptr, ec] = std::from_chars(first, last, v.uint);
      if (ec == std::errc() && ptr == last) {
        v.kind = Kind::UInt;
        return true;
      }
    }
    if (integral && negative) {
      auto [ptr, ec] = std::from_chars(first, last, v.sint);
      if (ec == std::errc() && ptr == last) {
        v.kind = Kind::Int;
        return true;
      }
    }
    v.kind = Kind::Double;
    auto [ptr, ec] = std::from_chars(first, last, v.real);
    // from_chars reports too large and too small by the same code, and overflows tells them apart:
    // "1e-400" becomes 0.0, "1e400" is an error.
    if (ec == std::errc::result_out_of_range && !overflows(std::string_view(first, last - first))) {
      v.real = negative ? -0.0 : 0.0;  // underflow: the nearest double is zero
      return true;
    }
    if (ec != std::errc() || ptr != last || std::isinf(v.real)) {
      fail_at("number out of range", at(i_ - 1));
      return false;
    }
    return true;
  }

  // For a number that from_chars found out of range (it then leaves the value untouched):
  // true when it is too large rather than too close to zero, judged by the decimal
  // exponent of its first significant digit.
  static bool overflows(std::string_view number) {
    const std::size_t e = number.find_first_of("eE");
    const std::string_view mantissa = number.substr(0, e);
    long long exponent = 0;
    if (e != std::string_view::npos) {
      std::string_view digits = number.substr(e + 1);
      const bool minus = !digits.empty() && digits[0] == '-';
      if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
      // The cap is applied at each digit, so an exponent of any length stays within long long.
      for (char c : digits) exponent = std::min<long long>(exponent * 10 + (c - '0'), 1'000'000'000);
      if (minus) exponent = -exponent;
    }
    // The decimal exponent of the first significant digit, wherever it stands: 0.5e400
    // overflows as surely as 5e399 does.
    std::string_view digits = mantissa;
    if (!digits.empty() && digits[0] == '-') digits.remove_prefix(1);
    const std::size_t dot = digits.find('.');
    const std::string_view int_part = digits.substr(0, dot);
    long long position = 0;
    if (const std::size_t lead = int_part.find_first_not_of('0'); lead != std::string_view::npos) {
      position = static_cast<long long>(int_part.size() - lead) - 1;
    } else {
      if (dot == std::string_view::npos) return false;  // zero
      const std::size_t first = digits.substr(dot + 1).find_first_not_of('0');
      if (first == std::string_view::npos) return false;  // zero
      // For 0.005 the first nonzero digit has index 2 after the point, giving position -3, as in
      // 5e-3.
      position = -static_cast<long long>(first) - 1;
    }
    // The number is already known to be out of range, so it lies far from 1 and the sign decides:
    // 0.5e400 gives -1 + 400 = 399, too large; 1e-400 gives -400, too small.
    return position + exponent > 0;
  }

  // Four hex digits after "\u".
  bool parse_hex4(std::uint32_t& out) {
    // Fewer than four bytes cannot hold the digits; moving the cursor to the end makes here()
    // report the end of the text.
    if (s_.size() - i_ < 4) {
      i_ = s_.size();
      fail_here("EOF while parsing a string");
      return false;
    }
    out = 0;
    for (int k = 0; k < 4; ++k, ++i_) {
      const char c = peek();
      std::uint32_t d = 0;
      if (c >= '0' && c <= '9') {
        d = static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        d = static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        d = static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        fail_here("invalid escape");
        return false;
      }
      out = out * 16 + d;
    }
    return true;
  }

  bool parse_unicode_escape(std::string& out) {
    std::uint32_t unit = 0;
    if (!parse_hex4(unit)) return false;
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      fail_at("lone leading surrogate in hex escape", at(i_ - 1));
      return false;
    }
    if (unit < 0xD800 || unit > 0xDBFF) {
      text::append_utf8(out, static_cast<char32_t>(unit));
      return true;
    }
    if (at_end()) {
      fail_here("EOF while parsing a string");
      return false;
    }
    if (peek() != '\\') {
      fail_here("unexpected end of hex escape");
      return false;
    }
    ++i_;
    if (at_end()) {
      fail_here("EOF while parsing a string");
      return false;
    }
    if (peek() != 'u') {
      fail_here("unexpected end of hex escape");
      return false;
    }
    ++i_;
    std::uint32_t low = 0;
    if (!parse_hex4(low)) return false;
    if (low < 0xDC00 || low > 0xDFFF) {
      fail_at("lone leading surrogate in hex escape", at(i_ - 1));
      return false;
    }
    const std::uint32_t code = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    text::append_utf8(out, static_cast<char32_t>(code));
    return true;
  }

  // Parses the string starting at the quotation mark under the cursor; leaves the cursor
  // after the closing quotation mark.
  bool parse_string(std::string& out) {
    ++i_;
    while (true) {
      // Plain ASCII is copied as one run; the inner loop stops at the end of the text or at a
      // quotation mark, backslash, control character or non-ASCII byte, which are handled below.
      const std::size_t run = i_;
      while (i_ < s_.size()) {
        const auto c = static_cast<unsigned char>(s_[i_]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++i_;
      }
      out.append(s_.substr(run, i_ - run));
      if (at_end()) {
        fail_here("EOF while parsing a string");
        return false;
      }
      const auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) {
        fail_here("control character (\\u0000-\\u001F) found while parsing a string");
        return false;
      }
      if (c >= 0x80) {
        if (!take_utf8(out)) return false;
        continue;
      }
      ++i_;  // backslash
      if (at_end()) {
        fail_here("EOF while parsing a string");
        return false;
      }
      const char e = peek();
      ++i_;
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u':
          if (!parse_unicode_escape(out)) return false;
          break;
        default:
          // Steps back so the error points at the character after the backslash, not past it.
          --i_;
          fail_here("invalid escape");
          return false;
      }
    }
  }

  // Copies one well-formed UTF-8 sequence; raw bytes that are not UTF-8 are refused.
  bool take_utf8(std::string& out) {
    // Stays 0 for a byte that cannot start a sequence: a continuation byte, 0xC0, 0xC1 or anything
    // above 0xF4.
    std::size_t len = 0;
    const auto lead = static_cast<unsigned char>(peek());
    if (lead >= 0xC2 && lead <= 0xDF)
      len = 2;
    else if (lead >= 0xE0 && lead <= 0xEF)
      len = 3;
    else if (lead >= 0xF0 && lead <= 0xF4)
      len = 4;
    const std::string_view seq = s_.substr(i_, len);
    if (len == 0 || seq.size() != len || !text::is_valid_utf8(seq)) {
      fail_here("invalid unicode code point");
      return false;
    }
    out.append(seq);
    i_ += len;
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::uint32_t line_ = 1;
  // Index of the current line's first byte; at() and eof_position() subtract it to get columns.
  std::size_t line_start_ = 0;
  std::vector<Frame> stack_;
  std::optional<ParseError> error_;
};

}  // namespace

// The pointer leads into this value's own members, so it must not be used after they change or the
// value is gone.
const Value* Value::find(std::string_view key) const {
  for (const Member& m : members) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

bool Value::has_repeated_key() const {
  std::set<std::string_view> seen;
  for (const Member& m : members) {
    if (!seen.insert(m.key).second) return true;
  }
  return false;
}

std::string ParseError::to_string() const {
  return fmt::format("{} at line {} column {}", message, position.line, position.column);
}

Document parse_document(std::string_view text) { return Parser(text).run(); }

Result<Value> parse(std::string_view text) {
  Document doc = parse_document(text);
  if (doc.error) return fail(doc.error->to_string());
  // A plain return would copy the tree, because doc.root is a part of a local and not a local
  // itself.
  return std::move(doc.root);
}

}  // namespace quarvelline::json
