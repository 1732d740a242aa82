/*
 * Builds the services a device-event test needs and turns what they recorded into plain lists of
 * strings that a test can compare in one step. The fixture and its services share one sink, so
 * events the handler sends show up in event_names().
 */
#include "device_loop_helpers.h"

namespace quarvelline::testing {

DeviceLoopFixture::DeviceLoopFixture(AppConfig config, ImportMode mode) {
  services.ui = sink;
  services.devices = std::make_shared<DeviceState>();
  services.config = std::make_shared<SharedConfig>(std::move(config));
  services.import_manager = std::make_shared<SharedImportManager>(mode);
}

std::vector<std::string> DeviceLoopFixture::activity_messages() const {
  std::vector<std::string> messages;
  // Asking for kCapacity entries fetches all the log can hold.
  for (const auto& entry : services.activity_log.recent(ActivityLog::kCapacity)) messages.push_back(entry.message);
  return messages;
}

std::vector<std::string> DeviceLoopFixture::event_names() const {
  std::vector<std::string> names;
  for (const auto& event : sink->events()) names.push_back(event.name);
  return names;
}

DeviceInfo card(std::string mount_point, std::optional<std::string> label, bool camera,
                std::optional<std::string> serial) {
  DeviceInfo info;
  info.mount_point = std::move(mount_point);
  info.label = std::move(label);
  // Expected JSON texts in the tests spell out this number, so both must change together.
  info.capacity_bytes = 64'000'000'000ULL;
  info.is_camera_card = camera;
  info.volume_serial = std::move(serial);
  return info;
}

}  // namespace quarvelline::testing
