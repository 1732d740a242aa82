// The page's commands on imports that already exist: "cancel_import", "confirm_delete",
// "get_all_import_statuses" and "get_pipeline_status". Each takes the manager's lock once,
// briefly, and never waits for a run; events are sent after unlocking. Main thread.
#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace quarvelline {

class UiSink;
struct SharedImportManager;

namespace commands {

// "cancelled" for a running import (it stops on its own), "removed_from_queue" for a
// waiting one (then "import-complete" with an empty mount point is sent), else
// "No import found with id {id}".
[[nodiscard]] Result<nlohmann::ordered_json> cancel_import(std::uint64_t import_id, SharedImportManager& manager,
                                                           UiSink& ui);

// Passes the answer to the running import's confirmation channel; null, or
// "No active import with id {id}".
[[nodiscard]] Result<nlohmann::ordered_json> confirm_delete(std::uint64_t import_id, bool approved,
                                                            SharedImportManager& manager);

// Every import: the running ones with their latest status, then the waiting ones.
[[nodiscard]] Result<nlohmann::ordered_json> get_all_import_statuses(SharedImportManager& manager);

// The running import's latest status; null when it is waiting, unknown or not reported yet.
[[nodiscard]] Result<nlohmann::ordered_json> get_pipeline_status(std::uint64_t import_id, SharedImportManager& manager);

}  // namespace commands
}  // namespace quarvelline
