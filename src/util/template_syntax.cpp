/*
 * Splits a path template into literal text and variable names in one pass, and looks names up in
 * the fixed table. scan_template accepts any name between braces, so unknown or empty names come
 * to light only when a caller passes them to is_template_variable.
 */
#include "util/template_syntax.h"

#include <algorithm>

namespace quarvelline {

namespace {

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

bool is_template_variable(std::string_view name) {
  return std::find(kTemplateVariables.begin(), kTemplateVariables.end(), name) != kTemplateVariables.end();
}

tl::expected<std::vector<TemplatePiece>, UnclosedBrace> scan_template(std::string_view templ) {
  // The delimiters are ASCII, so a byte walk finds them; the character index counts the
  // bytes that start a character.
  std::vector<TemplatePiece> pieces;
  std::size_t text_start = 0;
  std::size_t chars = 0;
  std::size_t i = 0;
  while (i < templ.size()) {
    if (templ[i] != '{') {
      if (!is_continuation_byte(templ[i])) ++chars;
      ++i;
      continue;
    }
    // Stops at whichever comes first, so "{a/b}" and "{a{b}" both fail at their first brace.
    const std::size_t close = templ.find_first_of("}{/", i + 1);
    if (close == std::string_view::npos || templ[close] != '}') {
      return tl::unexpected(UnclosedBrace{chars});
    }
    // No empty text pieces: "{a}{b}" gives just two variables.
    if (i > text_start) {
      pieces.push_back({TemplatePiece::Kind::Text, templ.substr(text_start, i - text_start)});
    }
    const std::string_view name = templ.substr(i + 1, close - i - 1);
    pieces.push_back({TemplatePiece::Kind::Variable, name});
    // The 2 stands for the braces, which keeps chars in step with i.
    chars += 2 + static_cast<std::size_t>(
                     std::count_if(name.begin(), name.end(), [](char c) { return !is_continuation_byte(c); }));
    i = close + 1;
    text_start = i;
  }
  if (text_start < templ.size()) {
    pieces.push_back({TemplatePiece::Kind::Text, templ.substr(text_start)});
  }
  return pieces;
}

}  // namespace quarvelline
