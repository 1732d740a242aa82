// PartialFile: a media file being written under a temporary sibling name
// ("<name>.partial-<16 hex>") that takes its final name only once it is completely written,
// flushed and closed. Destroying one that was not committed deletes its temporary file.
// A PartialFile is owned by one thread at a time (moved, never shared); the name counter is
// the only shared state. sweep_stale_partials removes the leftovers of a crash at start-up.
//
// A large file can be read back while it is written (read_back_while_writing): each window
// of kWritebackWindow bytes, once written out to the device and its cached pages dropped,
// is read back and hashed, and the commit reads back the rest after the file is durable.
// From the first read-back to the commit the file is held under a write lease, so nobody
// can open it unnoticed: if anyone does, or a window cannot be read, the read-back is given
// up and the copy must be read back whole after its commit, as every smaller copy is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <tl/expected.hpp>

#include "platform/file.h"

namespace quarvelline {

// Size of the write buffer, equal to the chunks the readers hand over.
inline constexpr std::size_t kPartialBufferSize = 1024 * 1024;
// How much of a file is written before its write-back to the device is started.
inline constexpr std::uint64_t kWritebackWindow = 64ull * 1024 * 1024;

// How a commit treats a file already at the final path.
enum class CommitMode {
  // Replace it: only after an explicit Overwrite decision.
  Replace,
  // Fail with EEXIST and leave it alone: for targets chosen because they were free.
  NoReplace,
};

// What reading a copy back while it was written proves: the hash of its bytes as read back
// from the device, and the file as it was once the last of them had been read. Nobody but
// the writer had the file open meanwhile.
struct ReadBackProof {
  std::string hash;  // BLAKE3, 64 lower-case hex digits
  platform::FileIdentity identity;
  std::uint64_t reported = 0;  // bytes already told to the read-back progress

  friend bool operator==(const ReadBackProof&, const ReadBackProof&) = default;
};

// A commit's outcome: where the file now is, and the proof when it was read back while
// written.
struct Committed {
  std::filesystem::path path;
  std::optional<ReadBackProof> read_back;
};

struct PartialCreateError {
  enum class Kind {
    TemporaryExists,  // the temporary name is taken ("destination locked")
    Other,            // directories or the temporary file could not be created
  };
  Kind kind = Kind::Other;
  std::error_code error;

  friend bool operator==(const PartialCreateError&, const PartialCreateError&) = default;
};

struct WindowReadBack;

class PartialFile {
 public:
  // Creates the missing parent directories of `final_path` below `root` (which must exist;
  // an empty root allows every parent) and a new temporary sibling for it. `file_id` is the
  // copy engine's number of the file (0 outside the engine).
  [[nodiscard]] static tl::expected<PartialFile, PartialCreateError> create(const std::filesystem::path& final_path,
                                                                            std::uint64_t file_id,
                                                                            const std::filesystem::path& root = {});
  // As create(), with the 64-bit value of the temporary name given instead of drawn.
  [[nodiscard]] static tl::expected<PartialFile, PartialCreateError> create_with_name_value(
      const std::filesystem::path& final_path, std::uint64_t file_id, std::uint64_t name_value,
      const std::filesystem::path& root = {});

  PartialFile(PartialFile&& other) noexcept;
  PartialFile& operator=(PartialFile&& other) noexcept;
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  // Without a commit: writes out the buffer (errors ignored), closes, deletes the temporary.
  ~PartialFile();

  // Reads the file back window by window while it is written, windows of `window` bytes
  // (which also paces the write-back). Call before the first write. `progress` hears of the
  // bytes as they are read back, and of their withdrawal (a negative count) when the
  // read-back is given up or the file abandoned, since its copy is then read again whole.
  using ReadBackProgress = std::function<void(std::int64_t bytes)>;
  void read_back_while_writing(std::uint64_t window = kWritebackWindow, ReadBackProgress progress = {});
  // True while the file is held under its lease for the read-back; poll_lease() should
  // then be called now and then between writes, so anyone waiting to open it is let go.
  bool holds_lease() const;
  // Gives the read-back up when someone has asked to open the file.
  void poll_lease();

  // Appends `data` through the 1 MiB buffer.
  [[nodiscard]] platform::IoResult<void> write(std::span<const std::byte> data);
  // Bytes appended so far.
  std::uint64_t size() const { return written_ + buffer_.size(); }
  // For a file that is complete but committed later: writes out the buffer (and lets its
  // memory go) and starts the write-back of everything not yet on its way to the device.
  // On ext4 this also gives the file its blocks in the journal's running transaction, so
  // the flush of one file commits the others waiting with it. Durability still comes from
  // the commit's fsync.
  [[nodiscard]] platform::IoResult<void> start_commit();
  // Flushes what start_commit() wrote out to the device, so that the commit need not; its
  // failure is the commit's. Only after start_commit(); may run on another thread while
  // the owner waits for it.
  void flush_ahead();
  // Write out, fsync, drop the cached pages, finish the read-back, close, rename onto the
  // final path. Consumes the file: on failure the temporary file is deleted and a file at
  // the final path is untouched (unless the rename itself succeeded). NoReplace fails with
  // EEXIST when the final path exists.
  [[nodiscard]] platform::IoResult<Committed> commit(CommitMode mode) &&;
  // A NoReplace commit that, when the final path has been taken meanwhile, asks
  // `next_free_name` for another free name and renames there instead (never replacing
  // anything). Gives the path the file now has.
  using NextFreeName = std::function<tl::expected<std::filesystem::path, std::string>(const std::filesystem::path&)>;
  [[nodiscard]] platform::IoResult<Committed> commit_beside_if_taken(const NextFreeName& next_free_name) &&;

  const std::filesystem::path& temp_path() const { return temp_path_; }
  const std::filesystem::path& final_path() const { return final_path_; }
  std::uint64_t file_id() const { return file_id_; }

 private:
  PartialFile(std::filesystem::path temp_path, std::filesystem::path final_path, platform::File file,
              std::uint64_t file_id);
  [[nodiscard]] platform::IoResult<void> flush_buffer();
  [[nodiscard]] platform::IoResult<void> write_out(std::span<const std::byte> data);
  // Everything up to the rename: write out, fsync, drop the cached pages, finish the
  // read-back, close.
  [[nodiscard]] platform::IoResult<std::optional<ReadBackProof>> seal();
  // Reads back up to `budget` bytes of what is on the device and not read back yet.
  void keep_reading_back(std::uint64_t budget);
  std::optional<ReadBackProof> finish_read_back();
  void give_up_read_back(std::string_view why);
  // Takes back from the progress the bytes read back so far.
  void withdraw_read_back() noexcept;
  void abandon() noexcept;

  std::filesystem::path temp_path_;
  std::filesystem::path final_path_;
  std::optional<platform::File> writer_;  // present until commit or destruction
  std::vector<std::byte> buffer_;         // capacity kPartialBufferSize, size = bytes held
  std::uint64_t file_id_ = 0;
  // Write-back windows: bytes written, bytes whose write-back was started, bytes known to
  // be on the device (their pages dropped).
  std::uint64_t written_ = 0;
  std::uint64_t kicked_ = 0;
  std::uint64_t settled_ = 0;
  std::uint64_t window_ = kWritebackWindow;
  // The read-back while writing: asked for and not given up; under way (from the first
  // window on the device, with the lease held).
  bool read_back_wanted_ = false;
  std::unique_ptr<WindowReadBack> read_back_;
  ReadBackProgress read_back_progress_;
  // Set by flush_ahead(): the outcome of its flush, which the commit then reports.
  std::optional<platform::IoResult<void>> flushed_ahead_;
  bool committed_ = false;
  bool owns_temp_ = false;  // false once moved from, committed or deleted
};

// The 64-bit value of a temporary name: the SplitMix64 finaliser of
// `unix_nanos + counter * 0x9E3779B97F4A7C15` (wrapping).
std::uint64_t partial_name_value(std::uint64_t counter, std::uint64_t unix_nanos);

// The temporary sibling of `final_path` for a name value:
// "<last component>.partial-<16 lower-case hex digits>" in the same directory.
std::filesystem::path partial_temp_path(const std::filesystem::path& final_path, std::uint64_t name_value);

// True for a name that is valid UTF-8 and whose text after the last ".partial-" is exactly
// 16 ASCII hex digits (either case).
bool is_stale_partial_name(std::string_view name);

// Deletes stale temporary files under `root` (links are never followed or deleted) and
// adds the number deleted to `removed`. Never fails: what cannot be listed or deleted is
// passed over.
void sweep_stale_partials(const std::filesystem::path& root, std::uint64_t& removed);

// Sweeps every root and, when something was deleted, writes one line to `err`:
// "Removed {n} stale `.partial-*` file(s) from {m} destination root(s)". Returns n.
std::uint64_t sweep_destination_roots(std::span<const std::filesystem::path> roots, std::ostream& err);

}  // namespace quarvelline
