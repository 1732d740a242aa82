// A small strict JSON text parser for the records this system stores. It keeps what
// general-purpose parsers throw away: object members in document order with repeated keys,
// the exact kind of every number, and where each value begins and ends, so record readers
// can report "duplicate field" and positions. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace quarvelline::json {

// The line (from 1) and column of a byte: the number of bytes from the start of its line
// through that byte. A position at the end of the text is that of its last byte (column 0
// on an empty line).
struct Position {
  std::uint32_t line = 1;
  std::uint32_t column = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

enum class Kind {
  Null,
  Bool,
  UInt,    // an integer without fraction or exponent, 0 to 2^64-1
  Int,     // a negative integer (or -0) that fits in 64 bits
  Double,  // a number with fraction or exponent, or an integer too large for the above
  String,
  Array,
  Object,
};

struct Member;

struct Value {
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t uint = 0;
  std::int64_t sint = 0;
  double real = 0;
  std::string string;           // String: the decoded text (valid UTF-8)
  std::vector<Value> items;     // Array
  std::vector<Member> members;  // Object: document order, repeated keys kept
  Position begin;               // first byte of the value
  Position end;                 // last byte of the value
  // False only in the partial tree of a failed parse: a container that was still open
  // when the error was met, or a root value that never began.
  bool complete = true;

  bool is_object() const { return kind == Kind::Object; }
  bool is_array() const { return kind == Kind::Array; }
  // The first member named `key`, or null.
  const Value* find(std::string_view key) const;
  // True when some key of this object occurs twice (not looking into nested values).
  bool has_repeated_key() const;
};

struct Member {
  std::string key;
  Position key_end;  // the key's closing quotation mark
  Value value;
};

struct ParseError {
  std::string message;  // "trailing comma", "recursion limit exceeded", ...
  Position position;
  // "{message} at line {line} column {column}"
  std::string to_string() const;
};

// The result of parsing a whole text. On error `root` holds everything read before the
// error, with the containers still open marked incomplete, so a reader that walks the tree
// in document order meets record errors before the syntax error just as a streaming reader
// would.
struct Document {
  Value root;
  std::optional<ParseError> error;
};

// Arrays and objects may nest this deep; one more level is "recursion limit exceeded".
inline constexpr int kMaxDepth = 127;

// Parses exactly one JSON value; only space, tab, line feed and carriage return may
// surround it. A byte-order mark is not white space.
Document parse_document(std::string_view text);

// parse_document, with the error as its to_string() text.
[[nodiscard]] Result<Value> parse(std::string_view text);

}  // namespace quarvelline::json
