#include "app/managed_state.h"

namespace quarvelline {

void DeviceState::insert(DeviceInfo info) {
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
  const auto it = drives_.find(key);
  if (it == drives_.end()) return std::nullopt;
  return it->second;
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
