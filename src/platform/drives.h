// The removable-drive layer: which removable volumes are mounted, with their label, size
// and volume serial. The parsers and the classifier are pure functions over text and paths
// so they can be tested without hardware; RemovableDriveLister reads the live system.
// Every function may be called from any thread; one RemovableDriveLister may be shared.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarvelline::platform {

// A mounted removable volume before the camera-card test.
struct RemovableVolume {
  std::optional<std::uint64_t> capacity_bytes;
  std::filesystem::path mount_point;         // the mount directory, no trailing '/'
  std::optional<std::string> label;          // absent when empty
  std::optional<std::string> volume_serial;  // "XXXX-XXXX", absent when unknown or 0

  friend bool operator==(const RemovableVolume&, const RemovableVolume&) = default;
};

// One line of /proc/self/mountinfo, escapes decoded.
struct MountEntry {
  int mount_id = 0;  // unique per mount; a remount gets a new one
  std::string root;  // the directory of the file system mounted here ("/" normally)
  std::string mount_point;
  std::string fs_type;
  std::string source;           // "/dev/sdb1", or a pseudo name such as "tmpfs"
  std::string device_number{};  // "8:17": the st_dev of every file on this mount

  friend bool operator==(const MountEntry&, const MountEntry&) = default;
};

// Replaces every backslash followed by three octal digits ("\040") with that byte.
std::string decode_mount_escapes(std::string_view text);

// Parses the whole mountinfo text; malformed lines are skipped.
std::vector<MountEntry> parse_mountinfo(std::string_view text);

// Whether the block device `name` ("sdb1", "mmcblk0p1") lies on a removable disk: the disk's
// "removable" attribute is 1, or it is an SD/MMC card. Loop devices never are.
// `class_block` is sysfs's /sys/class/block (a fake tree in tests).
bool is_removable_block_device(const std::filesystem::path& class_block, std::string_view name);

// Decodes udev's "\xNN" escapes (as in ID_FS_LABEL_ENC).
std::string decode_udev_escapes(std::string_view text);

// The Windows-style volume serial for a file system UUID: a FAT or exFAT UUID is already
// "XXXX-XXXX" (upper-cased here); NTFS gives the low 32 bits of its 64-bit serial. Other file
// systems, malformed UUIDs and the all-zero serial give nothing. `fs_type` is udev's
// ID_FS_TYPE or the mount table's type; "fuseblk" or "" accept either UUID form.
std::optional<std::string> serial_from_uuid(std::string_view fs_type, std::string_view uuid);

// A mount of a removable block device.
struct RemovableMount {
  MountEntry mount;
  std::string device;  // block device name, "sdb1"

  friend bool operator==(const RemovableMount&, const RemovableMount&) = default;
};

// Picks one mount per removable device and orders the result by mount point bytes.
// Entries whose source is not under /dev are ignored; `resolve_device` turns a source path
// into the block device's name ("" when it is none) and `is_removable` judges that name.
// Of several mounts of one device (bind mounts) the whole-volume mount (root "/") with the
// smallest mount point wins.
std::vector<RemovableMount> select_removable_mounts(
    const std::vector<MountEntry>& mounts, const std::function<bool(const std::string&)>& is_removable,
    const std::function<std::string(const std::string&)>& resolve_device);

// What udev knows of a volume's file system.
struct VolumeFsFacts {
  std::string fs_type;               // ID_FS_TYPE, "vfat"
  std::optional<std::string> label;  // decoded, lossy UTF-8; absent when empty
  std::string uuid;                  // ID_FS_UUID, "" when none

  friend bool operator==(const VolumeFsFacts&, const VolumeFsFacts&) = default;
};

// Where a RemovableDriveLister gets its facts; tests swap in fakes.
struct DriveSources {
  std::function<std::string()> read_mountinfo;
  std::function<std::string(const std::string& source)> resolve_device;
  std::function<bool(const std::string& device)> is_removable;
  // Nothing when the query fails.
  std::function<std::optional<VolumeFsFacts>(const std::string& device)> query_file_system;
  std::function<std::optional<std::uint64_t>(const std::filesystem::path& mount_point)> query_capacity;
};

// The live system: /proc/self/mountinfo, /sys/class/block, udev, statvfs.
DriveSources system_drive_sources();

// The volume a folder lies on: where it is mounted, its file system and device, and the file
// system's UUID as udev knows it (read from the device itself where udev has no record and
// the device may be read). A card swapped in the same reader keeps the mount point and the
// device but not the UUID; a drive not plugged in leaves its mount point on the volume above.
struct VolumeIdentity {
  std::string mount_point;
  std::string fs_type;  // "ext4", "exfat", "fuseblk"
  std::string source;   // "/dev/sdb1", or a pseudo name such as "tmpfs"
  std::string uuid;     // "" when unknown

  friend bool operator==(const VolumeIdentity&, const VolumeIdentity&) = default;
};

// The mount that holds a file whose canonical path is `path` and whose st_dev is
// `device_number` ("8:17"): of the mounts of that device, the one with the longest mount
// point above the path; the last listed wins between equal ones, as it hides the others.
std::optional<MountEntry> mount_holding(const std::vector<MountEntry>& mounts, std::string_view path,
                                        std::string_view device_number);

// The identity of the volume holding the existing folder `path`; nothing when it cannot be
// stat'ed or no mount holds it.
std::optional<VolumeIdentity> volume_identity(const std::filesystem::path& path);

// The mount points an fstab text names (the second field of each entry), escapes decoded;
// swap entries and comments are left out.
std::vector<std::string> parse_fstab_mount_points(std::string_view text);

// Lists the removable volumes that are mounted now, sorted by mount point. Presence comes
// from the mount table alone: when the label or size of a volume cannot be read, the values
// this lister saw last for the same mount are kept, so a busy card never looks replaced.
class RemovableDriveLister {
 public:
  explicit RemovableDriveLister(DriveSources sources = system_drive_sources());

  std::vector<RemovableVolume> list();

 private:
  const DriveSources sources_;  // Constant after construction
  std::mutex mutex_;
  // Guarded by mutex_: the last listing, by mount id.
  std::map<int, RemovableVolume> last_;
};

}  // namespace quarvelline::platform
