/*
 * Checks how a template is cut into text and variable pieces, and where an unclosed brace is
 * reported, counted in characters from 0.
 */
#include "util/template_syntax.h"

#include <gtest/gtest.h>

namespace quarvelline {
namespace {

TEST(TemplateSyntax, ScansPiecesAndPositionsInCharacters) {
  using Kind = TemplatePiece::Kind;
  // A closing brace outside a variable is plain text, and empty braces give a variable with an
  // empty name.
  const auto pieces = scan_template("a}{year}/{}{x\\y}");
  ASSERT_TRUE(pieces.has_value());
  EXPECT_EQ(*pieces, (std::vector<TemplatePiece>{{Kind::Text, "a}"},
                                                 {Kind::Variable, "year"},
                                                 {Kind::Text, "/"},
                                                 {Kind::Variable, ""},
                                                 {Kind::Variable, "x\\y"}}));
  EXPECT_EQ(scan_template("").value(), std::vector<TemplatePiece>{});
  EXPECT_EQ(scan_template("{year}/{month").error(), UnclosedBrace{7});
  // A second opening brace before the first is closed is an error at the first one.
  EXPECT_EQ(scan_template("{year/{month}").error(), UnclosedBrace{0});
  // The two-byte character counts once, so the brace is at 2, not at byte 3.
  EXPECT_EQ(scan_template("\xC3\xA9/{x").error(), UnclosedBrace{2});
  EXPECT_EQ(scan_template("{\xC3\xA9}{").error(), UnclosedBrace{3});

  EXPECT_TRUE(is_template_variable("camera_model_short"));
  EXPECT_FALSE(is_template_variable("Year"));
  EXPECT_FALSE(is_template_variable(""));
}

}  // namespace
}  // namespace quarvelline
