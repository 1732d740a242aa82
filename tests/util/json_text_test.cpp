/*
 * Pins down the JSON reader: parse gives a tree or an error string that includes the position,
 * while parse_document gives a tree together with an optional error, so a cut text can still be
 * looked into. The first tests fix what a good text yields, the next the exact error texts and the
 * nesting limit, and the last what remains of broken input. The tests share no state.
 */
#include "util/json_text.h"

#include <random>
#include <string>

#include <gtest/gtest.h>

namespace quarvelline::json {
namespace {

TEST(JsonText, KeepsMembersInOrderWithRepeatedKeysAndPositions) {
  auto v = parse("{\"b\": 1,\n \"a\": [true, null],\n \"b\": \"x\"}");
  ASSERT_TRUE(v) << v.error();
  ASSERT_EQ(v->members.size(), 3u);
  EXPECT_EQ(v->members[0].key, "b");
  EXPECT_EQ(v->members[1].key, "a");
  EXPECT_EQ(v->members[2].key, "b");
  EXPECT_TRUE(v->has_repeated_key());
  // With a repeated key, find gives the first member, here 1; the later "x" is reached through
  // members.
  EXPECT_EQ(v->find("b")->uint, 1u);
  EXPECT_EQ(v->members[2].value.string, "x");
  EXPECT_EQ(v->members[2].key_end, (Position{3, 4}));
  EXPECT_EQ(v->members[2].value.begin, (Position{3, 7}));
  EXPECT_EQ(v->members[2].value.end, (Position{3, 9}));
  EXPECT_EQ(v->members[1].value.end, (Position{2, 18}));
  EXPECT_EQ(v->end, (Position{3, 10}));
}

TEST(JsonText, DistinguishesNumberKinds) {
  struct Case {
    const char* text;
    Kind kind;
  };
  // The kind depends on how a number is written as well as on its size: 30.0 is a Double though it
  // is whole, and -0 is an Int. 18446744073709551615 is 2^64 - 1, the largest 64-bit unsigned
  // value, and one more becomes a Double. An exponent too small for a double is accepted, and so
  // is -0.00e999, whose digits are all zero.
  const Case cases[] = {
      {"0", Kind::UInt},
      {"18446744073709551615", Kind::UInt},
      {"-1", Kind::Int},
      {"-9223372036854775808", Kind::Int},
      {"-0", Kind::Int},
      {"18446744073709551616", Kind::Double},
      {"1.5", Kind::Double},
      {"1e3", Kind::Double},
      {"30.0", Kind::Double},
      {"1e-400", Kind::Double},
      {"0.0001e-330", Kind::Double},
      {"-0.00e999", Kind::Double},
  };
  for (const Case& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error();
    EXPECT_EQ(v->kind, c.kind) << c.text;
  }
  EXPECT_EQ(parse("18446744073709551615")->uint, 18446744073709551615u);
  EXPECT_EQ(parse("-9223372036854775808")->sint, INT64_MIN);
  EXPECT_EQ(parse("1.5")->real, 1.5);
  // The text means 1e-334, below the smallest positive double (about 4.9e-324), so it becomes zero
  // instead of an error.
  EXPECT_EQ(parse("0.0001e-330")->real, 0.0);
}

TEST(JsonText, DecodesEscapes) {
  // The raw string passes the backslashes to the parser unchanged. The escapes d83d and de00 form
  // a surrogate pair for one character: 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600, four bytes in
  // UTF-8.
  auto v = parse(R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->string, "a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80");
}

TEST(JsonText, SyntaxErrorsGiveTheirMessageAndPosition) {
  struct Case {
    std::string text;
    std::string message;
  };
  // At the end of input the position is that of the last character read, and a newline moves it to
  // column 0 of the next line; otherwise it is the character that made the text invalid. What was
  // due decides the message: "[1, 2" ends inside a list, but "[1," ends where a value must follow.
  // Range errors weigh digits and exponent together: 0.000001e315 is 1e309, above the largest
  // double (about 1.8e308).
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n", "EOF while parsing a value at line 2 column 0"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"[1, 2", "EOF while parsing a list at line 1 column 5"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"{\"a\": 1", "EOF while parsing an object at line 1 column 7"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\": 1 \"b\": 2}", "expected `,` or `}` at line 1 column 9"},
      {"trux", "expected ident at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"[x]", "expected value at line 1 column 2"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"-a", "invalid number at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e999", "number out of range at line 1 column 5"},
      {"0.5e400", "number out of range at line 1 column 7"},
      {"-0.9e309", "number out of range at line 1 column 8"},
      {"0.000001e315", "number out of range at line 1 column 12"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 2"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"{1: 2}", "key must be a string at line 1 column 2"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\": 1,\n}", "trailing comma at line 2 column 1"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"1 x", "trailing characters at line 1 column 3"},
  };
  for (const Case& c : cases) {
    auto v = parse(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error(), c.message) << c.text;
  }
}

TEST(JsonText, DepthLimitIs127Levels) {
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse(ok));
  std::string deep = std::string(128, '[') + std::string(128, ']');
  auto v = parse(deep);
  ASSERT_FALSE(v);
  // Column 128 is the first bracket beyond the limit, so the error comes on opening a level,
  // before its content is read.
  EXPECT_EQ(v.error(), "recursion limit exceeded at line 1 column 128");
  // A very deep text stops at the limit instead of exhausting the stack.
  EXPECT_FALSE(parse(std::string(1'000'000, '{')));
}

TEST(JsonText, PartialTreeMarksOpenContainers) {
  Document doc = parse_document("{\"a\": [1, {\"b\": 2}, 3,");
  ASSERT_TRUE(doc.error);
  // The message has no position in it here, unlike the error string of parse.
  EXPECT_EQ(doc.error->message, "EOF while parsing a value");
  EXPECT_FALSE(doc.root.complete);
  ASSERT_EQ(doc.root.members.size(), 1u);
  const Value& a = doc.root.members[0].value;
  EXPECT_FALSE(a.complete);
  ASSERT_EQ(a.items.size(), 3u);
  // The inner object was closed before the text broke off, so it counts as complete inside two
  // containers that do not.
  EXPECT_TRUE(a.items[1].complete);

  Document trailing = parse_document("{} x");
  ASSERT_TRUE(trailing.error);
  // The flag describes the tree, not the whole text: the object was closed, and the error concerns
  // what follows it.
  EXPECT_TRUE(trailing.root.complete);
}

// Truncated and mutated texts must give a value or an error, never a crash (run under the
// sanitizers).
TEST(JsonText, TruncatedAndMutatedTextsNeverCrash) {
  const std::string seed =
      "{\"a\": [1, -2.5e3, true, false, null, \"x\\u00e9\\ud83d\\ude00\\n\"],\n"
      " \"b\": {\"c\": {}, \"d\": []}, \"e\": 18446744073709551615}";
  for (std::size_t n = 0; n <= seed.size(); ++n) (void)parse_document(seed.substr(0, n));
  // A fixed seed makes the same texts on each run, so a failure can be repeated.
  std::mt19937 rng(12345);
  // Structural characters, parts of escapes, numbers and literals, white space, a control
  // character, and bytes that are invalid UTF-8 when they stand alone.
  const std::string alphabet = "{}[]\":,\\u0123456789eE.-+tfnl \n\t\x01\xC3\xA9\xFF";
  for (int round = 0; round < 20000; ++round) {
    std::string text = seed;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < edits; ++k) {
      const std::size_t pos = rng() % text.size();
      const char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0: text[pos] = c; break;
        case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(pos), c); break;
        default: text.erase(pos, 1 + rng() % 3); break;
      }
      // The next edit takes a remainder by text.size(), which must not be zero.
      if (text.empty()) text = "[";
    }
    Document doc = parse_document(text);
    // An edit can leave the text valid, so either outcome passes, but success requires a closed
    // root.
    if (!doc.error) {
      EXPECT_TRUE(doc.root.complete);
    }
  }
}

}  // namespace
}  // namespace quarvelline::json
