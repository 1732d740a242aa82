// The syntax of path templates, shared by rendering and by configuration validation: the 24
// variable names and the brace scan. "{name}" stands for a variable; a "}" outside braces is
// ordinary text and there is no escape for "{". Pure functions; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace quarvelline {

// The variables a template may name, compared case-sensitively.
inline constexpr std::array<std::string_view, 24> kTemplateVariables = {
    // Taken from the capture date and time.
    "day",
    "year",
    "year_short",
    "month",
    "month_name",
    "month_name_short",
    "week",
    "day_of_week",
    "day_of_week_short",
    "hour",
    "minute",
    "second",
    "date",
    "time",
    "datetime",
    // Taken from the camera and the file.
    "camera_make",
    "camera_model",
    "camera_serial",
    "lens_model",
    "artist",
    "copyright",
    "original_filename",
    "original_extension",
    "camera_model_short",
};

// The first 15 variables render from the capture date and time.
inline constexpr std::size_t kDateVariableCount = 15;

bool is_template_variable(std::string_view name);

// One piece of a scanned template: literal text, or the name between a pair of braces
// (possibly empty, possibly not a known variable). Views point into the scanned text.
struct TemplatePiece {
  enum class Kind { Text, Variable };
  Kind kind = Kind::Text;
  std::string_view text;
  friend bool operator==(const TemplatePiece&, const TemplatePiece&) = default;
};

// A "{" that is not closed before a "/", another "{" or the end of the template.
// `position` is its index in characters (code points) from 0, not its byte offset.
struct UnclosedBrace {
  std::size_t position = 0;
  friend bool operator==(const UnclosedBrace&, const UnclosedBrace&) = default;
};

// Splits `templ` into pieces in order, failing at the first unclosed "{". An empty template
// gives no pieces; deciding whether that is an error is left to the caller.
[[nodiscard]] tl::expected<std::vector<TemplatePiece>, UnclosedBrace> scan_template(std::string_view templ);

}  // namespace quarvelline
