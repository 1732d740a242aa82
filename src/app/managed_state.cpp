/*
 * Keeps the detected drives in one map keyed by mount point; each method holds the map's mutex
 * while it works on the map, and lookups hand out copies, so a caller's record stays usable after
 * the drive is removed.
 */
#include "app/managed_state.h"

#include "util/path_key.h"

namespace quarvelline {

void DeviceState::insert(DeviceInfo info) {
  // Built while `info` is still intact, since the map call below moves it, and before the lock,
  // which then covers the map work alone.
  PathKey key(info.mount_point);
  std::lock_guard lock(mutex_);
  drives_.insert_or_assign(std::move(key), std::move(info));
}

void DeviceState::remove(const std::filesystem::path& mount_point) {
  const PathKey key(mount_point);
  std::lock_guard lock(mutex_);
  drives_.erase(key);
}

std::optional<DeviceInfo> DeviceState::lookup(const std::filesystem::path& mount_point) const {
  const PathKey key(mount_point);
  std::lock_guard lock(mutex_);
  if (const auto it = drives_.find(key); it != drives_.end()) return it->second;
  // The page knows a mount point that is not valid UTF-8 only as its lossy text.
  const std::string text = path_to_string(mount_point);
  std::optional<DeviceInfo> found;
  // Reached when no key is equal, so an exact match wins over a text match. The scan goes on after
  // a hit because a second one changes the answer.
  for (const auto& [recorded, info] : drives_) {
    if (path_to_string(info.mount_point) != text) continue;
    if (found) return std::nullopt;  // two drives share the text: neither is meant for sure
    found = info;
  }
  return found;
}

std::optional<DeviceInfo> DeviceState::drive_of_path(const std::filesystem::path& path) const {
  const PathKey key(path);
  std::lock_guard lock(mutex_);
  for (const auto& [mount_point, info] : drives_) {
    if (key.starts_with(mount_point)) return info;
  }
  return std::nullopt;
}

std::vector<DeviceInfo> DeviceState::values() const {
  std::lock_guard lock(mutex_);
  std::vector<DeviceInfo> all;
  all.reserve(drives_.size());
  for (const auto& [mount_point, info] : drives_) all.push_back(info);
  return all;
}

}  // namespace quarvelline
