/*
 * Takes drive arrivals and removals off a channel and turns them into activity entries, UI events
 * and changes to shared state. run_device_event_loop feeds handle_device_event, which picks the
 * arrival or the removal path. An arrival fills the device map before the page is told; a removal
 * tells the page first, then drops the map entry and has the import manager cancel what belongs to
 * that drive. The config and manager mutexes are held just for the one decision or call that needs
 * them, so logging and events run unlocked.
 */
#include "app/device_event_loop.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <variant>

#include "import_manager/events.h"
#include "util/path_key.h"
#include "util/text.h"

namespace quarvelline {
namespace {

// How long one wait for a report lasts before the loop looks at its stop request again.
constexpr std::chrono::milliseconds kStopCheckInterval{100};

std::optional<std::string> lossy(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  return text::lossy_utf8(*value);
}

// The drive's JSON form with every text made valid UTF-8 first: a label straight from the
// card would otherwise make the event, and the activity entry, fail to serialise.
nlohmann::ordered_json device_json(const DeviceInfo& info) {
  // Changes a copy: the caller's info keeps its raw bytes, which on_connected stores in the device
  // map and should_auto_import compares with the allowed serials.
  DeviceInfo printable = info;
  printable.mount_point = path_to_string(info.mount_point);
  printable.label = lossy(info.label);
  printable.volume_serial = lossy(info.volume_serial);
  return printable.to_json_value().value_or(nlohmann::ordered_json(nullptr));
}

bool auto_import_allowed(const DeviceInfo& info, SharedConfig& config) {
  // The mode and the allow list are read by reference, so the whole decision is made while the
  // mutex is held.
  std::lock_guard lock(config.mutex);
  return should_auto_import(info, config.config.auto_import_mode, config.config.allowed_cards);
}

void on_connected(const DeviceInfo& info, DeviceLoopServices& services) {
  const std::string label = text::lossy_utf8(info.label.value_or(std::string(kRemovableDriveLabel)));
  std::string message = "Drive connected: " + label;
  if (info.is_camera_card) message += " (camera card detected)";
  const nlohmann::ordered_json json = device_json(info);
  services.activity_log.log(ActivityLevel::Info, ActivityCategory::DeviceDetected, std::move(message), json);

  // Recorded before the page hears of it, so its answering commands find the drive.
  services.devices->insert(info);
  (void)services.ui->emit(event::kDeviceConnected, json);

  if (!info.is_camera_card) return;
  if (!auto_import_allowed(info, *services.config)) return;
  (void)services.ui->emit(event::kAutoImport, mount_point_payload(path_to_string(info.mount_point)));
}

void on_disconnected(const std::filesystem::path& mount_point, DeviceLoopServices& services) {
  const std::string mount_text = path_to_string(mount_point);
  services.activity_log.log(ActivityLevel::Info, ActivityCategory::DeviceRemoved, "Drive disconnected: " + mount_text);
  (void)services.ui->emit(event::kDeviceDisconnected, mount_point_payload(mount_text));
  services.devices->remove(mount_point);

  // Declared outside the locked block so that the result outlives the lock and the entries below
  // are written without it.
  CancelledImports stopped;
  {
    std::lock_guard lock(services.import_manager->mutex);
    stopped = services.import_manager->manager.cancel_device(mount_point);
  }

  if (const std::size_t n = stopped.cancelled_ids.size(); n > 0) {
    services.activity_log.log(
        ActivityLevel::Info, ActivityCategory::General,
        fmt::format("Cancelled {} active import{} after card removal: {}", n, n == 1 ? "" : "s", mount_text));
  }
  // A queued import has no run that could send its import-complete event, so it is sent here. A
  // running one sends its own from report_outcome once its run ends.
  for (const auto& queued : stopped.removed) {
    const std::string label = queued.source.label();
    services.activity_log.log(ActivityLevel::Info, ActivityCategory::General,
                              fmt::format("Removed queued import {} after card removal: {}", queued.id, label));
    (void)services.ui->emit(
        event::kImportComplete,
        ImportEventPayload{.import_id = queued.id, .label = label, .mount_point = mount_text}.serialize());
  }
}

}  // namespace

bool should_auto_import(const DeviceInfo& info, AutoImportMode mode, const std::vector<AllowedCard>& allowed_cards) {
  if (!info.is_camera_card) return false;
  switch (mode) {
    case AutoImportMode::Never: return false;
    case AutoImportMode::AnyCard: return true;
    case AutoImportMode::AllowList:
      // A card without a serial cannot match the list and is not imported; an empty list matches
      // no card either.
      if (!info.volume_serial) return false;
      return std::any_of(allowed_cards.begin(), allowed_cards.end(),
                         [&](const AllowedCard& card) { return card.volume_serial == *info.volume_serial; });
  }
  return false;
}

void handle_device_event(const DeviceEvent& event, DeviceLoopServices& services) {
  if (const auto* connected = std::get_if<DeviceEvent::Connected>(&event.value)) {
    on_connected(connected->info, services);
    return;
  }
  on_disconnected(std::get<DeviceEvent::Disconnected>(event.value).mount_point, services);
}

void run_device_event_loop(Receiver<DeviceEvent>& events, DeviceLoopServices& services, std::stop_token stop) {
  while (!stop.stop_requested()) {
    std::optional<DeviceEvent> event = events.recv_for(kStopCheckInterval);
    if (!event) {
      // An empty result means either that the wait timed out or that no report can come any more;
      // only the second ends the loop, the first goes back to the stop check.
      if (events.senders_gone()) return;
      continue;
    }
    handle_device_event(*event, services);
  }
}

// The thread reads monitor_ as soon as it starts, so monitor_ must be built first. The declaration
// order in the class decides that, not the order of this list.
DeviceEventLoop::DeviceEventLoop(DeviceLoopServices services, std::chrono::milliseconds interval, DriveLister lister)
    : monitor_(start_device_monitor(interval, std::move(lister))),
      thread_([this, services = std::move(services)](std::stop_token stop) mutable {
        run_device_event_loop(monitor_.events(), services, std::move(stop));
      }) {}

}  // namespace quarvelline
