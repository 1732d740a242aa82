// DeviceEvent is one report of the device monitor: a drive arrived (or is reported again
// after a change) or went away. Plain values, sent over the device channel.
#pragma once

#include <filesystem>
#include <variant>

#include "device/device_info.h"

namespace quarvelline {

struct DeviceEvent {
  struct Connected {
    DeviceInfo info;
    friend bool operator==(const Connected&, const Connected&) = default;
  };
  struct Disconnected {
    std::filesystem::path mount_point;
    friend bool operator==(const Disconnected&, const Disconnected&) = default;
  };

  std::variant<Connected, Disconnected> value;

  friend bool operator==(const DeviceEvent&, const DeviceEvent&) = default;
};

}  // namespace quarvelline
