// Recording a finished run in the shared manifest registry: every enabled destination root
// that received files gets one import, and the registry is saved. Called by the import task
// on its own thread after each run; safe to call from several imports at once.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "pipeline/copy_record.h"
#include "pipeline/run_pipeline.h"
#include "registry/manifest_registry.h"

namespace quarvelline {

struct PipelineConfig;

// Roots are the trimmed, non-blank roots of the enabled copy steps that received at least
// one record; all get the same time stamp. Does nothing without records or such roots.
// The registry is re-read from disk under its file lock first, so an update saved
// meanwhile by another process is kept. A failed save reaches `warn` as "Failed to persist
// manifest registry: {error}".
// Each root also keeps the volume `volumes` gives for it (the run's destination_volumes), so
// the next import can tell when the root is no longer on that drive.
void record_import_in_registry(SharedManifestRegistry& shared, const std::filesystem::path& registry_path,
                               const std::vector<CopyRecord>& records, const PipelineConfig& pipeline,
                               const RegistryWarning& warn, const std::vector<DestinationVolume>& volumes = {});

// The volumes the registry keeps for the enabled destination roots of `pipeline`, for the
// run's known_volumes.
std::vector<DestinationVolume> known_destination_volumes(const ManifestRegistry& registry,
                                                         const PipelineConfig& pipeline);

}  // namespace quarvelline
