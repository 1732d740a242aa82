/*
 * Links an import run to the saved registry in both directions. After a run, the enabled copy
 * destinations that received files are worked out first; then, with the shared mutex held,
 * update_saved_registry records one import for each. The other function looks up the volumes kept
 * for a pipeline's destinations and changes nothing. Both trim the configured root before using
 * it, so blanks around it do not make it another destination.
 */
#include "registry/record_import.h"

#include <mutex>
#include <optional>
#include <variant>

#include "config/config.h"
#include "pipeline/manifest.h"
#include "util/path_key.h"
#include "util/rfc3339.h"
#include "util/text.h"

namespace quarvelline {

void record_import_in_registry(SharedManifestRegistry& shared, const std::filesystem::path& registry_path,
                               const std::vector<CopyRecord>& records, const PipelineConfig& pipeline,
                               const RegistryWarning& warn, const std::vector<DestinationVolume>& volumes) {
  if (records.empty()) return;
  std::vector<std::filesystem::path> candidates;
  for (const auto& step : pipeline.steps) {
    const auto* copy = std::get_if<CopyToDirectory>(&step);
    if (copy == nullptr || !copy->enabled) continue;
    const std::string_view root = text::trim(copy->destination_root);
    if (root.empty()) continue;
    candidates.emplace_back(root);
  }
  const auto roots = roots_that_received_files(records, candidates);
  if (roots.empty()) return;

  // When no volume is known for the root, record_import gets nullopt and keeps the one it had.
  const auto volume_of = [&](const std::filesystem::path& root) -> std::optional<platform::VolumeIdentity> {
    for (const auto& known : volumes) {
      if (paths_equal(known.root, root)) return known.volume;
    }
    return std::nullopt;
  };
  const std::string timestamp = rfc3339_utc_now();
  // Carries the failure out of the locked scope, so this warning is given with the mutex free.
  // Warnings that loading gives come while it is still held.
  std::optional<std::string> save_error;
  {
    // Held across the save on purpose: two imports finishing together are serialised, so
    // every save writes a registry that includes all earlier records, in order.
    std::unique_lock lock(shared.mutex);
    const auto record = [&](ManifestRegistry& registry) {
      for (const auto& root : roots) registry.record_import(root, timestamp, volume_of(root));
      return true;
    };
    if (auto saved = update_saved_registry(shared.registry, registry_path, record, warn); !saved) {
      save_error = saved.error();
    }
  }
  if (save_error && warn) warn("Failed to persist manifest registry: " + *save_error);
}

std::vector<DestinationVolume> known_destination_volumes(const ManifestRegistry& registry,
                                                         const PipelineConfig& pipeline) {
  std::vector<DestinationVolume> known;
  for (const auto& step : pipeline.steps) {
    const auto* copy = std::get_if<CopyToDirectory>(&step);
    if (copy == nullptr || !copy->enabled || text::is_blank(copy->destination_root)) continue;
    const std::string key = registry_key(std::filesystem::path(std::string(text::trim(copy->destination_root))));
    for (const auto& entry : registry.entries) {
      if (!entry.volume || registry_key(entry.destination_root) != key) continue;
      // The root goes back as the pipeline spells it, untrimmed; only the key comparison uses the
      // trimmed text.
      known.push_back(DestinationVolume{copy->destination_root, *entry.volume});
      break;
    }
  }
  return known;
}

}  // namespace quarvelline
