// Test fault injection for the file layer. Tests run as root, where permission tricks do
// not fail, so every file operation of src/platform asks this injector first. It is inert
// (one relaxed atomic load per call) unless a test arms a rule with ScopedFault.
// Rules may be armed and checked from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <span>

namespace quarvelline::platform {

enum class FsOp {
  Open,             // opening an existing file for reading
  Create,           // creating a file (create-new, create-or-truncate, open for append)
  Read,             // reading from an open file
  Write,            // writing to an open file
  Sync,             // fsync / fdatasync of a file or directory
  Close,            // closing a written file
  Lock,             // exclusive file lock
  Rename,           // rename of the source path (either kind)
  RenameNoReplace,  // the kernel's no-replace rename, matched on the target path
  Link,             // a hard link, matched on the new name
  Unlink,           // removing a file
  Stat,             // stat / lstat
  ReadDir,          // listing a directory
  StatEntry,        // examining one entry of a directory listing (the entry's path matches)
  MakeDir,          // creating a directory
  Copy,             // copying a whole file (the destination path matches)
};

struct FaultRule {
  FsOp op = FsOp::Write;
  // The rule applies to this path and to everything below it (compared by components).
  std::filesystem::path path;
  // errno given to the failing call. 0 with `corrupt` false only observes (counts hits).
  int error = 5;  // EIO
  // Matching calls that succeed before the rule fires.
  std::uint64_t skip_calls = 0;
  // Read and Write: bytes (summed over the matching calls) that pass before the rule fires.
  std::uint64_t skip_bytes = 0;
  // How many times the rule fires before it is spent.
  std::uint64_t times = std::numeric_limits<std::uint64_t>::max();
  // Read and Write: flip the bits of the byte at `skip_bytes` instead of failing.
  bool corrupt = false;
  // Operations without bytes: when set, the rule neither fails nor corrupts; each time it
  // fires it calls this with the call's path, outside the injector's lock, before the
  // operation goes on. Lets a test act at an exact point of a run (another program at work
  // on the same files).
  std::function<void(const std::filesystem::path&)> action{};
};

// Arms a rule for the lifetime of the object.
class ScopedFault {
 public:
  explicit ScopedFault(FaultRule rule);
  ~ScopedFault();
  ScopedFault(const ScopedFault&) = delete;
  ScopedFault& operator=(const ScopedFault&) = delete;

  // Calls that matched the rule's operation and path so far.
  std::uint64_t matched() const;
  // Times the rule fired.
  std::uint64_t fired() const;

 private:
  std::uint64_t id_;
};

namespace fault {

// For operations without bytes: the errno to fail with, if a rule fires.
std::optional<int> check(FsOp op, const std::filesystem::path& path);

// For Read and Write of `length` bytes. On return `length` is how many bytes may go
// through; the errno is set when the call must then fail. A corruption rule flips a byte of
// `data` in place (for Write, callers pass a copy they own).
struct IoVerdict {
  std::size_t pass;
  std::optional<int> error;
};
IoVerdict check_io(FsOp op, const std::filesystem::path& path, std::span<std::byte> data);

// True when any rule is armed.
bool armed();

}  // namespace fault
}  // namespace quarvelline::platform
