// Watchdog: aborts the test binary, naming what hung, when it is still alive after its limit,
// so a test that would hang fails instead. Destroy it when the guarded work is done.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace quarvelline::testing {

class Watchdog {
 public:
  Watchdog(std::string what, std::chrono::seconds limit);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool finished_ = false;  // Guarded by mutex_
  std::jthread thread_;    // declared last: it waits on the members above
};

}  // namespace quarvelline::testing
