// The device-event loop turns the device monitor's reports into the application's
// reactions: it keeps DeviceState, writes the arrival and removal activity entries, tells the
// page, decides on auto-import for camera cards and, when a drive leaves, cancels its running
// imports and drops its queued ones. Events are handled one at a time on the loop's own
// thread; no lock is held across another lock, an event send or the wait for a message.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <thread>
#include <vector>

#include "activity/activity_log.h"
#include "app/managed_state.h"
#include "config/config.h"
#include "device/device_event.h"
#include "device/device_monitor.h"
#include "import_manager/import_manager.h"
#include "import_manager/ui_sink.h"
#include "util/channel.h"

namespace quarvelline {

inline constexpr std::string_view kRemovableDriveLabel = "Removable Drive";

// What the loop reaches; copies share everything.
struct DeviceLoopServices {
  std::shared_ptr<UiSink> ui;
  ActivityLog activity_log;
  std::shared_ptr<DeviceState> devices;
  std::shared_ptr<SharedConfig> config;
  std::shared_ptr<SharedImportManager> import_manager;
};

// Whether an arriving drive is imported automatically: only camera cards; Never: no;
// AnyCard: yes; AllowList: only when the drive's serial equals an allowed card's serial
// byte for byte.
bool should_auto_import(const DeviceInfo& info, AutoImportMode mode, const std::vector<AllowedCard>& allowed_cards);

// Handles one report completely: arrival or removal.
void handle_device_event(const DeviceEvent& event, DeviceLoopServices& services);

// Handles reports in arrival order until every sender is gone or `stop` is requested.
void run_device_event_loop(Receiver<DeviceEvent>& events, DeviceLoopServices& services, std::stop_token stop);

// Owns the device monitor (polling `lister` every `interval`) and the loop's thread; both
// run until this object is destroyed or the monitor ends.
class DeviceEventLoop {
 public:
  DeviceEventLoop(DeviceLoopServices services, std::chrono::milliseconds interval = kDeviceMonitorInterval,
                  DriveLister lister = nullptr);
  DeviceEventLoop(const DeviceEventLoop&) = delete;
  DeviceEventLoop& operator=(const DeviceEventLoop&) = delete;

 private:
  DeviceMonitor monitor_;
  std::jthread thread_;  // declared last: stops and joins before the monitor closes its channel
};

}  // namespace quarvelline
