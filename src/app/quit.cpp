#include "app/quit.h"

#include <mutex>
#include <thread>

#include "import_manager/import_manager.h"

namespace quarvelline {

namespace {

bool is_busy(SharedImportManager& shared) {
  std::lock_guard lock(shared.mutex);
  return !shared.manager.is_idle();
}

}  // namespace

QuitNext cancel_imports_for_quit(SharedImportManager& manager) {
  std::lock_guard lock(manager.mutex);
  const CancelledImports cancelled = manager.manager.cancel_all();
  if (cancelled.cancelled_ids.empty() && cancelled.removed.empty()) return QuitNext::ExitNow;
  return QuitNext::WaitForImports;
}

void wait_for_imports_then_exit(SharedImportManager& manager, const QuitClock& clock, std::stop_token stop,
                                const std::function<void(int)>& request_exit) {
  const auto deadline = clock.now() + kQuitLongestWait;
  while (is_busy(manager) && clock.now() < deadline) {
    if (stop.stop_requested()) return;
    clock.sleep(kQuitCheckInterval);
  }
  if (stop.stop_requested()) return;
  request_exit(kQuitExitStatus);
}

}  // namespace quarvelline
