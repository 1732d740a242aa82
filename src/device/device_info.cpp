#include "device/device_info.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "scan/card_scan.h"
#include "util/path_key.h"
#include "util/text.h"

namespace quarvelline {

std::optional<std::string> format_volume_serial(std::uint32_t serial) {
  if (serial == 0) return std::nullopt;
  return fmt::format("{:04X}-{:04X}", serial >> 16, serial & 0xFFFFu);
}

bool probe_camera_card(const std::filesystem::path& mount_point) { return has_camera_folder(mount_point); }

DeviceInfo to_device_info(const RemovableVolume& volume) {
  return DeviceInfo{
      .mount_point = volume.mount_point,
      .label = volume.label,
      .capacity_bytes = volume.capacity_bytes,
      .is_camera_card = probe_camera_card(volume.mount_point),
      .volume_serial = volume.volume_serial,
  };
}

Result<nlohmann::ordered_json> DeviceInfo::to_json_value() const {
  // A mount point that is not valid UTF-8 is shown as its lossy text; the page gives that
  // text back, and DeviceState finds the drive by it.
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["mount_point"] = path_to_string(mount_point);
  value["label"] = label ? nlohmann::ordered_json(*label) : nlohmann::ordered_json(nullptr);
  value["capacity_bytes"] = capacity_bytes ? nlohmann::ordered_json(*capacity_bytes) : nlohmann::ordered_json(nullptr);
  value["is_camera_card"] = is_camera_card;
  value["volume_serial"] = volume_serial ? nlohmann::ordered_json(*volume_serial) : nlohmann::ordered_json(nullptr);
  return value;
}

Result<std::string> DeviceInfo::serialize() const {
  return to_json_value().map([](const nlohmann::ordered_json& value) {
    // Labels come from the card; replace rather than throw on bytes that are not UTF-8.
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  });
}

}  // namespace quarvelline
