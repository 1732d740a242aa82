/*
 * Builds a small file system inside an image file and drives it through command line tools run by
 * the shell. Construction goes image, format, loop device, mount, and each step needs the one
 * before it. release() undoes the last two in reverse order. The members mounted_ and loop_device_
 * record how far setup got, so the same teardown serves the destructor and a constructor that
 * failed halfway. A mount is confirmed by comparing device numbers, not by a command's exit status
 * alone.
 */
#include "support/fuse_volume.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

namespace quarvelline::testing {
namespace fs = std::filesystem;

namespace {

struct CommandResult {
  int status = -1;
  std::string output;
};

// Runs a shell command line made of paths this helper created itself (no user text).
CommandResult run_command(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  std::array<char, 4096> buffer{};
  while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) result.output += buffer.data();
  // pclose() gives the raw wait status, not the exit code: a command that exits with 1 shows up as
  // 256. Callers therefore compare it only with 0. It stays -1 when popen() fails.
  result.status = ::pclose(pipe);
  return result;
}

std::string must_run(const std::string& command) {
  CommandResult result = run_command(command);
  if (result.status != 0) throw std::runtime_error(command + " failed: " + result.output);
  return result.output;
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// The root of a mounted file system has another device number than the folder above it, while a
// plain folder shares its parent's. If either stat() fails the answer is false, the same as not
// mounted.
bool is_mount_point(const fs::path& dir) {
  struct stat inside {};
  struct stat parent {};
  return ::stat(dir.c_str(), &inside) == 0 && ::stat(dir.parent_path().c_str(), &parent) == 0 &&
         inside.st_dev != parent.st_dev;
}

}  // namespace

std::string volume_kind_name(VolumeKind kind) {
  switch (kind) {
    case VolumeKind::ExFat: return "exFAT";
    case VolumeKind::Ntfs: return "NTFS";
    case VolumeKind::NtfsIgnoreCase: return "NTFS_IgnoreCase";
  }
  return "unknown";
}

std::vector<VolumeKind> all_volume_kinds() { return {VolumeKind::ExFat, VolumeKind::Ntfs, VolumeKind::NtfsIgnoreCase}; }

std::optional<std::string> fuse_unavailable() {
  if (::access("/dev/fuse", F_OK) != 0) return "/dev/fuse is missing: this machine cannot mount FUSE file systems";
  return std::nullopt;
}

FuseVolume::FuseVolume(VolumeKind kind, std::uint64_t size_mib, const fs::path& base) : kind_(kind), work_(base) {
  image_ = work_ / "volume.img";
  mount_point_ = work_ / "mnt";
  fs::create_directory(mount_point_);
  try {
    must_run("truncate -s " + std::to_string(size_mib) + "M " + quoted(image_));
    if (kind == VolumeKind::ExFat) {
      must_run("mkfs.exfat " + quoted(image_));
    } else {
      // -F is needed because the target is a plain file, not a block device; -f skips zeroing the
      // whole volume.
      must_run("mkntfs -F -q -f " + quoted(image_));
    }
    // exfat-fuse needs a block device; ntfs-3g mounts it the same way (as "fuseblk").
    std::string device = must_run("losetup --find --show " + quoted(image_));
    while (!device.empty() && (device.back() == '\n' || device.back() == ' ')) device.pop_back();
    loop_device_ = device;
    mount();
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the mount and the
    // loop device must be given back here. work_ is already built and removes its folder itself.
    release();
    throw;
  }
}

FuseVolume::~FuseVolume() { release(); }

void FuseVolume::mount() {
  switch (kind_) {
    case VolumeKind::ExFat: must_run("mount.exfat-fuse " + loop_device_ + " " + quoted(mount_point_)); break;
    case VolumeKind::Ntfs: must_run("ntfs-3g " + loop_device_ + " " + quoted(mount_point_)); break;
    case VolumeKind::NtfsIgnoreCase:
      must_run("lowntfs-3g -o ignore_case,windows_names " + loop_device_ + " " + quoted(mount_point_));
      break;
  }
  // Set before the check below, so that a later unmount_quietly() does not return early.
  mounted_ = true;
  if (!is_mount_point(mount_point_)) throw std::runtime_error("the volume did not appear at " + mount_point_.string());
}

void FuseVolume::unmount_quietly() {
  if (!mounted_) return;
  // The driver may still be busy for a moment after the last file closed.
  for (int attempt = 0; attempt < 50 && is_mount_point(mount_point_); ++attempt) {
    if (run_command("umount " + quoted(mount_point_)).status == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // After 50 tries 100 ms apart, about five seconds plus the commands' own time, a lazy unmount
  // detaches the tree even while files on it are open.
  if (is_mount_point(mount_point_)) (void)run_command("umount -l " + quoted(mount_point_));
  mounted_ = false;
}

void FuseVolume::unmount() {
  unmount_quietly();
  if (is_mount_point(mount_point_)) throw std::runtime_error("cannot unmount " + mount_point_.string());
}

void FuseVolume::mount_at(const fs::path& mount_point) {
  unmount();
  // The old mount point must be released first, because unmount() works on mount_point_. The loop
  // device stays attached, so the same volume comes back with its files.
  mount_point_ = mount_point;
  mount();
}

void FuseVolume::release() {
  unmount_quietly();
  if (!loop_device_.empty()) {
    // A device still held by the exiting driver is detached by the kernel once it lets go.
    (void)run_command("losetup -d " + loop_device_);
    // Clearing the name makes a second release() do nothing.
    loop_device_.clear();
  }
}

bool FuseVolume::remount_read_only() { return run_command("mount -o remount,ro " + quoted(mount_point_)).status == 0; }

void FuseVolume::fill_leaving(std::uint64_t leave_bytes) {
  struct statvfs vfs {};
  if (::statvfs(mount_point_.c_str(), &vfs) != 0) throw std::runtime_error("statvfs failed");
  const std::uint64_t free = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  if (free <= leave_bytes) return;
  const int fd = ::open((mount_point_ / "filler.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create the filler file");
  std::string block(1 << 20, 'f');
  // With 10 MiB free and leave_bytes of 1 MiB, left starts at 9 MiB and is written in nine blocks.
  // The volume's own bookkeeping also takes space, so a write may fail earlier; the loop then just
  // ends.
  std::uint64_t left = free - leave_bytes;
  while (left > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
    const ssize_t written = ::write(fd, block.data(), n);
    if (written <= 0) break;
    left -= static_cast<std::uint64_t>(written);
  }
  ::fsync(fd);
  ::close(fd);
}

}  // namespace quarvelline::testing
