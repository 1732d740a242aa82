/*
 * Pushes to one log from four threads and checks that each entry was emitted and 500 were kept.
 */
#include "activity/activity_log.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quarvelline {
namespace {

TEST(ActivityLog, ConcurrentAppendsKeepTheBound) {
  ActivityLog log;
  std::atomic<int> emitted{0};
  log.set_emitter([&](const ActivityEntry&) { emitted.fetch_add(1); });
  {
    // The jthreads join when this scope ends, so the counts are read after the last push.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&log, t] {
        for (int i = 0; i < 300; ++i) log.push(ActivityEntry{.message = std::to_string(t)});
      });
    }
  }
  EXPECT_EQ(emitted.load(), 1200);
  EXPECT_EQ(log.recent(10'000).size(), 500u);
}

}  // namespace
}  // namespace quarvelline
