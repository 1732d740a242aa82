// Linux implementation of the file layer.
#include "platform/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/fault.h"
#include "util/path_key.h"

namespace quarvelline::platform {
namespace {

// Carries out file and directory work with Linux system calls and hands failures back as errno
// values inside IoResult. Many operations ask the fault injector first, so a simulated error
// leaves by the same path as a real one, and reads and writes can be cut short by it. A File owns
// one descriptor until it is closed, moved from or destroyed. Renames that must not replace
// anything share a table of what each volume supports. The probes and temporaries carry the
// process id in their names, which lets a later sweep tell whose they were.
std::chrono::system_clock::time_point to_time_point(const struct timespec& ts) {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

// Symlink can only come out when the mode was read without following links, as lstat() and
// list_directory do.
FileKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::Regular;
  if (S_ISDIR(mode)) return FileKind::Directory;
  if (S_ISLNK(mode)) return FileKind::Symlink;
  return FileKind::Other;
}

FileStat to_file_stat(const struct stat& st) {
  return FileStat{kind_of(st.st_mode),
                  static_cast<std::uint64_t>(st.st_size),
                  to_time_point(st.st_mtim),
                  static_cast<std::uint64_t>(st.st_dev),
                  static_cast<std::uint64_t>(st.st_ino),
                  to_time_point(st.st_ctim)};
}

// The fault check comes before the system call, so an injected error leaves no file behind. `make`
// turns the descriptor into the caller's File, which then owns it.
IoResult<File> open_with(FsOp op, const std::filesystem::path& path, int flags, auto make) {
  if (auto err = fault::check(op, path)) return io_error(*err);
  int fd;
  do {
    // The mode counts only when the flags hold O_CREAT, and the umask narrows it. O_CLOEXEC keeps
    // the descriptor out of programs this process starts.
    fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return io_error(errno);
  return make(fd);
}

}  // namespace

std::string error_text(const std::error_code& error) { return error.message(); }

IoResult<File> File::open_read(const std::filesystem::path& path) {
  return open_with(FsOp::Open, path, O_RDONLY, [&](int fd) { return File(fd, path); });
}

IoResult<File> File::create_new(const std::filesystem::path& path) {
  // O_EXCL makes an existing name fail with EEXIST, even when it is a dangling symbolic link.
  return open_with(FsOp::Create, path, O_RDWR | O_CREAT | O_EXCL, [&](int fd) { return File(fd, path); });
}

IoResult<File> File::create_truncate(const std::filesystem::path& path) {
  // Old content is gone as soon as the open succeeds, before the first write.
  return open_with(FsOp::Create, path, O_WRONLY | O_CREAT | O_TRUNC, [&](int fd) { return File(fd, path); });
}

IoResult<File> File::open_append(const std::filesystem::path& path) {
  // O_APPEND puts each write at the current end of the file, wherever earlier reads left the
  // position.
  return open_with(FsOp::Create, path, O_RDWR | O_CREAT | O_APPEND, [&](int fd) { return File(fd, path); });
}

// -1 marks a File that owns nothing; without it, both objects would close the same descriptor.
File::File(File&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }

File& File::operator=(File&& other) noexcept {
  // Without this test a self-move would close the descriptor and then forget it.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

// An error from closing is lost here, so code that must know whether the data arrived calls
// close() itself, as copy_file does.
File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

// May give fewer bytes than asked for; 0 for a non-empty buffer means the end of the file.
// read_full is the one that fills the buffer.
IoResult<std::size_t> File::read(std::span<std::byte> buffer) {
  ssize_t n;
  do {
    n = ::read(fd_, buffer.data(), buffer.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return io_error(errno);
  const auto got = static_cast<std::size_t>(n);
  if (!fault::armed()) return got;
  // The bytes are really read first, then the injector says how many of them count. With got =
  // 4096 and pass = 1000, the position moves back by 3096.
  const auto verdict = fault::check_io(FsOp::Read, path_, buffer.first(got));
  if (verdict.pass == got) return got;
  // Put the position back where the fault sits, so the next read starts there.
  ::lseek(fd_, -static_cast<off_t>(got - verdict.pass), SEEK_CUR);
  if (verdict.error) return io_error(*verdict.error);
  return verdict.pass;
}

// A total below the buffer's size means the end of the file was reached. On an error the count so
// far is not reported.
IoResult<std::size_t> File::read_full(std::span<std::byte> buffer) {
  std::size_t total = 0;
  while (total < buffer.size()) {
    auto n = read(buffer.subspan(total));
    if (!n) return tl::unexpected(n.error());
    if (*n == 0) break;
    total += *n;
  }
  return total;
}

// pread leaves the file position alone, so a cut by the injector needs no seek back. It reads once
// and may fall short of the buffer.
IoResult<std::size_t> File::read_at(std::uint64_t offset, std::span<std::byte> buffer) {
  ssize_t n;
  do {
    n = ::pread(fd_, buffer.data(), buffer.size(), static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return io_error(errno);
  const auto got = static_cast<std::size_t>(n);
  if (!fault::armed()) return got;
  const auto verdict = fault::check_io(FsOp::Read, path_, buffer.first(got));
  if (verdict.pass == got) return got;
  if (verdict.error) return io_error(*verdict.error);
  return verdict.pass;
}

IoResult<void> File::truncate(std::uint64_t size) {
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return io_error(errno);
  return {};
}

IoResult<void> File::write_all(std::span<const std::byte> data) {
  std::vector<std::byte> copy;
  std::optional<int> failure;
  if (fault::armed()) {
    // The caller's bytes are const, so the injector gets a copy to work on.
    copy.assign(data.begin(), data.end());
    const auto verdict = fault::check_io(FsOp::Write, path_, copy);
    // Only the part that passed is written, and the error is held back until that is done. With
    // 100 bytes and pass = 40, 40 reach the file before the failure is returned, as when a disk
    // fails midway.
    data = std::span<const std::byte>(copy).first(verdict.pass);
    failure = verdict.error;
  }
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_error(errno);
    }
    // write() may take less than it was offered, so the loop goes on with the rest.
    data = data.subspan(static_cast<std::size_t>(n));
  }
  if (failure) return io_error(*failure);
  return {};
}

// Flushes the content and what is needed to read it back, such as a new length, but may leave out
// the times. sync() flushes those too.
IoResult<void> File::sync_data() {
  if (auto err = fault::check(FsOp::Sync, path_)) return io_error(*err);
  if (::fdatasync(fd_) != 0) return io_error(errno);
  return {};
}

IoResult<void> File::sync() {
  if (auto err = fault::check(FsOp::Sync, path_)) return io_error(*err);
  if (::fsync(fd_) != 0) return io_error(errno);
  return {};
}

// Waits until the lock is free. flock locks belong to the open file, so two separate opens
// conflict even within one process.
IoResult<void> File::lock_exclusive() {
  if (auto err = fault::check(FsOp::Lock, path_)) return io_error(*err);
  int rc;
  do {
    rc = ::flock(fd_, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return io_error(errno);
  return {};
}

// Has three outcomes: true when the lock was taken, false when another holder has it, and an error
// for anything else.
IoResult<bool> File::try_lock_exclusive() {
  if (auto err = fault::check(FsOp::Lock, path_)) return io_error(*err);
  int rc;
  do {
    rc = ::flock(fd_, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return true;
  if (errno == EWOULDBLOCK) return false;
  return io_error(errno);
}

// Only pages already written out can leave the cache, so dirty data must be synced first for this
// to have its full effect. It is a hint, and its result is ignored.
void File::drop_cache() { ::posix_fadvise(fd_, 0, 0, POSIX_FADV_DONTNEED); }

void File::advise_sequential() { ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL); }

void File::advise_will_need(std::uint64_t offset, std::uint64_t length) {
  ::posix_fadvise(fd_, static_cast<off_t>(offset), static_cast<off_t>(length), POSIX_FADV_WILLNEED);
}

// Works on whole pages and passes over dirty ones, so for freshly written data wait_writeback on
// the same range comes first.
void File::drop_cache_range(std::uint64_t offset, std::uint64_t length) {
  ::posix_fadvise(fd_, static_cast<off_t>(offset), static_cast<off_t>(length), POSIX_FADV_DONTNEED);
}

// Starts writing the range's dirty pages. It flushes neither the file's metadata nor the drive's
// own cache, so it does not take the place of sync().
void File::start_writeback(std::uint64_t offset, std::uint64_t length) {
  ::sync_file_range(fd_, static_cast<off64_t>(offset), static_cast<off64_t>(length), SYNC_FILE_RANGE_WRITE);
}

// Waiting first lets writes already under way finish, so that pages changed since then are written
// too; the last flag waits for those.
void File::wait_writeback(std::uint64_t offset, std::uint64_t length) {
  ::sync_file_range(fd_, static_cast<off64_t>(offset), static_cast<off64_t>(length),
                    SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
}

IoResult<FileStat> File::stat() const {
  if (auto err = fault::check(FsOp::Stat, path_)) return io_error(*err);
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return io_error(errno);
  return to_file_stat(st);
}

// The kernel grants a write lease only while nobody else has the file open. false covers every
// failure without telling which.
bool File::take_write_lease() {
  if (fault::check(FsOp::Lock, path_)) return false;
  // The kernel tells a lease's holder that someone wants the file by a signal. The holder
  // here asks write_lease_held() instead, so the signal is one that is ignored unless
  // handled, and it is addressed to nobody once the lease is in place.
  if (::fcntl(fd_, F_SETSIG, SIGURG) != 0) return false;
  if (::fcntl(fd_, F_SETLEASE, F_WRLCK) != 0) return false;
  (void)::fcntl(fd_, F_SETOWN, 0);
  return true;
}

// When someone else opens the file, the kernel reports the type the lease must drop to, so the
// comparison fails even before the lease is released.
bool File::write_lease_held() const { return ::fcntl(fd_, F_GETLEASE) == F_WRLCK; }

// Lets an opener that is waiting on the lease go on at once, instead of after the kernel's time
// limit.
void File::release_lease() { (void)::fcntl(fd_, F_SETLEASE, F_UNLCK); }

IoResult<void> File::close() {
  if (fd_ < 0) return {};
  const int fd = fd_;
  // Cleared before closing because Linux frees the descriptor even when close() reports an error.
  // A second close could hit a file another thread has just opened under the same number. EINTR is
  // ignored below for the same reason.
  fd_ = -1;
  // The injected error is only noted here; the real close still happens, so simulated failures
  // leak no descriptor.
  const auto injected = fault::check(FsOp::Close, path_);
  if (::close(fd) != 0 && errno != EINTR) return io_error(errno);
  if (injected) return io_error(*injected);
  return {};
}

// Replaces an existing `to` in one step, so readers see either the old file or the new one. Both
// paths must be on the same mount, otherwise it fails with EXDEV.
IoResult<void> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (auto err = fault::check(FsOp::Rename, from)) return io_error(*err);
  if (::rename(from.c_str(), to.c_str()) != 0) return io_error(errno);
  return {};
}

namespace {

// How a volume lets a file take a name only while it is free, best first.
enum class NoReplaceWay : std::uint8_t { KernelRename, Link, Placeholder };

// Learnt once per volume (st_dev) and kept for the life of the process. A volume whose
// number is later reused by another file system at worst takes a slower way that still
// never replaces: each way falls back to the next when the file system refuses it.
std::mutex g_ways_mutex;
std::unordered_map<std::uint64_t, NoReplaceWay> g_ways;  // Guarded by g_ways_mutex

std::optional<std::uint64_t> volume_of(const std::filesystem::path& dir) {
  struct stat st {};
  // The parent of a bare file name is an empty path, which stands for the current directory.
  if (::stat(dir.empty() ? "." : dir.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_dev);
}

// A volume not met before, or one that could not be identified, starts with the best way.
NoReplaceWay known_way(std::optional<std::uint64_t> volume) {
  // A simulated file system (the fault injector) must not be remembered for the real one.
  if (!volume || fault::armed()) return NoReplaceWay::KernelRename;
  std::lock_guard lock(g_ways_mutex);
  const auto found = g_ways.find(*volume);
  return found == g_ways.end() ? NoReplaceWay::KernelRename : found->second;
}

void remember_way(std::optional<std::uint64_t> volume, NoReplaceWay way) {
  if (!volume || fault::armed()) return;
  std::lock_guard lock(g_ways_mutex);
  g_ways[*volume] = way;
}

// The errors by which a file system says it cannot do the operation at all.
bool refuses_kernel_rename(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }
// link() gives EPERM where the file system has no hard links, and EMLINK when the file has reached
// its limit of names. In both cases the placeholder way can still work.
bool refuses_link(int err) { return err == EPERM || err == ENOSYS || err == EOPNOTSUPP || err == EMLINK; }

// Like the two functions after it, gives 0 or an errno value, so that rename_no_replace can tell a
// refusal from a real failure.
int kernel_rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (auto err = fault::check(FsOp::RenameNoReplace, to)) return *err;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  return errno;
}

int link_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (auto err = fault::check(FsOp::Link, to)) return *err;
  // link() never replaces: it fails with EEXIST when `to` is taken. Removing the old name
  // afterwards turns the link into a move.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  // Both names hold the file now; should this unlink fail, the start-up sweep removes the
  // temporary name.
  ::unlink(from.c_str());
  return 0;
}

// For file systems with neither (exFAT and FAT through FUSE): the final name is taken first
// by creating it exclusively, then the finished file is renamed over that empty placeholder.
// Creating it fails on any existing file, whatever the case of its name on a file system
// that ignores case, so nothing that was there is ever replaced.
int rename_over_placeholder(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (auto err = fault::check(FsOp::Create, to)) return *err;
  const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  // Taken from the open descriptor, so it identifies the file created here even if the name has
  // changed hands since.
  struct stat held {};
  const bool known = ::fstat(fd, &held) == 0;
  ::close(fd);
  int err = 0;
  // An injected failure must not return at once: the placeholder already exists and has to be
  // cleared below.
  if (auto injected = fault::check(FsOp::Rename, from)) {
    err = *injected;
  } else if (::rename(from.c_str(), to.c_str()) != 0) {
    err = errno;
  }
  if (err == 0) return 0;
  // Only the empty placeholder made above goes; whatever may have replaced it stays.
  struct stat now {};
  // lstat looks at the name itself, not at what a link there points to. Device, inode and zero
  // size must all match, and if fstat failed above, nothing is removed.
  if (known && ::lstat(to.c_str(), &now) == 0 && now.st_dev == held.st_dev && now.st_ino == held.st_ino &&
      now.st_size == 0) {
    ::unlink(to.c_str());
  }
  return err;
}

}  // namespace

// Tries the known way for the target's volume and moves on to the next only when the file system
// refuses it. On a volume that refuses the first two, the first successful call walks through all
// three; later calls go straight to the placeholder.
IoResult<void> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (auto err = fault::check(FsOp::Rename, from)) return io_error(*err);
  const auto volume = volume_of(to.parent_path());
  NoReplaceWay way = known_way(volume);
  int err = 0;
  if (way == NoReplaceWay::KernelRename) {
    err = kernel_rename_no_replace(from, to);
    if (!refuses_kernel_rename(err)) {
      // Success and EEXIST both show that the volume supports this way. Other errors, such as
      // ENOENT, say nothing about the volume and are not remembered.
      if (err == 0 || err == EEXIST) remember_way(volume, way);
      return err == 0 ? IoResult<void>{} : io_error(err);
    }
    way = NoReplaceWay::Link;
  }
  if (way == NoReplaceWay::Link) {
    err = link_no_replace(from, to);
    if (!refuses_link(err)) {
      if (err == 0 || err == EEXIST) remember_way(volume, way);
      return err == 0 ? IoResult<void>{} : io_error(err);
    }
    way = NoReplaceWay::Placeholder;
  }
  err = rename_over_placeholder(from, to);
  if (err == 0 || err == EEXIST) remember_way(volume, way);
  return err == 0 ? IoResult<void>{} : io_error(err);
}

// Makes changes to names last through a power cut: syncing a file does not by itself save its
// entry in the directory.
IoResult<void> sync_directory(const std::filesystem::path& dir) {
  if (auto err = fault::check(FsOp::Sync, dir)) return io_error(*err);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return io_error(errno);
  const int rc = ::fsync(fd);
  // Saved at once, because close() may change errno.
  const int saved = errno;
  ::close(fd);
  // EINVAL means the file system cannot sync directories, which counts as success.
  if (rc != 0 && saved != EINVAL) return io_error(saved);
  return {};
}

IoResult<void> remove_file(const std::filesystem::path& path) {
  if (auto err = fault::check(FsOp::Unlink, path)) return io_error(*err);
  if (::unlink(path.c_str()) != 0) return io_error(errno);
  return {};
}

IoResult<FileStat> stat(const std::filesystem::path& path) {
  if (auto err = fault::check(FsOp::Stat, path)) return io_error(*err);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return io_error(errno);
  return to_file_stat(st);
}

// Describes a symbolic link itself, so a dangling link succeeds here while stat() fails with
// ENOENT.
IoResult<FileStat> lstat(const std::filesystem::path& path) {
  if (auto err = fault::check(FsOp::Stat, path)) return io_error(*err);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return io_error(errno);
  return to_file_stat(st);
}

// The first variable that is set and not empty wins. Whether the directory exists is not checked.
std::filesystem::path temporary_directory() {
  for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return "/tmp";
}

IoResult<std::filesystem::path> make_unique_directory(const std::filesystem::path& parent, std::string_view prefix) {
  // mkdtemp writes the chosen letters over the six X's in place, so the string must be writable
  // and afterwards holds the result.
  std::string pattern = (parent / prefix).native() + "XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return io_error(errno);
  return std::filesystem::path(std::move(pattern));
}

// Errors are dropped, so part of the tree may remain.
void remove_tree(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

IoResult<void> make_directories(const std::filesystem::path& path) {
  if (path.empty()) return {};
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return io_error(ENOTDIR);
  }
  // The root is its own parent, so the comparison ends the recursion there. For /a/b/c with only
  // /a present, /a/b is made first and then /a/b/c.
  if (path.has_parent_path() && path.parent_path() != path) {
    if (auto parent = platform::make_directories(path.parent_path()); !parent) return parent;
  }
  if (auto err = fault::check(FsOp::MakeDir, path)) return io_error(*err);
  // EEXIST means someone else made the name between the check and this call.
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return io_error(errno);
  return {};
}

// `base` itself is never created when given: if it is missing the call fails, so a drive that has
// gone is not replaced by plain folders at its mount point.
IoResult<void> make_directories_below(const std::filesystem::path& base, const std::filesystem::path& path) {
  if (base.empty()) return make_directories(path);
  const auto existing = platform::stat(base);
  if (!existing) return tl::unexpected(existing.error());
  if (existing->kind != FileKind::Directory) return io_error(ENOTDIR);
  if (!path_starts_with(path, base)) return io_error(EXDEV);
  // The directories between `base` and `path`, nearest to `base` first.
  std::vector<std::filesystem::path> missing;
  // Climbs from `path` until it meets `base` or a directory that exists; everything above such a
  // directory exists too.
  for (std::filesystem::path current = path; !paths_equal(current, base); current = current.parent_path()) {
    struct stat st {};
    if (::stat(current.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return io_error(ENOTDIR);
      break;
    }
    missing.push_back(current);
    // The parent of the root is the root again, so without this stop the climb could go on for
    // ever.
    if (!current.has_relative_path()) break;
  }
  // Collected from the deepest up, so made in reverse: for base /m and path /m/a/b the list is
  // /m/a/b, /m/a, and /m/a must come first.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (auto err = fault::check(FsOp::MakeDir, *it)) return io_error(*err);
    if (::mkdir(it->c_str(), 0755) != 0 && errno != EEXIST) return io_error(errno);
  }
  return {};
}

// An unlisted file system or a failed statfs gives false, so doubt counts as no proof.
bool metadata_proves_identity(const std::filesystem::path& path) {
  struct statfs fs {};
  if (::statfs(path.c_str(), &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2 and ext3 too
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case TMPFS_MAGIC: return true;
    default: return false;
  }
}

namespace {

IoResult<struct statvfs> statvfs_of(const std::filesystem::path& path) {
  if (auto err = fault::check(FsOp::Stat, path)) return io_error(*err);
  struct statvfs vfs {};
  if (::statvfs(path.c_str(), &vfs) != 0) return io_error(errno);
  return vfs;
}

}  // namespace

IoResult<std::uint64_t> free_space(const std::filesystem::path& path) {
  return statvfs_of(path).map([](const struct statvfs& v) {
    // f_bavail leaves out blocks reserved for root, and the counts are in units of f_frsize, not
    // f_bsize. 1000 blocks of 4096 bytes give 4,096,000.
    return static_cast<std::uint64_t>(v.f_bavail) * static_cast<std::uint64_t>(v.f_frsize);
  });
}

IoResult<VolumeSpace> volume_space(const std::filesystem::path& path) {
  const auto info = platform::stat(path);
  if (!info) return tl::unexpected(info.error());
  return statvfs_of(path).map([&](const struct statvfs& v) {
    const auto block = static_cast<std::uint64_t>(v.f_frsize);
    // A reported block size of 0 becomes 1, so the caller can divide by it.
    return VolumeSpace{info->device, static_cast<std::uint64_t>(v.f_bavail) * block, block == 0 ? 1 : block};
  });
}

IoResult<std::uint64_t> total_space(const std::filesystem::path& path) {
  return statvfs_of(path).map([](const struct statvfs& v) {
    // f_blocks includes the blocks reserved for root, so free_space can stay below this even on an
    // empty volume.
    return static_cast<std::uint64_t>(v.f_blocks) * static_cast<std::uint64_t>(v.f_frsize);
  });
}

// Resolves symbolic links and needs the path to exist; absolute() does neither.
IoResult<std::filesystem::path> canonical(const std::filesystem::path& path) {
  std::error_code error;
  auto resolved = std::filesystem::canonical(path, error);
  if (error) return tl::unexpected(error);
  return resolved;
}

IoResult<std::filesystem::path> absolute(const std::filesystem::path& path) {
  std::error_code error;
  auto joined = std::filesystem::absolute(path, error);
  if (error) return tl::unexpected(error);
  return joined;
}

// With only /a present, /a/b/c gives /a. The result may itself be missing: a relative "x/y" of
// which nothing exists ends at "x". Any stat failure moves it up, not just a missing name.
std::filesystem::path nearest_existing_ancestor(const std::filesystem::path& path) {
  std::filesystem::path probe = path;
  while (true) {
    struct stat st {};
    if (::stat(probe.c_str(), &st) == 0) return probe;
    if (!probe.has_parent_path() || probe.parent_path() == probe) return probe;
    probe = probe.parent_path();
  }
}

// Reads until the end instead of trusting the reported size, which is 0 for files such as those in
// /proc.
IoResult<std::string> read_file(const std::filesystem::path& path) {
  auto file = File::open_read(path);
  if (!file) return tl::unexpected(file.error());
  std::string content;
  std::array<std::byte, 64 * 1024> buffer;
  while (true) {
    auto got = file->read(buffer);
    if (!got) return tl::unexpected(got.error());
    if (*got == 0) return content;
    content.append(reinterpret_cast<const char*>(buffer.data()), *got);
  }
}

bool source_root_gone(const std::filesystem::path& root, std::optional<std::uint64_t> device_at_start) {
  const auto now = platform::stat(root);
  if (!now) return true;
  // After an unmount the mount point's folder can still be there, but it then belongs to the file
  // system beneath and has another device number.
  if (device_at_start && now->device != *device_at_start) return true;
  // stat may be answered from cached data after the device has gone, so the folder must also be
  // listable.
  return !list_directory(root).has_value();
}

namespace {

// "<pid>" or "<pid>-<digits>": the process id, when `rest` has that form.
std::optional<pid_t> temporary_owner(std::string_view rest) {
  const auto dash = rest.find('-');
  const std::string_view pid_text = rest.substr(0, dash);
  const std::string_view tail = dash == std::string_view::npos ? std::string_view() : rest.substr(dash + 1);
  const auto all_digits = [](std::string_view t) {
    // Ten digits at most keeps stoll below from overflowing.
    return !t.empty() && t.size() <= 10 && t.find_first_not_of("0123456789") == std::string_view::npos;
  };
  // "4211" and "4211-7" both give 4211, while "4211-" is refused for its empty tail.
  if (!all_digits(pid_text) || (dash != std::string_view::npos && !all_digits(tail))) return std::nullopt;
  const long long pid = std::stoll(std::string(pid_text));
  // Ten digits can still exceed pid_t, and kill() takes 0 and negative numbers as process groups,
  // so both ends are checked.
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return std::nullopt;
  return static_cast<pid_t>(pid);
}

// Signal 0 only tests whether the process exists; EPERM means it does, under another user. Our own
// id counts as ended because an earlier process may have had the same number, so a sweep must come
// before this process makes files with that prefix.
bool process_ended(pid_t pid) { return pid == ::getpid() || (::kill(pid, 0) != 0 && errno == ESRCH); }

}  // namespace

// Removes only regular files named `prefix` plus an owner id whose process has ended. A directory
// that cannot be listed gives 0, and a file that cannot be removed is not counted.
std::uint64_t remove_orphaned_temporaries(const std::filesystem::path& dir, std::string_view prefix) {
  auto entries = list_directory(dir);
  if (!entries) return 0;
  std::uint64_t removed = 0;
  for (const auto& entry : *entries) {
    if (entry.kind != FileKind::Regular || !std::string_view(entry.name).starts_with(prefix)) continue;
    const auto owner = temporary_owner(std::string_view(entry.name).substr(prefix.size()));
    if (!owner || !process_ended(*owner)) continue;
    if (remove_file(dir / entry.name)) ++removed;
  }
  return removed;
}

// Writes zeros instead of only setting a length, because a sparse file would take up no blocks.
// true means the file was made, even if the disk filled before all `bytes` were written.
bool hold_room(const std::filesystem::path& path, std::uint64_t bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  static const std::array<char, 64 * 1024> zeros{};
  while (bytes > 0) {
    // The last piece is cut to what is left: 100,000 bytes go out as 65,536 and then 34,464.
    const ssize_t n = ::write(fd, zeros.data(), static_cast<std::size_t>(std::min<std::uint64_t>(bytes, zeros.size())));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes -= static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  return true;
}

void give_back_room(const std::filesystem::path& path) { ::unlink(path.c_str()); }

namespace {

// Creates an empty probe file of a unique name in `dir`; gives its name, or nothing when it
// cannot be made. Start-up removes those a crash left.
std::optional<std::string> make_probe(const std::filesystem::path& dir) {
  // The process id keeps processes apart and the counter keeps threads and calls apart. The
  // resulting "<pid>-<digits>" is the form temporary_owner accepts.
  static std::atomic<std::uint64_t> counter{0};
  std::string name =
      std::string(kCaseProbePrefix) + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
  const int fd = ::open((dir / name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  ::close(fd);
  return name;
}

// True when `dir`/`name` names an existing entry.
bool entry_exists(const std::filesystem::path& dir, const std::string& name) {
  struct stat st {};
  // lstat also finds a dangling link. Any error, not just a missing name, counts as no entry.
  return ::lstat((dir / name).c_str(), &st) == 0;
}

}  // namespace

std::optional<bool> names_ignore_case(const std::filesystem::path& dir) {
  const auto probe = make_probe(dir);
  if (!probe) return std::nullopt;
  std::string variant = *probe;
  // Digits do not change, so the prefix must hold a lower-case letter; otherwise the variant would
  // equal the probe and be found on any file system.
  for (char& c : variant) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const bool one_file = entry_exists(dir, variant);
  ::unlink((dir / *probe).c_str());
  return one_file;
}

// Tests by effect: a file made in `a` must show up in `b`. This also recognises one folder reached
// through two mounts, where the paths differ. Nothing is returned when the probe cannot be made in
// `a`.
std::optional<bool> same_directory(const std::filesystem::path& a, const std::filesystem::path& b) {
  const auto probe = make_probe(a);
  if (!probe) return std::nullopt;
  const bool one_folder = entry_exists(b, *probe);
  ::unlink((a / *probe).c_str());
  return one_folder;
}

IoResult<void> probe_writable(const std::filesystem::path& dir) {
  static std::atomic<std::uint64_t> counter{0};
  const std::filesystem::path probe =
      dir / (std::string(kWriteProbePrefix) + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)));
  auto file = File::create_new(probe);
  if (!file) return tl::unexpected(file.error());
  // The outcome of closing is kept, since some file systems report a failed write only then.
  const auto closed = file->close();
  // Made, so the folder takes files; a probe that cannot be removed is swept at the next start.
  (void)remove_file(probe);
  return closed;
}

// Overwrites `to`, and on a failure midway leaves there what was written so far, which is the
// caller's to remove. Success means the content was synced; the new name needs sync_directory as
// well.
IoResult<void> copy_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (auto err = fault::check(FsOp::Copy, to)) return io_error(*err);
  auto in = File::open_read(from);
  if (!in) return tl::unexpected(in.error());
  auto out = File::create_truncate(to);
  if (!out) return tl::unexpected(out.error());
  std::vector<std::byte> buffer(1 << 20);
  while (true) {
    auto n = in->read(buffer);
    if (!n) return tl::unexpected(n.error());
    if (*n == 0) break;
    if (auto w = out->write_all(std::span<const std::byte>(buffer).first(*n)); !w) return w;
  }
  if (auto s = out->sync(); !s) return s;
  return out->close();
}

IoResult<std::vector<DirEntry>> list_directory(const std::filesystem::path& dir) {
  if (auto err = fault::check(FsOp::ReadDir, dir)) return io_error(*err);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return io_error(errno);
  std::vector<DirEntry> entries;
  // This descriptor belongs to `d` and goes with closedir, so it must not be closed separately.
  const int dfd = ::dirfd(d);
  while (true) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      const int err = errno;
      ::closedir(d);
      // A failure midway discards the entries gathered so far, so a partial list is never taken
      // for a whole one.
      if (err != 0) return io_error(err);
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    int err = fault::check(FsOp::StatEntry, dir / name).value_or(0);
    // Links are not followed, so a link is listed as Symlink. Looking up relative to the open
    // directory stays right even if its path is renamed meanwhile.
    if (err == 0 && ::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) err = errno;
    if (err == ENOENT) continue;  // gone while listing
    if (err != 0) {
      // Listed but not examinable (a folder that can be read but not entered): kept, so
      // the caller can tell that this directory was not fully read.
      entries.push_back(
          DirEntry{std::string(name), FileKind::Other, 0, {}, std::error_code(err, std::generic_category())});
      continue;
    }
    entries.push_back(DirEntry{
        std::string(name), kind_of(st.st_mode), static_cast<std::uint64_t>(st.st_size), to_time_point(st.st_mtim), {}});
  }
  return entries;
}

}  // namespace quarvelline::platform
