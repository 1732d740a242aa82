// The commands that start work on a source: "start_import" for a detected removable drive
// and "start_organize" for a folder on disk. Each chooses and copies the pipeline, enqueues
// the import and either starts it or announces that it waits; the answer is the new id.
// Run on worker threads; several may run at once. Locks are taken one at a time.
#pragma once

#include <cstdint>
#include <string_view>

#include "util/result.h"

namespace quarvelline {

class DeviceState;
struct SharedConfig;
struct ImportServices;

namespace commands {

// Refuses a mount point that is not in the device map (compared by path components) with
// "Rejected import from unknown device: {mp}. Only detected removable drives can be
// imported."; the import keeps `mount_point` as sent.
[[nodiscard]] Result<std::uint64_t> start_import(std::string_view mount_point, const DeviceState& devices,
                                                 SharedConfig& config, const ImportServices& services);

// Refuses a folder that is, lies inside or contains an enabled destination of the chosen
// organize pipeline, with the organize-source check's message.
[[nodiscard]] Result<std::uint64_t> start_organize(std::string_view directory, SharedConfig& config,
                                                   const ImportServices& services);

}  // namespace commands
}  // namespace quarvelline
