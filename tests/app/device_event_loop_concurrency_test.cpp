/*
 * Runs a real DeviceEventLoop against a drive list that the test swaps while it is being polled.
 * Changes flow from the list callback through the monitor and the loop to the recording sink,
 * where the test waits for them, since the work happens on other threads. The loop lives in an
 * inner scope, so its destructor has run before the last checks.
 */
#include "app/device_event_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "device_loop_helpers.h"

namespace quarvelline {
namespace {

using namespace std::chrono_literals;
using testing::card;
using testing::DeviceLoopFixture;

// A drive list the test changes while the monitor polls it.
class FakeDrives {
 public:
  void set(std::vector<DeviceInfo> drives) {
    std::lock_guard lock(mutex_);
    drives_ = std::move(drives);
  }
  // Returns a copy made under the lock, so the caller can walk its drives while set() replaces the
  // list.
  std::vector<DeviceInfo> list() {
    std::lock_guard lock(mutex_);
    return drives_;
  }

 private:
  std::mutex mutex_;
  std::vector<DeviceInfo> drives_;
};

TEST(DeviceEventLoopThreads, CardPresentAtStartIsAutoImportedAndRemovalIsSeen) {
  AppConfig config = AppConfig::built_in();
  config.auto_import_mode = AutoImportMode::AnyCard;
  DeviceLoopFixture fixture(config);
  auto drives = std::make_shared<FakeDrives>();
  drives->set({card("/media/root/CARD", "CARD", true, "ABCD-1234")});
  {
    DeviceEventLoop loop(fixture.services, 1ms, [drives] { return drives->list(); });
    ASSERT_TRUE(fixture.sink->wait_for([&] {
      const auto events = fixture.sink->events();
      // The size is tested first, so events[1] is never read before it exists.
      return events.size() == 2 && events[1].name == "auto-import";
    }));
    EXPECT_TRUE(fixture.services.devices->lookup("/media/root/CARD").has_value());

    drives->set({});
    ASSERT_TRUE(fixture.sink->wait_for([&] {
      const auto events = fixture.sink->events();
      return events.size() == 3 && events[2].name == "device-disconnected";
    }));
  }  // stops the loop and the monitor
  EXPECT_TRUE(fixture.services.devices->values().empty());
  // Connect, auto-import and disconnect make three; with the loop gone, no late event can change
  // the count.
  EXPECT_EQ(fixture.sink->events().size(), 3u);
}

TEST(DeviceEventLoopThreads, StopsPromptlyWithADefaultInterval) {
  DeviceLoopFixture fixture;
  const auto started = std::chrono::steady_clock::now();
  {
    DeviceEventLoop loop(fixture.services, kDeviceMonitorInterval, [] { return std::vector<DeviceInfo>{}; });
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
}

}  // namespace
}  // namespace quarvelline
