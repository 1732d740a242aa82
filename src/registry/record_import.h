// Recording a finished run in the shared manifest registry: every enabled destination root
// that received files gets one import, and the registry is saved. Called by the import task
// on its own thread after each run; safe to call from several imports at once.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "pipeline/copy_record.h"
#include "registry/manifest_registry.h"

namespace quarvelline {

struct PipelineConfig;

// Roots are the trimmed, non-blank roots of the enabled copy steps that received at least
// one record; all get the same time stamp. Does nothing without records or such roots.
// The registry is re-read from disk under its file lock first, so an update saved
// meanwhile by another process is kept. A failed save reaches `warn` as "Failed to persist
// manifest registry: {error}".
void record_import_in_registry(SharedManifestRegistry& shared, const std::filesystem::path& registry_path,
                               const std::vector<CopyRecord>& records, const PipelineConfig& pipeline,
                               const RegistryWarning& warn);

}  // namespace quarvelline
