// The file layer: every file system call of the pipeline, the configuration and the
// scanners goes through here, so the fault injector (fault.h) can fail or corrupt it.
// Errors are std::error_code values in the generic (errno) category; error_text() gives
// the system's text for them. File objects are used by one thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace quarvelline::platform {

// The type itself is [[nodiscard]], as Result is: a dropped failure of a write, flush,
// close or rename does not compile (with -Werror); a call whose outcome truly does not
// matter says why beside a (void) cast.
template <class T>
class [[nodiscard]] IoResult : public tl::expected<T, std::error_code> {
  using Base = tl::expected<T, std::error_code>;

 public:
  using Base::Base;
  using Base::operator=;
  IoResult() = default;
  // From the expected that tl's map() and friends return.
  IoResult(const Base& other) : Base(other) {}
  IoResult(Base&& other) : Base(std::move(other)) {}
};

inline tl::unexpected<std::error_code> io_error(int err) {
  return tl::unexpected<std::error_code>(std::error_code(err, std::generic_category()));
}

// The operating system's text for an error ("No such file or directory").
std::string error_text(const std::error_code& error);

enum class FileKind { Regular, Directory, Symlink, Other };

struct FileStat {
  FileKind kind = FileKind::Other;
  std::uint64_t size = 0;
  std::chrono::system_clock::time_point modified;
  std::uint64_t device = 0;  // st_dev: equal devices mean the same volume
  std::uint64_t inode = 0;
  // st_ctime: set by the system on every change of the file's content or attributes,
  // setting its modification time back included.
  std::chrono::system_clock::time_point changed;
};

// A file as it was when read: one whose identity changed since has been replaced, grown, cut or
// edited.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::chrono::system_clock::time_point modified;
  // Absent when the file was looked at before its last rename (which sets it anew).
  std::optional<std::chrono::system_clock::time_point> changed{};

  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

inline FileIdentity identity_of(const FileStat& stat) {
  return FileIdentity{.device = stat.device,
                      .inode = stat.inode,
                      .size = stat.size,
                      .modified = stat.modified,
                      .changed = stat.changed};
}

class File {
 public:
  // Opens an existing file for reading.
  static IoResult<File> open_read(const std::filesystem::path& path);
  // Creates a file that must not exist yet (EEXIST otherwise), for writing and reading.
  static IoResult<File> create_new(const std::filesystem::path& path);
  // Creates the file or truncates an existing one, for writing.
  static IoResult<File> create_truncate(const std::filesystem::path& path);
  // Opens for reading and appending, creating the file when missing.
  static IoResult<File> open_append(const std::filesystem::path& path);

  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();  // closes without reporting errors

  bool is_open() const { return fd_ >= 0; }
  const std::filesystem::path& path() const { return path_; }

  // Reads up to buffer.size() bytes; 0 means end of file.
  IoResult<std::size_t> read(std::span<std::byte> buffer);
  // Reads until the buffer is full or the file ends; gives the number of bytes read.
  IoResult<std::size_t> read_full(std::span<std::byte> buffer);
  // Reads up to buffer.size() bytes at `offset` without moving the file position.
  IoResult<std::size_t> read_at(std::uint64_t offset, std::span<std::byte> buffer);
  // Cuts the file (or extends it with zeros) to `size` bytes.
  IoResult<void> truncate(std::uint64_t size);
  // Writes every byte (retrying short writes).
  IoResult<void> write_all(std::span<const std::byte> data);
  IoResult<void> write_all(std::string_view text) {
    return write_all(std::as_bytes(std::span(text.data(), text.size())));
  }
  // fdatasync: the data (and the size) is on the device.
  IoResult<void> sync_data();
  // fsync: data and every attribute is on the device.
  IoResult<void> sync();
  // Exclusive lock on the whole file; waits for other holders. Per open file, so it also
  // excludes other threads of this process that opened the file themselves.
  IoResult<void> lock_exclusive();
  // The same without waiting: false when another open file holds the lock.
  IoResult<bool> try_lock_exclusive();
  // Drops the file's cached pages, so the next read comes from the device.
  // Only meaningful once the data is durable.
  void drop_cache();
  // Tells the system the file is read once from start to end.
  void advise_sequential();
  // Asks the system to start reading a byte range into the page cache, without waiting.
  void advise_will_need(std::uint64_t offset, std::uint64_t length);
  // Drops the cached pages of one byte range (clean pages only; dirty ones stay).
  void drop_cache_range(std::uint64_t offset, std::uint64_t length);
  // Starts writing a byte range out to the device without waiting for it.
  void start_writeback(std::uint64_t offset, std::uint64_t length);
  // Waits until a byte range is written out (data only: durability still needs sync()).
  void wait_writeback(std::uint64_t offset, std::uint64_t length);
  IoResult<FileStat> stat() const;
  // Takes a write lease on the file: from then on anyone opening or truncating it (this
  // process too) breaks the lease, which write_lease_held() then tells. False when no lease
  // can be had: the file is open elsewhere, or its file system grants none. A Lock fault
  // refuses it.
  bool take_write_lease();
  // True while the lease is held and nobody has asked for the file since it was taken.
  bool write_lease_held() const;
  // Gives the lease up, so an open waiting for it goes ahead. Closing gives it up too.
  void release_lease();
  // Closes and reports the error of close(2).
  IoResult<void> close();

 private:
  File(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}

  int fd_ = -1;
  std::filesystem::path path_;
};

// rename(2): replaces an existing target.
IoResult<void> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to);
// Renames only when `to` does not exist (EEXIST otherwise), on every file system: with
// RENAME_NOREPLACE, else link + unlink, else by creating `to` exclusively and renaming over
// that placeholder (removed again when the rename fails). The way a volume supports is
// learnt by its first rename and kept.
IoResult<void> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);
// fsync of a directory, so the renames and creations inside it are durable.
IoResult<void> sync_directory(const std::filesystem::path& dir);
IoResult<void> remove_file(const std::filesystem::path& path);
// stat(2), following links.
IoResult<FileStat> stat(const std::filesystem::path& path);
// lstat(2): a link is reported as a link.
IoResult<FileStat> lstat(const std::filesystem::path& path);
// True when `path` is a directory or a link to one; false for anything else and when it
// cannot be stat'ed.
inline bool is_existing_directory(const std::filesystem::path& path) {
  auto info = stat(path);
  return info && info->kind == FileKind::Directory;
}
// Creates the directory and its missing parents; an existing directory is fine.
IoResult<void> make_directories(const std::filesystem::path& path);
// Creates the missing directories of `path` below `base` only: `base` must already be a
// directory (ENOENT otherwise), so a folder on an absent drive's mount point is never made
// on the disk beneath it. An empty `base` creates every missing parent, as above.
IoResult<void> make_directories_below(const std::filesystem::path& base, const std::filesystem::path& path);
// True where a file's identity (device, inode, size, modification and change times) proves
// that its content is unchanged: on local file systems that keep inode numbers and set the
// change time on every write, to the nanosecond (ext2/3/4, XFS, Btrfs, F2FS, tmpfs).
// Elsewhere (FAT, exFAT, NTFS, FUSE, network file systems, or a path that cannot be
// queried) a file may be rewritten without its identity showing it: only reading it proves
// what it holds.
bool metadata_proves_identity(const std::filesystem::path& path);
// Bytes available to an unprivileged user on the volume of `path` (which must exist).
IoResult<std::uint64_t> free_space(const std::filesystem::path& path);
// The volume of an existing path as free-space checks need it.
struct VolumeSpace {
  std::uint64_t device = 0;      // st_dev: one value per mounted volume
  std::uint64_t available = 0;   // bytes available to an unprivileged user
  std::uint64_t block_size = 1;  // a file takes whole blocks of this size
};
IoResult<VolumeSpace> volume_space(const std::filesystem::path& path);
// Total size of the volume of `path`.
IoResult<std::uint64_t> total_space(const std::filesystem::path& path);
// The absolute form of an existing `path`, every link, "." and ".." resolved.
IoResult<std::filesystem::path> canonical(const std::filesystem::path& path);
// `path` joined to the working directory when relative; nothing is resolved.
IoResult<std::filesystem::path> absolute(const std::filesystem::path& path);
// The nearest ancestor of `path` (or `path` itself) that exists.
std::filesystem::path nearest_existing_ancestor(const std::filesystem::path& path);
// True when a source root (a card's mount point) has gone away: it cannot be stat'ed, it
// now lies on another device than `device_at_start` (the empty mount-point directory left
// behind), or it cannot be listed.
bool source_root_gone(const std::filesystem::path& root, std::optional<std::uint64_t> device_at_start);

// The whole content of a file, as bytes.
IoResult<std::string> read_file(const std::filesystem::path& path);

// Creates `path` (which must not exist) holding `bytes` zero bytes, written out so that
// every file system counts them, or as many as the volume has room for: room kept for a
// later write, given back by removing the file. False when the file cannot be created.
// These and names_ignore_case() do not go through the fault injector: they only prepare
// for the writes that do.
bool hold_room(const std::filesystem::path& path, std::uint64_t bytes);
void give_back_room(const std::filesystem::path& path);

// Whether the file system holding the directory `dir` takes two names that differ only in
// case for one file (FAT, exFAT, NTFS with the Windows rules, case-folding folders), learnt
// by creating a probe file ("<kCaseProbePrefix><pid>-<n>") and looking it up in upper case.
// Nothing when the probe cannot be made.
inline constexpr std::string_view kCaseProbePrefix = ".quarvelline-case-probe-";
std::optional<bool> names_ignore_case(const std::filesystem::path& dir);
// Whether the existing directories `a` and `b` are one folder, however each is spelt (a
// link, "..", another case on a volume that ignores case, where exfat-fuse even gives each
// spelling its own inode number): a probe file named as above is created in `a` and looked
// for in `b`. Nothing when the probe cannot be made.
std::optional<bool> same_directory(const std::filesystem::path& a, const std::filesystem::path& b);

// Whether a file can be made in the directory `dir`, learnt by creating an empty one
// ("<kWriteProbePrefix><pid>-<n>") and removing it again: a read-only volume, or a folder
// this user may not write in, gives the system's error.
inline constexpr std::string_view kWriteProbePrefix = ".quarvelline-write-probe-";
IoResult<void> probe_writable(const std::filesystem::path& dir);

// Removes the files in `dir` named `prefix` followed by a process id, optionally followed by
// "-" and more digits, whose process has ended or is this one: temporary files of writes
// that a crash cut short. A live process's file stays. Gives the number removed.
std::uint64_t remove_orphaned_temporaries(const std::filesystem::path& dir, std::string_view prefix);

// The folder for temporary files: the first of $TMPDIR, $TMP, $TEMP and $TEMPDIR that is
// set, else /tmp. Nothing is checked on the disk.
std::filesystem::path temporary_directory();
// Creates a new folder in `parent` that only this user may enter, named `prefix` followed
// by six random characters, and gives its path.
IoResult<std::filesystem::path> make_unique_directory(const std::filesystem::path& parent, std::string_view prefix);
// Removes `path` and everything below it, without following links; errors are ignored.
void remove_tree(const std::filesystem::path& path);

// Copies a whole file, replacing the target (used for backups).
IoResult<void> copy_file(const std::filesystem::path& from, const std::filesystem::path& to);

struct DirEntry {
  std::string name;  // bytes of the name, not necessarily UTF-8
  FileKind kind = FileKind::Other;
  std::uint64_t size = 0;
  std::chrono::system_clock::time_point modified;
  // Set when the entry is listed but its attributes cannot be read (the directory can be
  // read but not entered); kind is then Other, size and time unknown.
  std::error_code error;
};

// Lists a directory without following links; "." and ".." are left out; order is the
// file system's. An entry that vanishes while listing is skipped; one that cannot be
// examined is kept with its error.
IoResult<std::vector<DirEntry>> list_directory(const std::filesystem::path& dir);

}  // namespace quarvelline::platform
