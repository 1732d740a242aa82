// The commands that look at a source without importing it: "scan_device" (a detected
// drive's shot groups), "count_shots" (their number), "scan_directory" (any folder, organize grouping) and
// "preview_pipeline" (what a pipeline would do with a path on a detected drive). They run
// on worker threads; the slow work runs as a separate job that owns copies of its inputs,
// and the device map's lock is held only for the lookup.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "scan/shot_group.h"
#include "util/result.h"

namespace quarvelline {

class DeviceState;
struct PipelineConfig;

namespace commands {

// Refuses a mount point that is not in the device map (compared by path components), then
// scans the text as sent. Replies with the groups as serialize_shot_groups writes them.
[[nodiscard]] Result<nlohmann::ordered_json> scan_device(std::string_view mount_point, const DeviceState& devices,
                                                         const MetadataReader& read = extract_metadata);

// Checks the mount point as scan_device does and replies with the number of shot groups
// scan_device would give, counted from the walk alone (no metadata is read): what the
// device list shows, at once even for a card of many thousand files.
[[nodiscard]] Result<nlohmann::ordered_json> count_shots(std::string_view mount_point, const DeviceState& devices);

// Scans any folder with the organize grouping; no device check.
[[nodiscard]] Result<nlohmann::ordered_json> scan_directory(std::string_view directory,
                                                            const MetadataReader& read = extract_metadata);

// Accepts a sample that is a recorded mount point or lies below one (by components), scans
// it as a card and replies with the preview lines as strings.
[[nodiscard]] Result<nlohmann::ordered_json> preview_pipeline(const PipelineConfig& config,
                                                              std::string_view sample_source,
                                                              const DeviceState& devices,
                                                              const MetadataReader& read = extract_metadata);

}  // namespace commands
}  // namespace quarvelline
