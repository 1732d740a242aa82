// The device monitor lists the removable drives at a fixed interval and reports every
// arrival, change and removal on a bounded channel. It runs on its own thread, owned by a
// DeviceMonitor, until the receiving end of the channel is gone.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

#include "device/device_event.h"
#include "device/device_info.h"
#include "util/channel.h"

namespace quarvelline {

inline constexpr std::chrono::milliseconds kDeviceMonitorInterval{5000};
inline constexpr std::size_t kDeviceChannelCapacity = 32;

// Gives the drives present now; called on the monitor's thread only.
using DriveLister = std::function<std::vector<DeviceInfo>()>;

// Polls `lister` every `interval` (0 counts as 1 ms) and sends what changed since the last
// poll: a new drive as Connected; a drive whose record changed as Disconnected then
// Connected; then every vanished drive as Disconnected. The first poll reports every drive.
// Each send waits while the channel is full. Returns as soon as the receiver is gone: at a
// send, or during the wait between polls.
void run_device_monitor(Sender<DeviceEvent> sender, std::chrono::milliseconds interval, const DriveLister& lister);

// Owns the monitor's thread and the receiving end of its channel. Destroying it drops the
// receiver first, which ends the monitor, then joins the thread. Take events through
// events() from one thread; do not move the receiver out.
class DeviceMonitor {
 public:
  DeviceMonitor(Receiver<DeviceEvent> events, std::jthread thread);
  DeviceMonitor(DeviceMonitor&&) noexcept = default;
  DeviceMonitor& operator=(DeviceMonitor&&) = delete;
  ~DeviceMonitor();

  Receiver<DeviceEvent>& events() { return events_; }

 private:
  Receiver<DeviceEvent> events_;
  std::jthread thread_;  // declared last: joins after the receiver is closed
};

// Creates the channel (32 messages) and starts run_device_monitor on a new thread without
// waiting for it. The defaults are the application's: every 5 seconds, the system's drives.
[[nodiscard]] DeviceMonitor start_device_monitor(std::chrono::milliseconds interval = kDeviceMonitorInterval,
                                                 DriveLister lister = nullptr);

}  // namespace quarvelline
