/*
 * Supplies the configuration's built-in values, chooses the pipeline a run uses, and turns
 * pipeline records into log text. built_in fills the two base pipelines; import_pipeline and
 * organize_pipeline answer with a selected profile's pipeline or the base one. The debug texts
 * nest: a pipeline's text is assembled from those of its steps, and a copy step's text includes
 * that of its file filter.
 */
#include "config/config.h"

#include <fmt/format.h>

#include "config/internal/debug_escape.h"
#include "config/internal/enum_names.h"

namespace quarvelline {
namespace {

constexpr std::string_view kDefaultTemplate = "{year}/{month}/{day}/{original_filename}.{original_extension}";

// The step's destination_root stays empty. notify_on_start follows `enabled`, so the built-in
// organize pipeline has both off.
PipelineConfig built_in_pipeline(bool enabled) {
  PipelineConfig pipeline;
  CopyToDirectory step;
  step.path_template = kDefaultTemplate;
  pipeline.steps = {step};
  pipeline.enabled = enabled;
  pipeline.notify_on_start = enabled;
  return pipeline;
}

// Returns a reference into `profiles` or to `base`, so the result must not outlive the
// configuration or a change to its profiles. A name that matches no profile falls back to `base`
// without an error, and of two profiles with one name the first wins.
const PipelineConfig& select(const std::vector<Profile>& profiles, const std::optional<std::string>& name,
                             const PipelineConfig& base) {
  if (!name) return base;
  for (const Profile& profile : profiles) {
    if (profile.name == *name) return profile.config;
  }
  return base;
}

const char* flag(bool value) { return value ? "true" : "false"; }

}  // namespace

std::string_view name(AutoImportMode value) { return enum_name(value); }
std::string_view name(ImportMode value) { return enum_name(value); }
std::string_view name(ChecksumAlgorithm value) { return enum_name(value); }
std::string_view name(TimePriority value) { return enum_name(value); }
std::string_view name(CopyPriority value) { return enum_name(value); }
std::string_view name(DuplicateStrategy value) { return enum_name(value); }
std::string_view name(TransferMode value) { return enum_name(value); }

AppConfig AppConfig::built_in() {
  AppConfig config;
  config.auto_import = built_in_pipeline(true);
  config.organize = built_in_pipeline(false);
  config.general.start_on_boot = true;
  return config;
}

const PipelineConfig& AppConfig::import_pipeline() const { return select(profiles, auto_import_profile, auto_import); }

const PipelineConfig& AppConfig::organize_pipeline() const { return select(profiles, organize_profile, organize); }

std::string debug_text(const FileFilter& f) {
  // Doubled braces print as single ones in fmt.
  return fmt::format("FileFilter {{ jpeg: {}, raw: {}, sidecar: {}, video: {} }}", flag(f.jpeg), flag(f.raw),
                     flag(f.sidecar), flag(f.video));
}

std::string debug_text(const PipelineStep& step) {
  if (std::holds_alternative<DeleteFromSource>(step)) return "DeleteFromSource";
  // std::get cannot meet the wrong alternative here, as the variant's other one has returned
  // above.
  const auto& c = std::get<CopyToDirectory>(step);
  return fmt::format(
      "CopyToDirectory {{ destination_root: {}, path_template: {}, file_filter: {}, copy_priority: {}, "
      "duplicate_strategy: {}, transfer_mode: {}, enabled: {} }}",
      internal::debug_quoted(c.destination_root), internal::debug_quoted(c.path_template), debug_text(c.file_filter),
      name(c.copy_priority), name(c.duplicate_strategy), name(c.transfer_mode), flag(c.enabled));
}

std::string debug_text(const PipelineConfig& p) {
  std::string steps;
  for (const PipelineStep& step : p.steps) {
    // Works as a separator test because a step's text is never empty.
    if (!steps.empty()) steps += ", ";
    steps += debug_text(step);
  }
  return fmt::format(
      "PipelineConfig {{ steps: [{}], enabled: {}, time_priority: {}, auto_delete_after_verify: {}, "
      "notify_on_start: {}, notify_on_complete: {}, notify_on_error: {} }}",
      steps, flag(p.enabled), name(p.time_priority), flag(p.auto_delete_after_verify), flag(p.notify_on_start),
      flag(p.notify_on_complete), flag(p.notify_on_error));
}

}  // namespace quarvelline
