// The records the application keeps for its whole run and hands to the command handlers,
// the import tasks and the device-event loop: the activity log, the configuration, the
// import manager, the manifest registry with its file path, and the map of detected drives.
// Each shared record carries its own mutex; DeviceState locks inside and may be used from
// any thread, and no other lock is ever held together with its lock.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "activity/activity_log.h"
#include "config/config.h"
#include "device/device_info.h"
#include "import_manager/import_manager.h"
#include "registry/manifest_registry.h"
#include "util/path_key.h"

namespace quarvelline {

// The configuration loaded at start-up; "save_config" replaces `config` under the mutex.
struct SharedConfig {
  explicit SharedConfig(AppConfig initial) : config(std::move(initial)) {}

  std::mutex mutex;
  AppConfig config;  // Guarded by mutex
};

// The full path of "manifest_registry.json"; fixed at start-up.
struct RegistryPath {
  std::filesystem::path path;

  friend bool operator==(const RegistryPath&, const RegistryPath&) = default;
};

// The detected removable drives by mount point. Mount points are compared by path
// components ("E:\" equals "e:/" but not "E:" or "E:\DCIM"); iteration follows the keys'
// order. Every member takes the map's own lock for its duration only.
class DeviceState {
 public:
  // Records the drive under `info.mount_point`, replacing the record of an equal mount point.
  void insert(DeviceInfo info);
  // Forgets the drive; nothing happens when it is not there.
  void remove(const std::filesystem::path& mount_point);
  // The drive at `mount_point`, or else the one drive whose mount point reads as that text
  // once made valid UTF-8 (the form the page has of a mount point that is not UTF-8). The
  // record holds the real mount point for file operations.
  std::optional<DeviceInfo> lookup(const std::filesystem::path& mount_point) const;
  // The first recorded drive whose mount point is `path` or a leading run of its components.
  std::optional<DeviceInfo> drive_of_path(const std::filesystem::path& path) const;
  // A copy of every record in the map's order.
  std::vector<DeviceInfo> values() const;

 private:
  mutable std::mutex mutex_;
  std::map<PathKey, DeviceInfo> drives_;  // Guarded by mutex_
};

// The six managed records, in the order set-up creates them. The members are set once and
// never replaced; copies share everything.
struct ManagedState {
  ActivityLog activity_log;
  std::shared_ptr<SharedConfig> config;
  std::shared_ptr<SharedImportManager> import_manager;
  std::shared_ptr<SharedManifestRegistry> registry;
  RegistryPath registry_path;
  std::shared_ptr<DeviceState> devices;
};

}  // namespace quarvelline
