#include "registry/record_import.h"

#include <mutex>
#include <optional>
#include <variant>

#include "config/config.h"
#include "pipeline/manifest.h"
#include "util/rfc3339.h"
#include "util/text.h"

namespace quarvelline {

void record_import_in_registry(SharedManifestRegistry& shared, const std::filesystem::path& registry_path,
                               const std::vector<CopyRecord>& records, const PipelineConfig& pipeline,
                               const RegistryWarning& warn) {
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

  const std::string timestamp = rfc3339_utc_now();
  std::optional<std::string> save_error;
  {
    // Held across the save on purpose: two imports finishing together are serialised, so
    // every save writes a registry that includes all earlier records, in order.
    std::unique_lock lock(shared.mutex);
    const auto record = [&](ManifestRegistry& registry) {
      for (const auto& root : roots) registry.record_import(root, timestamp);
      return true;
    };
    if (auto saved = update_saved_registry(shared.registry, registry_path, record, warn); !saved) {
      save_error = saved.error();
    }
  }
  if (save_error && warn) warn("Failed to persist manifest registry: " + *save_error);
}

}  // namespace quarvelline
