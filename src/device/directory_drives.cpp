/*
 * Builds drive records from the subfolders of a folder. Each record starts with values taken from
 * the folder itself, and a JSON file beside it may then replace single fields. No state is kept
 * between calls, so the next listing shows whatever the disk holds then.
 */
#include "device/directory_drives.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "platform/file.h"
#include "util/log.h"
#include "util/path_key.h"
#include "util/text.h"

namespace quarvelline {

namespace {

constexpr std::string_view kLogTarget = "quarvelline::device";

// FNV-1a: a stable serial per folder name, so allow-lists can name a stand-in card.
std::uint32_t name_serial(std::string_view name) {
  std::uint32_t hash = 2166136261u;
  for (char c : name) {
    // The cast keeps bytes above 0x7F from being sign-extended where char is signed, which would
    // alter the serial; the product below wraps modulo 2^32.
    hash ^= static_cast<unsigned char>(c);
    hash *= 16777619u;
  }
  return hash;
}

// A missing key keeps the value, null clears it, and a value of the wrong type throws into the
// caller's handler.
template <class T>
void apply_optional(const nlohmann::json& overrides, const char* key, std::optional<T>& field) {
  auto it = overrides.find(key);
  if (it == overrides.end()) return;
  if (it->is_null()) {
    field.reset();
    return;
  }
  field = it->get<T>();
}

// Applies "<name>.json" when present; a file that cannot be read or parsed is ignored.
void apply_overrides(const std::filesystem::path& file, DeviceInfo& info) {
  const auto text = platform::read_file(file);
  if (!text) return;
  try {
    nlohmann::json overrides = nlohmann::json::parse(*text);
    apply_optional(overrides, "label", info.label);
    apply_optional(overrides, "volume_serial", info.volume_serial);
    apply_optional(overrides, "capacity_bytes", info.capacity_bytes);
    if (auto it = overrides.find("is_camera_card"); it != overrides.end()) info.is_camera_card = it->get<bool>();
  } catch (const nlohmann::json::exception& e) {
    log::warn(kLogTarget, "Ignoring test drive description " + path_to_string(file) + ": " + e.what());
  }
}

}  // namespace

std::vector<DeviceInfo> list_directory_drives(const std::filesystem::path& root) {
  auto entries = platform::list_directory(root);
  if (!entries) return {};
  std::vector<std::string> names;
  for (const platform::DirEntry& entry : *entries) {
    // The "<name>.json" files are not directories, so they drop out here.
    if (entry.kind != platform::FileKind::Directory || entry.name.starts_with(".")) continue;
    names.push_back(entry.name);
  }
  std::sort(names.begin(), names.end());

  std::vector<DeviceInfo> drives;
  for (const std::string& name : names) {
    DeviceInfo info;
    info.mount_point = root / name;
    info.label = text::lossy_utf8(name);
    if (auto total = platform::total_space(info.mount_point)) info.capacity_bytes = *total;
    info.is_camera_card = probe_camera_card(info.mount_point);
    info.volume_serial = format_volume_serial(name_serial(name));
    // Applied last, so that the file wins over the values found above.
    apply_overrides(root / (name + ".json"), info);
    drives.push_back(std::move(info));
  }
  return drives;
}

}  // namespace quarvelline
