// Quit: every import is cancelled and the queue emptied; when imports were busy, a waiting
// thread checks every 100 ms, for at most 3 s, whether the manager is idle, then the exit is
// requested. cancel_imports_for_quit runs on the main thread; the wait on its own thread.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <thread>

namespace quarvelline {

class ActivityLog;
struct SharedImportManager;

inline constexpr std::chrono::milliseconds kQuitCheckInterval{100};
inline constexpr std::chrono::milliseconds kQuitLongestWait{3000};
inline constexpr int kQuitExitStatus = 0;

// The monotonic clock of the wait and its pause between checks; tests replace both.
struct QuitClock {
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds pause) {
    std::this_thread::sleep_for(pause);
  };
};

enum class QuitNext { ExitNow, WaitForImports };

// Cancels every running import and empties the queue under one hold of the manager lock,
// then writes one activity warning per import stopped ("Cancelled import from {label}:
// Quarvelline is quitting", "Dropped queued organize of {folder}: ..."), since the process
// may end before a run reports. The removed queued imports get no event. ExitNow when nothing was running
// or queued.
QuitNext cancel_imports_for_quit(SharedImportManager& manager, ActivityLog& activity);

// Checks (lock held only for the check) until the manager is idle or 3 s have passed on
// `clock`, sleeping between checks with no lock held, then calls `request_exit(0)`. Returns
// without requesting the exit when `stop` is requested.
void wait_for_imports_then_exit(SharedImportManager& manager, const QuitClock& clock, std::stop_token stop,
                                const std::function<void(int)>& request_exit);

}  // namespace quarvelline
