#include "metadata/templates/path_template.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "util/template_syntax.h"
#include "util/text.h"

namespace quarvelline {

namespace {

using namespace std::chrono;

constexpr std::string_view kUnknown = "unknown";
constexpr std::size_t kMaxSegmentBytes = 200;

constexpr std::array<std::string_view, 12> kMonthNames = {"January",   "February", "March",    "April",
                                                          "May",       "June",     "July",     "August",
                                                          "September", "October",  "November", "December"};
constexpr std::array<std::string_view, 7> kDayNames = {  // indexed by weekday::c_encoding()
    "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// The ISO 8601 week number: the week holding the Thursday of this date's Monday-based week.
// It is not paired with the ISO week-based year (2024-12-30 is week 01 of 2024's "year").
unsigned iso_week(local_days day) {
  const unsigned monday_based = weekday{day}.iso_encoding();  // Monday 1 .. Sunday 7
  const local_days thursday = day - days{monday_based - 1} + days{3};
  const year_month_day thursday_date{thursday};
  const local_days new_year{thursday_date.year() / January / 1};
  return static_cast<unsigned>((thursday - new_year).count()) / 7 + 1;
}

std::optional<std::string> date_variable(std::string_view name, LocalDateTime value) {
  const local_days day = floor<days>(value);
  const year_month_day date{day};
  const hh_mm_ss<seconds> time{floor<seconds>(value - day)};
  const int y = static_cast<int>(date.year());
  const unsigned m = static_cast<unsigned>(date.month());
  const unsigned d = static_cast<unsigned>(date.day());
  const long h = time.hours().count();
  const long mi = time.minutes().count();
  const long s = time.seconds().count();
  const std::string_view month_name = kMonthNames[m - 1];
  const std::string_view day_name = kDayNames[weekday{day}.c_encoding()];

  if (name == "day") return fmt::format("{:02}", d);
  if (name == "year") return fmt::format("{:04}", y);
  if (name == "year_short") return fmt::format("{:02}", ((y % 100) + 100) % 100);
  if (name == "month") return fmt::format("{:02}", m);
  if (name == "month_name") return std::string(month_name);
  if (name == "month_name_short") return std::string(month_name.substr(0, 3));
  if (name == "week") return fmt::format("{:02}", iso_week(day));
  if (name == "day_of_week") return std::string(day_name);
  if (name == "day_of_week_short") return std::string(day_name.substr(0, 3));
  if (name == "hour") return fmt::format("{:02}", h);
  if (name == "minute") return fmt::format("{:02}", mi);
  if (name == "second") return fmt::format("{:02}", s);
  if (name == "date") return fmt::format("{:04}-{:02}-{:02}", y, m, d);
  if (name == "time") return fmt::format("{:02}-{:02}-{:02}", h, mi, s);
  if (name == "datetime") return fmt::format("{:04}-{:02}-{:02}_{:02}-{:02}-{:02}", y, m, d, h, mi, s);
  return std::nullopt;
}

bool is_date_variable(std::string_view name) {
  const auto end = kTemplateVariables.begin() + kDateVariableCount;
  return std::find(kTemplateVariables.begin(), end, name) != end;
}

const std::optional<std::string>* text_field(std::string_view name, const MediaMetadata& metadata) {
  if (name == "camera_make") return &metadata.camera_make;
  if (name == "camera_model") return &metadata.camera_model;
  if (name == "camera_serial") return &metadata.camera_serial;
  if (name == "lens_model") return &metadata.lens_model;
  if (name == "artist") return &metadata.artist;
  if (name == "copyright") return &metadata.copyright;
  return nullptr;
}

std::string variable_value(std::string_view name, const MediaMetadata& metadata) {
  if (!is_template_variable(name)) return std::string(kUnknown);
  if (is_date_variable(name)) {
    if (!metadata.date_time) return std::string(kUnknown);
    return *date_variable(name, *metadata.date_time);
  }
  if (const auto* field = text_field(name, metadata)) return field->value_or(std::string(kUnknown));
  if (name == "original_filename") return metadata.original_filename;
  if (name == "original_extension") return metadata.original_extension;
  return camera_model_short(metadata);
}

bool is_drive(std::string_view piece) {
  if (piece.size() != 2 || piece[1] != ':') return false;
  const char c = piece[0];
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool is_reserved_device_name(std::string_view segment) {
  const std::string upper = text::to_upper(segment);
  const std::string_view base = std::string_view(upper).substr(0, upper.find('.'));
  if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL") return true;
  if (base.size() != 4) return false;
  const std::string_view prefix = base.substr(0, 3);
  return (prefix == "COM" || prefix == "LPT") && base[3] >= '1' && base[3] <= '9';
}

constexpr char32_t kReplacementCharacter = 0xFFFD;

// Characters no segment keeps: the controls (C0, delete and C1), the bidirectional
// overrides and isolates, which would show a name in another order than it is, and the
// seven characters Windows forbids in a name.
bool is_removed(char32_t c) {
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  if ((c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069)) return true;
  return c == '"' || c == '*' || c == ':' || c == '<' || c == '>' || c == '?' || c == '|';
}

// Gives `text` with each byte that is not part of valid UTF-8 written as "%" and two
// upper-case hexadecimal digits, and then "%" itself as "%25": valid text from which the
// name's bytes can be told again, so two names that differ only in such bytes still differ
// ("a\xE9%E9" and "a%E9\xE9" would both have given "a%E9%E9"). Valid text is given
// unchanged, "%" included, as the names already copied have it.
std::string escape_invalid_utf8(std::string_view text) {
  if (text::is_valid_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t c = text::next_code_point(text, pos);
    const std::string_view bytes = text.substr(start, pos - start);
    const bool invalid = c == kReplacementCharacter && bytes != "\xEF\xBF\xBD";
    if (!invalid && c != '%') {
      out.append(bytes);
      continue;
    }
    for (const char byte : bytes) out += fmt::format("%{:02X}", static_cast<unsigned char>(byte));
  }
  return out;
}

// The first steps applied to each piece of the rendered text, in order: trimmed, free of
// forbidden characters, of trailing dots and of repeated dots. Gives "" for a piece that is
// dropped. Bytes that are not valid UTF-8 (a source name's own) are escaped first.
std::string clean_segment(std::string_view raw_piece) {
  const std::string piece = escape_invalid_utf8(raw_piece);
  const std::string_view trimmed = text::trim(piece);
  if (trimmed.empty() || trimmed == "." || trimmed == "..") return "";
  if (is_drive(trimmed)) return "";
  const std::string sanitized = sanitize_file_name(trimmed);
  std::string_view segment = text::trim(sanitized);
  while (!segment.empty() && segment.back() == '.') segment.remove_suffix(1);
  std::string collapsed;
  collapsed.reserve(segment.size());
  for (char c : segment) {
    if (c == '.' && !collapsed.empty() && collapsed.back() == '.') continue;
    collapsed.push_back(c);
  }
  return collapsed;
}

// The extension of a file name: after its last dot, unless that dot starts the name.
std::string_view extension_of(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

// The last steps: the cut to kMaxSegmentBytes, then the reserved-name prefix. A file name
// is cut in its stem, so it keeps its extension.
std::string finish_segment(std::string_view segment, bool is_file_name) {
  constexpr std::size_t kMaxKeptExtensionBytes = 32;
  std::string out;
  const std::string_view extension = is_file_name ? extension_of(segment) : std::string_view{};
  if (segment.size() <= kMaxSegmentBytes) {
    out = segment;
  } else if (!extension.empty() && extension.size() <= kMaxKeptExtensionBytes) {
    const std::string_view stem = segment.substr(0, segment.size() - extension.size() - 1);
    out = std::string(text::truncate_utf8(stem, kMaxSegmentBytes - extension.size() - 1));
    out += '.';
    out += extension;
  } else {
    out = std::string(text::truncate_utf8(segment, kMaxSegmentBytes));
  }
  if (is_reserved_device_name(out)) out.insert(0, "_");
  return out;
}

// Splits at "/" and "\" and keeps the cleaned, non-empty segments.
std::vector<std::string> clean_segments(std::string_view rendered) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = rendered.find_first_of("/\\", start);
    const std::string_view piece = rendered.substr(start, end == std::string_view::npos ? end : end - start);
    std::string segment = clean_segment(piece);
    if (!segment.empty()) segments.push_back(std::move(segment));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return segments;
}

// A file name keeps the source's extension: when the template dropped it or put another
// one, it is appended, so a shot's RAW and JPEG never render to one name.
void keep_source_extension(std::string& name, std::string_view source_extension) {
  const std::string extension = clean_segment(sanitize_file_name(source_extension));
  if (extension.empty() || extension.find('.') != std::string::npos) return;
  if (text::to_upper(extension_of(name)) == text::to_upper(extension)) return;
  name += '.';
  name += extension;
}

std::string source_file_name(const MediaMetadata& metadata) {
  if (metadata.original_extension.empty()) return metadata.original_filename;
  return metadata.original_filename + "." + metadata.original_extension;
}

// Removes the shortest beginning of `model`, in whole characters, whose lower-cased form
// starts with the lower-cased `prefix`; gives the trimmed rest, or "" when nothing matched.
std::string strip_prefix_ignoring_case(std::string_view model, std::string_view prefix) {
  const std::string lower_prefix = text::to_lower(prefix);
  if (!text::to_lower(model).starts_with(lower_prefix)) return "";
  std::size_t pos = 0;
  while (pos < model.size()) {
    text::next_code_point(model, pos);
    if (text::to_lower(model.substr(0, pos)).starts_with(lower_prefix)) break;
  }
  return std::string(text::trim(model.substr(pos)));
}

}  // namespace

std::string sanitize_file_name(std::string_view segment) {
  // Characters are removed from valid text only: taken out of invalid bytes, one could
  // join its neighbours into the very character it is removed for.
  const std::string valid = escape_invalid_utf8(segment);
  std::string out;
  out.reserve(valid.size());
  std::size_t pos = 0;
  while (pos < valid.size()) {
    const std::size_t start = pos;
    if (is_removed(text::next_code_point(valid, pos))) continue;
    out.append(valid, start, pos - start);
  }
  return out;
}

std::string camera_model_short(const MediaMetadata& metadata) {
  if (!metadata.camera_model || metadata.camera_model->empty()) return std::string(kUnknown);
  const std::string model = text::lossy_utf8(*metadata.camera_model);
  if (!metadata.camera_make) return model;
  const std::string make_text = text::lossy_utf8(*metadata.camera_make);
  const std::string_view make = text::trim(make_text);
  if (make.empty()) return model;

  if (std::string rest = strip_prefix_ignoring_case(model, make); !rest.empty()) return rest;
  std::size_t word_end = 0;
  for (std::size_t pos = 0; pos < make.size(); word_end = pos) {
    if (text::is_white_space(text::next_code_point(make, pos))) break;
  }
  if (std::string rest = strip_prefix_ignoring_case(model, make.substr(0, word_end)); !rest.empty()) return rest;
  return model;
}

Result<std::filesystem::path> render_template(std::string_view templ, const MediaMetadata& metadata) {
  if (templ.empty()) return fail("Template is empty");
  const auto pieces = scan_template(templ);
  if (!pieces) return fail("Unclosed '{' in template");

  std::string rendered;
  for (const TemplatePiece& piece : *pieces) {
    if (piece.kind == TemplatePiece::Kind::Text) {
      rendered += piece.text;
      continue;
    }
    rendered += variable_value(piece.text, metadata);
  }

  std::vector<std::string> segments = clean_segments(rendered);
  if (segments.empty()) {
    // Nothing survived: fall back to the source's own name so the target is never the root.
    segments = clean_segments(source_file_name(metadata));
    if (segments.empty()) segments.emplace_back(kUnknown);
  }
  keep_source_extension(segments.back(), metadata.original_extension);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    segments[i] = finish_segment(segments[i], i + 1 == segments.size());
  }
  std::string joined;
  for (const std::string& segment : segments) {
    if (!joined.empty()) joined += '/';
    joined += segment;
  }
  return std::filesystem::path(joined);
}

}  // namespace quarvelline
