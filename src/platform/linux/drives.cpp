// The live removable-drive listing: /proc/self/mountinfo, sysfs, udev and statvfs.
#include <blkid/blkid.h>
#include <libudev.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "platform/drives.h"
#include "platform/file.h"
#include "util/text.h"

namespace quarvelline::platform {

namespace {

constexpr const char* kMountInfo = "/proc/self/mountinfo";
constexpr const char* kClassBlock = "/sys/class/block";

std::string read_mountinfo() {
  std::ifstream in(kMountInfo);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The kernel name of the block device behind a /dev path ("/dev/disk/by-uuid/X" -> "sdb1").
std::string resolve_block_device(const std::string& source) {
  std::error_code error;
  std::filesystem::path node = std::filesystem::canonical(source, error);
  if (error || !node.string().starts_with("/dev/")) return {};
  return node.filename().string();
}

struct UdevDeleter {
  void operator()(udev* u) const { udev_unref(u); }
  void operator()(udev_device* d) const { udev_device_unref(d); }
};

// Nothing when udev does not know the device or has not probed its file system yet.
std::optional<VolumeFsFacts> query_udev(const std::string& device) {
  std::unique_ptr<udev, UdevDeleter> context(udev_new());
  if (!context) return std::nullopt;
  std::unique_ptr<udev_device, UdevDeleter> dev(
      udev_device_new_from_subsystem_sysname(context.get(), "block", device.c_str()));
  if (!dev) return std::nullopt;
  auto property = [&](const char* key) -> std::optional<std::string> {
    const char* value = udev_device_get_property_value(dev.get(), key);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  std::optional<std::string> fs_type = property("ID_FS_TYPE");
  if (!fs_type) return std::nullopt;
  VolumeFsFacts facts;
  facts.fs_type = *fs_type;
  facts.uuid = property("ID_FS_UUID").value_or("");
  std::optional<std::string> encoded = property("ID_FS_LABEL_ENC");
  std::string label = encoded ? decode_udev_escapes(*encoded) : property("ID_FS_LABEL").value_or("");
  if (!label.empty()) facts.label = text::lossy_utf8(label);
  return facts;
}

std::optional<std::uint64_t> query_capacity(const std::filesystem::path& mount_point) {
  auto total = total_space(mount_point);
  if (!total) return std::nullopt;
  return *total;
}

}  // namespace

DriveSources system_drive_sources() {
  return DriveSources{
      .read_mountinfo = read_mountinfo,
      .resolve_device = resolve_block_device,
      .is_removable = [](const std::string& device) { return is_removable_block_device(kClassBlock, device); },
      .query_file_system = query_udev,
      .query_capacity = query_capacity,
  };
}

namespace {

struct ProbedSuperblock {
  std::string type;  // libblkid's name: "exfat", "vfat", "ntfs"
  std::string uuid;
};

// Reads the device's superblock: of any file system libblkid knows (a few milliseconds, as
// every kind is looked for), or only of `type` (some tens of microseconds). Nothing when the
// device cannot be read or holds no such file system.
std::optional<ProbedSuperblock> probe_superblock(const std::string& device_path, const std::string& type) {
  blkid_probe probe = blkid_new_probe_from_filename(device_path.c_str());
  if (probe == nullptr) return std::nullopt;
  blkid_probe_enable_superblocks(probe, 1);
  blkid_probe_set_superblocks_flags(probe, BLKID_SUBLKS_UUID | BLKID_SUBLKS_TYPE);
  std::string only = type;
  char* types[] = {only.data(), nullptr};
  if (!type.empty()) blkid_probe_filter_superblocks_type(probe, BLKID_FLTR_ONLYIN, types);
  const int found = type.empty() ? blkid_do_safeprobe(probe) : blkid_do_probe(probe);
  std::optional<ProbedSuperblock> superblock;
  const char* value = nullptr;
  if (found == 0 && blkid_probe_lookup_value(probe, "TYPE", &value, nullptr) == 0) {
    superblock = ProbedSuperblock{value, ""};
    if (blkid_probe_lookup_value(probe, "UUID", &value, nullptr) == 0) superblock->uuid = value;
  }
  blkid_free_probe(probe);
  return superblock;
}

// The UUID a file system carries in its superblock, read from the device each time; "" when
// the device cannot be read. The kind of file system last found on each device is looked for
// first, so that looking again (the card, before each shot is deleted) stays cheap; another
// kind (another card in the reader) is then found by looking for every kind.
std::string probe_uuid(const std::string& device_path) {
  static std::mutex mutex;
  static std::map<std::string, std::string> last_type;  // Guarded by mutex: device path -> type
  std::string type;
  {
    std::lock_guard lock(mutex);
    if (auto it = last_type.find(device_path); it != last_type.end()) type = it->second;
  }
  auto superblock = type.empty() ? std::nullopt : probe_superblock(device_path, type);
  if (!superblock) superblock = probe_superblock(device_path, "");
  if (!superblock) return {};
  std::lock_guard lock(mutex);
  last_type[device_path] = superblock->type;
  return superblock->uuid;
}

}  // namespace

std::optional<VolumeIdentity> volume_identity(const std::filesystem::path& path) {
  const auto info = platform::stat(path);
  if (!info) return std::nullopt;
  const auto real = platform::canonical(path);
  if (!real) return std::nullopt;
  const auto dev = static_cast<dev_t>(info->device);
  const std::string number = std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
  const auto mount = mount_holding(parse_mountinfo(read_mountinfo()), real->native(), number);
  if (!mount) return std::nullopt;
  VolumeIdentity identity{mount->mount_point, mount->fs_type, mount->source, ""};
  if (!mount->source.starts_with("/dev/")) return identity;
  const std::string device = resolve_block_device(mount->source);
  if (auto facts = device.empty() ? std::nullopt : query_udev(device); facts && !facts->uuid.empty()) {
    identity.uuid = facts->uuid;
  } else {
    identity.uuid = probe_uuid(mount->source);
  }
  return identity;
}

RemovableDriveLister::RemovableDriveLister(DriveSources sources) : sources_(std::move(sources)) {}

std::vector<RemovableVolume> RemovableDriveLister::list() {
  std::vector<RemovableMount> mounts = select_removable_mounts(parse_mountinfo(sources_.read_mountinfo()),
                                                               sources_.is_removable, sources_.resolve_device);

  std::map<int, RemovableVolume> previous;
  {
    std::lock_guard lock(mutex_);
    previous = last_;
  }

  std::vector<RemovableVolume> volumes;
  std::map<int, RemovableVolume> seen;
  for (const RemovableMount& entry : mounts) {
    // Keyed by mount id: a card mounted anew never inherits the values of the one before.
    auto known = previous.find(entry.mount.mount_id);
    bool has_known = known != previous.end();
    RemovableVolume volume;
    volume.mount_point = entry.mount.mount_point;
    if (auto facts = sources_.query_file_system(entry.device)) {
      volume.label = facts->label;
      volume.volume_serial = serial_from_uuid(facts->fs_type, facts->uuid);
    } else if (has_known) {
      volume.label = known->second.label;
      volume.volume_serial = known->second.volume_serial;
    }
    if (auto total = sources_.query_capacity(volume.mount_point)) {
      volume.capacity_bytes = *total;
    } else if (has_known) {
      volume.capacity_bytes = known->second.capacity_bytes;
    }
    seen.emplace(entry.mount.mount_id, volume);
    volumes.push_back(std::move(volume));
  }

  std::lock_guard lock(mutex_);
  last_ = std::move(seen);
  return volumes;
}

}  // namespace quarvelline::platform
