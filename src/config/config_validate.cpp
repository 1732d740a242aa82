/*
 * Checks a configuration before it is stored and returns the first problem as text.
 * AppConfig::validate() goes through the two built-in pipelines, the log size and the profiles in
 * that order; each pipeline checks its copy steps and hands their templates to
 * validate_path_template(). Nothing is changed on the way.
 */
#include <fmt/format.h>

#include "config/config.h"
#include "util/template_syntax.h"
#include "util/text.h"

namespace quarvelline {
namespace {

bool blank(std::string_view text) {
  if (text::is_valid_utf8(text)) return text::is_blank(text);
  return text::is_blank(text::lossy_utf8(text));
}

}  // namespace

Status validate_path_template(std::string_view path_template) {
  if (path_template.empty()) return fail("Path template cannot be empty");
  auto pieces = scan_template(path_template);
  if (!pieces) return fail(fmt::format("Unclosed '{{' at position {}", pieces.error().position));
  std::string unknown;
  // An empty name adds nothing to the list, so the text alone cannot tell whether an unknown
  // variable was found.
  bool any_unknown = false;
  for (const TemplatePiece& piece : *pieces) {
    if (piece.kind != TemplatePiece::Kind::Variable || is_template_variable(piece.text)) continue;
    if (any_unknown) unknown += ", ";
    unknown += piece.text;
    any_unknown = true;
  }
  if (any_unknown) return fail("Unknown template variables: " + unknown);
  return {};
}

Status PipelineConfig::validate(std::string_view label) const {
  std::size_t moves = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto* copy = std::get_if<CopyToDirectory>(&steps[i]);
    if (!copy) continue;
    const std::size_t n = i + 1;
    // The template is checked even in a disabled step, while the destination counts only when
    // pipeline and step are both enabled.
    if (auto t = validate_path_template(copy->path_template); !t) {
      return fail(fmt::format("{} step {}: {}", label, n, t.error()));
    }
    if (enabled && copy->enabled && blank(copy->destination_root)) {
      return fail(fmt::format("{} destination {}: pick a destination folder before saving", label, n));
    }
    if (enabled && copy->enabled) {
      if (auto problem = destination_root_problem(copy->destination_root)) {
        return fail(fmt::format("{} destination {}: {}", label, n, *problem));
      }
    }
    // Disabled steps count too, so one enabled and one disabled Move are refused with "found 2".
    if (copy->transfer_mode == TransferMode::Move) ++moves;
  }
  if (moves > 1) return fail(fmt::format("{}: only one Move step is allowed per pipeline (found {})", label, moves));
  return {};
}

Status AppConfig::validate() const {
  if (auto r = auto_import.validate("Auto-import"); !r) return r;
  if (auto r = organize.validate("Organize"); !r) return r;
  if (general.log_max_size_mb == 0) return fail("log_max_size_mb must be at least 1");
  for (std::size_t i = 0; i < profiles.size(); ++i) {
    const Profile& profile = profiles[i];
    if (blank(profile.name)) return fail(fmt::format("Profile {} has an empty name", i + 1));
    // Only earlier entries are searched, so for the names A, B, A the third profile is reported.
    // The comparison is exact: "A" and "a" differ.
    const bool repeated = std::any_of(profiles.begin(), profiles.begin() + static_cast<std::ptrdiff_t>(i),
                                      [&](const Profile& earlier) { return earlier.name == profile.name; });
    if (repeated) return fail(fmt::format("Duplicate profile name: '{}'", profile.name));
    if (auto r = profile.config.validate(fmt::format("Profile '{}'", profile.name)); !r) return r;
  }
  return {};
}

}  // namespace quarvelline
