/*
 * Loads the application's configuration from disk and brings old pipeline steps up to date.
 * load_with_backup runs load_file on the main path and, if that fails, on the path
 * config_backup_path derives from it. load_file reads and parses the text, then passes each
 * pipeline, including those of the profiles, through migrate_legacy_steps. Nothing here writes to
 * disk, so the migration happens in memory on each load.
 */
#include <string>

#include "config/config.h"
#include "platform/file.h"
#include "util/json_text.h"
#include "util/text.h"

namespace quarvelline {
namespace {

[[nodiscard]] Result<std::string> read_whole_file(const std::filesystem::path& path) {
  auto content = platform::read_file(path);
  if (!content) return fail(platform::error_text(content.error()));
  return std::move(*content);
}

// A file written before the first-run tour existed has no "onboarding_completed": its
// user has used the application already, so the tour counts as done.
bool mentions_onboarding(const json::Value& root) {
  const json::Value* general = root.is_object() ? root.find("general") : nullptr;
  return general && general->is_object() && general->find("onboarding_completed");
}

}  // namespace

// Either legacy form becomes a plain copy plus the pipeline's delete flag: a Move step followed by
// DeleteFromSource ends as one Copy step with auto_delete_after_verify true. A second run changes
// nothing.
PipelineConfig PipelineConfig::migrate_legacy_steps(PipelineConfig pipeline) {
  bool legacy = false;
  std::vector<PipelineStep> steps;
  for (PipelineStep& step : pipeline.steps) {
    if (std::holds_alternative<DeleteFromSource>(step)) {
      legacy = true;
      continue;
    }
    // std::get throws if the step is neither of the two kinds handled here, so a new step type
    // needs its own branch above.
    auto& copy = std::get<CopyToDirectory>(step);
    if (copy.transfer_mode == TransferMode::Move) {
      copy.transfer_mode = TransferMode::Copy;
      legacy = true;
    }
    steps.push_back(std::move(step));
  }
  pipeline.steps = std::move(steps);
  pipeline.auto_delete_after_verify = pipeline.auto_delete_after_verify || legacy;
  return pipeline;
}

std::filesystem::path config_backup_path(const std::filesystem::path& path) {
  // "dir/config.json/" names the same file as "dir/config.json".
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const std::filesystem::path trimmed(text);
  const std::filesystem::path name = trimmed.filename();
  // Without a usable file name there is nothing to add ".bak" to, so "/" gives "/config.json.bak".
  if (name.empty() || name == "." || name == "..") return path / "config.json.bak";
  return trimmed.parent_path() / (text::lossy_utf8(name.native()) + ".bak");
}

Result<AppConfig> AppConfig::load_file(const std::filesystem::path& path) {
  // Only a file that is not there means "first start". Any other failure must not
  // silently replace the user's settings with the defaults.
  auto meta = platform::stat(path);
  if (!meta && meta.error() == std::errc::no_such_file_or_directory) return built_in();
  if (!meta) return fail("Failed to read config: " + platform::error_text(meta.error()));

  auto content = read_whole_file(path);
  if (!content) return fail("Failed to read config: " + content.error());
  if (!text::is_valid_utf8(*content)) return fail("Failed to read config: stream did not contain valid UTF-8");

  auto config = from_text(*content);
  if (!config) return fail("Failed to parse config: " + config.error());
  config->auto_import = PipelineConfig::migrate_legacy_steps(std::move(config->auto_import));
  config->organize = PipelineConfig::migrate_legacy_steps(std::move(config->organize));
  for (Profile& profile : config->profiles) {
    profile.config = PipelineConfig::migrate_legacy_steps(std::move(profile.config));
  }

  // The second parse is needed to see whether the key is present: an explicit false is kept, while
  // an absent key becomes true.
  auto generic = json::parse(*content);
  if (!generic) return fail("Failed to re-parse config: " + generic.error());
  if (!mentions_onboarding(*generic)) config->general.onboarding_completed = true;
  return config;
}

Result<LoadedConfig> AppConfig::load_with_backup(const std::filesystem::path& path) {
  auto primary = load_file(path);
  // A missing main file also ends here, because load_file returns the defaults for it; the backup
  // is not consulted then.
  if (primary) return LoadedConfig{std::move(*primary), false};
  const std::filesystem::path backup_path = config_backup_path(path);
  // Without this check, load_file would turn a missing backup into the defaults and hide the main
  // file's error.
  if (!platform::stat(backup_path)) return fail(primary.error());
  auto backup = load_file(backup_path);
  if (backup) return LoadedConfig{std::move(*backup), true};
  return fail("Failed to load config and backup: primary=" + primary.error() + "; backup=" + backup.error());
}

}  // namespace quarvelline
