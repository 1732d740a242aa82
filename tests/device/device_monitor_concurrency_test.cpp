/*
 * Runs the drive monitor on its own thread against a scripted list of drives and checks the events
 * it sends. A test sets the list, the monitor polls it through the lister, and the differences
 * arrive as connect and disconnect events on a channel that the test reads. Call counts tell the
 * test how far the polling has come, so it can wait for progress instead of sleeping. The last
 * test leaves the scripted list aside and uses real folders.
 */
#include "device/device_monitor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <set>

#include "device/removable_drives.h"
#include "support/temp_dir.h"

namespace quarvelline {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// An upper limit, not a delay: waits end as soon as their condition holds, so only a failing test
// spends the whole time.
constexpr auto kPatience = 30s;

// A lister that gives whatever the test set last and counts its calls.
class ScriptedDrives {
 public:
  // Takes effect at the next poll; a poll that has already copied the old list still reports from
  // that one.
  void set(std::vector<DeviceInfo> drives) {
    std::lock_guard lock(mutex_);
    drives_ = std::move(drives);
  }

  // Runs on the monitor's thread. The call is counted before the monitor gets the list, so a count
  // of n says that poll n has begun, not that its events are sent.
  std::vector<DeviceInfo> operator()() {
    std::lock_guard lock(mutex_);
    ++calls_;
    changed_.notify_all();
    return drives_;
  }

  // True once the lister has been called at least `count` times.
  bool wait_for_calls(int count, std::chrono::milliseconds timeout = kPatience) {
    // Returns at once if the count is already reached; on a time-out it gives the condition's last
    // value, false.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return calls_ >= count; });
  }

  int calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  // The returned function holds a pointer to this object, which must therefore outlive the
  // monitor; the tests declare it first for that reason.
  DriveLister lister() {
    return [this] { return (*this)(); };
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<DeviceInfo> drives_;
  int calls_ = 0;
};

// Capacity and serial are fixed, so two drives made here differ only by the arguments.
DeviceInfo drive(const std::string& mount, const std::string& label, bool camera = true) {
  return DeviceInfo{mount, label, 1'000'000, camera, "1A2B-3C4D"};
}

DeviceEvent connected(const DeviceInfo& info) { return DeviceEvent{DeviceEvent::Connected{info}}; }
DeviceEvent disconnected(const std::string& mount) { return DeviceEvent{DeviceEvent::Disconnected{mount}}; }

// Gives back fewer than `count` events if none arrives within the patience, so callers check the
// size before they index.
std::vector<DeviceEvent> receive(Receiver<DeviceEvent>& events, std::size_t count) {
  std::vector<DeviceEvent> got;
  while (got.size() < count) {
    std::optional<DeviceEvent> event = events.recv_for(kPatience);
    if (!event) break;
    got.push_back(std::move(*event));
  }
  return got;
}

bool contains(const std::vector<DeviceEvent>& events, const DeviceEvent& event) {
  return std::find(events.begin(), events.end(), event) != events.end();
}

TEST(DeviceMonitor, FirstPollReportsEveryDriveThenStaysSilentWhileNothingChanges) {
  ScriptedDrives drives;
  const DeviceInfo a = drive("/media/u/A", "A");
  const DeviceInfo b = drive("/media/u/B", "B", false);
  drives.set({b, a});
  DeviceMonitor monitor = start_device_monitor(0ms, drives.lister());

  std::vector<DeviceEvent> first = receive(monitor.events(), 2);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_TRUE(contains(first, connected(a)));
  EXPECT_TRUE(contains(first, connected(b)));

  // Once a later poll has started, the ones before it have sent all they had to send.
  ASSERT_TRUE(drives.wait_for_calls(drives.calls() + 3));
  EXPECT_EQ(monitor.events().try_recv(), std::nullopt);
}

TEST(DeviceMonitor, ChangeIsDisconnectThenConnectAndRemovalsComeLast) {
  ScriptedDrives drives;
  const DeviceInfo a = drive("/media/u/A", "A");
  const DeviceInfo b = drive("/media/u/B", "B");
  drives.set({a, b});
  DeviceMonitor monitor = start_device_monitor(0ms, drives.lister());
  ASSERT_EQ(receive(monitor.events(), 2).size(), 2u);

  // Another card in reader A, card B taken out, a new stick C.
  const DeviceInfo other_a = drive("/media/u/A", "OTHER");
  const DeviceInfo c = drive("/media/u/C", "C", false);
  drives.set({c, other_a});
  std::vector<DeviceEvent> events = receive(monitor.events(), 4);
  ASSERT_EQ(events.size(), 4u);
  // Gives an event's position, or events.size() if it is missing. With the order C connected, A
  // disconnected, A connected, B disconnected, A's pair sits at 1 and 2, and 1 + 1 equals 2. C's
  // own place is left open.
  auto at = [&](const DeviceEvent& e) { return std::find(events.begin(), events.end(), e) - events.begin(); };
  EXPECT_EQ(at(disconnected("/media/u/A")) + 1, at(connected(other_a)));
  EXPECT_TRUE(contains(events, connected(c)));
  EXPECT_EQ(events.back(), disconnected("/media/u/B"));

  // A camera flag that appears is a change as well.
  DeviceInfo c_with_dcim = c;
  c_with_dcim.is_camera_card = true;
  drives.set({c_with_dcim, other_a});
  // Drive A is listed unchanged and must add nothing, so the whole sequence can be compared
  // exactly.
  EXPECT_EQ(receive(monitor.events(), 2), (std::vector{disconnected("/media/u/C"), connected(c_with_dcim)}));
}

TEST(DeviceMonitor, ZeroIntervalPollsEveryMillisecond) {
  // No drives are set, so the polls have nothing to send and cannot be held up by a channel that
  // nobody reads.
  ScriptedDrives drives;
  DeviceMonitor monitor = start_device_monitor(0ms, drives.lister());
  // At the application's 5 s this would take minutes.
  EXPECT_TRUE(drives.wait_for_calls(50));
}

TEST(DeviceMonitor, ReceiverDroppedDuringTheWaitEndsTheMonitorWithoutListingAgain) {
  ScriptedDrives drives;
  drives.set({drive("/media/u/A", "A")});
  auto [sender, receiver] = make_channel<DeviceEvent>(kDeviceChannelCapacity);
  std::promise<void> ended;
  std::future<void> ended_future = ended.get_future();
  // Calls the monitor's loop directly, so the test holds the receiver itself and can close it. The
  // lambda is mutable because it moves the sender on. The promise is fulfilled only once the loop
  // has returned.
  std::jthread monitor([&, sender = std::move(sender)]() mutable {
    run_device_monitor(std::move(sender), 1h, drives.lister());
    ended.set_value();
  });

  ASSERT_EQ(receive(receiver, 1).size(), 1u);
  // The event just read shows that the first listing is done. The next is an hour off, far beyond
  // the patience, so an end in time means that closing cut the wait short.
  receiver.close();
  ASSERT_EQ(ended_future.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(drives.calls(), 1);
}

TEST(DeviceMonitor, FullChannelHoldsTheMonitorBackWithoutLosingEvents) {
  ScriptedDrives drives;
  std::vector<DeviceInfo> many;
  for (int i = 0; i < 40; ++i) many.push_back(drive("/media/u/D" + std::to_string(i), "D"));
  drives.set(many);
  DeviceMonitor monitor = start_device_monitor(0ms, drives.lister());

  ASSERT_TRUE(drives.wait_for_calls(1));
  // Blocked on the 33rd message: no second poll while nobody reads.
  EXPECT_FALSE(drives.wait_for_calls(2, 200ms));

  // Reading makes room again, and the blocked poll can send the rest of its 40 events.
  std::vector<DeviceEvent> events = receive(monitor.events(), 40);
  ASSERT_EQ(events.size(), 40u);
  // A set drops repeats, so 40 distinct mounts among 40 events means none was lost or sent twice.
  std::set<std::string> mounts;
  for (const DeviceEvent& event : events) {
    auto* arrival = std::get_if<DeviceEvent::Connected>(&event.value);
    ASSERT_NE(arrival, nullptr);
    mounts.insert(arrival->info.mount_point.native());
  }
  EXPECT_EQ(mounts.size(), 40u);
  EXPECT_TRUE(drives.wait_for_calls(2));
}

TEST(DeviceMonitor, DestroyingTheOwnerStopsASleepingMonitor) {
  ScriptedDrives drives;
  drives.set({drive("/media/u/A", "A")});
  auto monitor = std::make_unique<DeviceMonitor>(start_device_monitor(1h, drives.lister()));
  ASSERT_EQ(receive(monitor->events(), 1).size(), 1u);
  // Destroyed on another thread so that it can be timed; with an hour between polls, it finishes
  // in time only if the sleep is interrupted.
  auto destroyed = std::async(std::launch::async, [&] { monitor.reset(); });
  EXPECT_EQ(destroyed.wait_for(kPatience), std::future_status::ready);
}

TEST(DeviceMonitor, StandInDrivesArriveAndLeaveWithTheirFolders) {
  TempDir root;
  ASSERT_EQ(::setenv(kTestDrivesVariable, root.path().c_str(), 1), 0);
  {
    // No lister is passed, so the default one runs, pointed at the temporary folder by the
    // variable set above. The inner block destroys the monitor before that variable is unset.
    DeviceMonitor monitor = start_device_monitor(0ms);
    // Cards are made and taken away by renames, so no poll sees one half-built.
    const auto card = root / "EOS_DIGITAL";
    // The test relies on names with a leading dot not counting as drives; otherwise ".staging"
    // could be reported before the finished card.
    std::filesystem::create_directories(root / ".staging" / "DCIM");
    std::filesystem::rename(root / ".staging", card);

    std::vector<DeviceEvent> arrival = receive(monitor.events(), 1);
    ASSERT_EQ(arrival.size(), 1u);
    auto* info = std::get_if<DeviceEvent::Connected>(&arrival[0].value);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->info.mount_point, card);
    EXPECT_EQ(info->info.label, "EOS_DIGITAL");
    EXPECT_TRUE(info->info.is_camera_card);

    std::filesystem::rename(card, root / ".removed");
    EXPECT_EQ(receive(monitor.events(), 1), std::vector{disconnected(card.native())});
  }
  ::unsetenv(kTestDrivesVariable);
}

}  // namespace
}  // namespace quarvelline
