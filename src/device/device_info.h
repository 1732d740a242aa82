// DeviceInfo describes one mounted removable drive as the page and the device map see it,
// with its JSON form (absent values written as null). Records are plain values; every
// function here may be called from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "platform/drives.h"
#include "util/result.h"

namespace quarvelline {

// A mounted removable volume before the camera-card test.
using RemovableVolume = platform::RemovableVolume;

struct DeviceInfo {
  std::filesystem::path mount_point;            // the mount directory, no trailing '/'
  std::optional<std::string> label;             // absent when the volume label is empty
  std::optional<std::uint64_t> capacity_bytes;  // absent when the size is unknown
  bool is_camera_card = false;                  // the root holds a "DCIM" directory (any case)
  std::optional<std::string> volume_serial;     // "1A2B-3C4D", absent when the serial is 0

  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;

  // Compact JSON text with the five members in declaration order, absent values as null; a
  // mount point that is not valid UTF-8 is written as its lossy text (U+FFFD).
  [[nodiscard]] Result<std::string> serialize() const;
  // The same members as a JSON value.
  [[nodiscard]] Result<nlohmann::ordered_json> to_json_value() const;
};

// The volume serial as two groups of four upper-case hex digits ("0000-3C4D"); absent for 0.
std::optional<std::string> format_volume_serial(std::uint32_t serial);

// Whether the drive is a camera card: its root holds a "DCIM" directory (the card scan's rule).
bool probe_camera_card(const std::filesystem::path& mount_point);

// The volume's facts plus the camera-card test.
DeviceInfo to_device_info(const RemovableVolume& volume);

}  // namespace quarvelline
