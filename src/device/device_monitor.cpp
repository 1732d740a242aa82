/*
 * Turns repeated listings of drives into a stream of arrival and removal events. The thread keeps
 * the previous listing, compares each new one with it by mount point, sends the differences and
 * then waits until the interval passes or the receiver goes away. Closing the receiver is the stop
 * signal, so a DeviceMonitor must close its end before its thread is joined.
 */
#include "device/device_monitor.h"

#include <map>
#include <string>
#include <utility>

#include "device/removable_drives.h"

namespace quarvelline {

namespace {

using DriveMap = std::map<std::string, DeviceInfo>;  // by mount point bytes

DriveMap by_mount_point(std::vector<DeviceInfo> drives) {
  DriveMap map;
  for (DeviceInfo& info : drives) {
    std::string key = info.mount_point.native();
    // The key is a separate copy, so info can be moved as well; when two records share a mount
    // point, the first one stays.
    map.try_emplace(std::move(key), std::move(info));
  }
  return map;
}

// Sends the difference between two polls; false once the receiver is gone.
bool send_changes(Sender<DeviceEvent>& sender, const DriveMap& known, const DriveMap& current) {
  for (const auto& [key, info] : current) {
    auto old = known.find(key);
    if (old != known.end() && old->second == info) continue;
    // A changed label at the same mount point is sent as Disconnected, then Connected with the new
    // record.
    if (old != known.end() && !sender.send(DeviceEvent{DeviceEvent::Disconnected{info.mount_point}})) return false;
    if (!sender.send(DeviceEvent{DeviceEvent::Connected{info}})) return false;
  }
  for (const auto& [key, info] : known) {
    if (current.contains(key)) continue;
    if (!sender.send(DeviceEvent{DeviceEvent::Disconnected{info.mount_point}})) return false;
  }
  return true;
}

}  // namespace

void run_device_monitor(Sender<DeviceEvent> sender, std::chrono::milliseconds interval, const DriveLister& lister) {
  if (interval <= std::chrono::milliseconds::zero()) interval = std::chrono::milliseconds(1);
  DriveMap known;
  while (sender.is_connected()) {
    DriveMap current = by_mount_point(lister());
    if (!send_changes(sender, known, current)) return;
    // Replaced only after the whole difference was sent, so the next poll is compared with what
    // the receiver was told.
    known = std::move(current);
    if (sender.wait_disconnected_for(interval)) return;
  }
}

DeviceMonitor::DeviceMonitor(Receiver<DeviceEvent> events, std::jthread thread)
    : events_(std::move(events)), thread_(std::move(thread)) {}

DeviceMonitor::~DeviceMonitor() {
  // The monitor only stops once nobody listens; the thread then joins.
  events_.close();
}

DeviceMonitor start_device_monitor(std::chrono::milliseconds interval, DriveLister lister) {
  if (!lister) lister = list_removable_drives;
  auto [sender, receiver] = make_channel<DeviceEvent>(kDeviceChannelCapacity);
  std::jthread thread([sender = std::move(sender), interval, lister = std::move(lister)]() mutable {
    run_device_monitor(std::move(sender), interval, lister);
  });
  return DeviceMonitor(std::move(receiver), std::move(thread));
}

}  // namespace quarvelline
