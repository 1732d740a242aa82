/*
 * Runs a waiting thread beside the guarded work: destruction sets a flag and wakes it, while a
 * wait that outlasts the limit ends the process.
 */
#include "support/watchdog.h"

#include <cstdio>
#include <cstdlib>

namespace quarvelline::testing {

Watchdog::Watchdog(std::string what, std::chrono::seconds limit)
    : thread_([this, what = std::move(what), limit] {
        std::unique_lock lock(mutex_);
        // The predicate ignores spurious wakeups and sees a flag set before the wait began.
        if (done_.wait_for(lock, limit, [this] { return finished_; })) return;
        std::fprintf(stderr, "Watchdog: %s did not finish within %llds\n", what.c_str(),
                     static_cast<long long>(limit.count()));
        std::abort();
      }) {}

Watchdog::~Watchdog() {
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
  }
  done_.notify_all();
}

}  // namespace quarvelline::testing
