/*
 * Stops imports for a quit in two stages: the first cancels the runs and empties the queue, and
 * its answer tells whether the second, a bounded wait for the manager to become idle, is needed
 * before the exit is requested. Both reach the manager through its mutex, held briefly.
 */
#include "app/quit.h"

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "activity/activity_log.h"
#include "import_manager/import_manager.h"

namespace quarvelline {

namespace {

// "import from CARD" or "organize of /folder".
std::string run_name(const ImportSource& source) {
  return (source.is_device() ? "import from " : "organize of ") + source.label();
}

bool is_busy(SharedImportManager& shared) {
  std::lock_guard lock(shared.mutex);
  return !shared.manager.is_idle();
}

}  // namespace

QuitNext cancel_imports_for_quit(SharedImportManager& manager, ActivityLog& activity) {
  std::vector<std::string> stopped;
  {
    std::lock_guard lock(manager.mutex);
    ImportManager& imports = manager.manager;
    const CancelledImports cancelled = imports.cancel_all(CancelReason::Quit);
    for (const std::uint64_t id : cancelled.cancelled_ids) {
      // The lookup needs a cancelled run to be still listed as active, so it belongs under the
      // same lock hold as the cancelling.
      stopped.push_back("Cancelled " + run_name(imports.find_active(id)->source));
    }
    for (const QueuedImport& entry : cancelled.removed) {
      stopped.push_back("Dropped queued " + run_name(entry.source));
    }
  }
  if (stopped.empty()) return QuitNext::ExitNow;
  for (const std::string& what : stopped) {
    activity.log(ActivityLevel::Warn, ActivityCategory::General, what + ": Quarvelline is quitting");
  }
  return QuitNext::WaitForImports;
}

void wait_for_imports_then_exit(SharedImportManager& manager, const QuitClock& clock, std::stop_token stop,
                                const std::function<void(int)>& request_exit) {
  const auto deadline = clock.now() + kQuitLongestWait;
  // Once 3000 ms have passed the exit is requested even if a run is still busy.
  while (is_busy(manager) && clock.now() < deadline) {
    if (stop.stop_requested()) return;
    clock.sleep(kQuitCheckInterval);
  }
  // Catches a stop that arrived during the last sleep, after which the loop may end by its own
  // condition.
  if (stop.stop_requested()) return;
  request_exit(kQuitExitStatus);
}

}  // namespace quarvelline
