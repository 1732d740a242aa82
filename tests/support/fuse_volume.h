// Small exFAT and NTFS volumes mounted through FUSE, as photographers' backup drives are:
// an image file on a loop device, formatted and mounted by the same user-space drivers
// (exfat-fuse, ntfs-3g). Needs root and /dev/fuse; fuse_unavailable() says when the
// machine has no FUSE, the one case in which these tests are skipped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace quarvelline::testing {

enum class VolumeKind {
  ExFat,           // exfat-fuse: no hard links, no no-replace rename, case-insensitive
  Ntfs,            // ntfs-3g: hard links, POSIX names (case-sensitive)
  NtfsIgnoreCase,  // lowntfs-3g with the Windows rules: case-insensitive, Windows names
};

std::string volume_kind_name(VolumeKind kind);
std::vector<VolumeKind> all_volume_kinds();

// Why FUSE volumes cannot be mounted on this machine, or nothing when they can.
std::optional<std::string> fuse_unavailable();

class FuseVolume {
 public:
  // Makes, formats and mounts a volume of `size_mib` MiB whose image lives under `base`.
  // Throws with the failing command's output when any step fails.
  FuseVolume(VolumeKind kind, std::uint64_t size_mib,
             const std::filesystem::path& base = std::filesystem::temp_directory_path());
  // Unmounts, detaches the loop device and removes the image.
  ~FuseVolume();
  FuseVolume(const FuseVolume&) = delete;
  FuseVolume& operator=(const FuseVolume&) = delete;

  VolumeKind kind() const { return kind_; }
  const std::filesystem::path& root() const { return mount_point_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return mount_point_ / rel; }

  // Remounts the volume read-only, as the kernel does after errors on the device. Fails
  // (false) while a file on it is open for writing.
  bool remount_read_only();
  // Fills the volume with a filler file until only about `leave_bytes` are free.
  void fill_leaving(std::uint64_t leave_bytes);
  // Unmounts the volume (as pulling the drive does), keeping its image for mount_at().
  void unmount();
  // Mounts the volume at `mount_point`, an existing empty folder (another volume's, to swap
  // one card for another in the same reader); root() then gives that folder.
  void mount_at(const std::filesystem::path& mount_point);

 private:
  void release();
  void unmount_quietly();
  void mount();

  VolumeKind kind_;
  TempDir work_;  // holds the image and the mount point; removed after release()
  std::filesystem::path image_;
  std::filesystem::path mount_point_;
  std::string loop_device_;
  bool mounted_ = false;
};

}  // namespace quarvelline::testing
