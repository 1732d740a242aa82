// BLAKE3 hashing of whole files and the single-target hashed copies built on it: a file's
// hash, a copy through a PartialFile hashed while reading, a rename followed by a hash, and
// the progress callback of the verification passes. Stateless; any thread may call them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include <blake3.h>
#include <tl/expected.hpp>

#include "pipeline/copier/copy_result.h"
#include "pipeline/copier/partial_file.h"
#include "pipeline/copy_record.h"
#include "pipeline/status.h"

namespace quarvelline {

// Files are read, hashed and handed over in chunks of this size.
inline constexpr std::size_t kChunkSize = 1024 * 1024;

// Incremental BLAKE3 with the 32-byte default output written as 64 lower-case hex digits.
class ContentHasher {
 public:
  ContentHasher() { blake3_hasher_init(&state_); }
  void update(std::span<const std::byte> data) { blake3_hasher_update(&state_, data.data(), data.size()); }
  // The digest of everything added so far (the hasher may go on).
  std::string hex_digest() const;

 private:
  blake3_hasher state_;
};

// Called after every chunk hashed with its size; false stops the hashing.
using HashProgress = std::function<bool(std::uint64_t chunk_bytes)>;

struct HashError {
  enum class Kind {
    Io,           // opening or reading failed
    Interrupted,  // the progress callback asked to stop
  };
  Kind kind = Kind::Io;
  std::error_code error;
  std::string message;  // the system's error text, or "hash cancelled by caller"

  friend bool operator==(const HashError&, const HashError&) = default;
};

// A file's hash and what the file was when it had been read to its end.
struct HashedFile {
  std::string hash;
  FileIdentity identity;

  friend bool operator==(const HashedFile&, const HashedFile&) = default;
};

// The hash text of the file's whole content. An empty file calls `on_chunk` never.
[[nodiscard]] tl::expected<std::string, HashError> hash_file(const std::filesystem::path& path,
                                                             const HashProgress& on_chunk);
// hash_file with a callback that never stops.
[[nodiscard]] tl::expected<std::string, HashError> hash_file(const std::filesystem::path& path);
// hash_file, with the identity of the file read (the status of its open descriptor after
// the last chunk).
[[nodiscard]] tl::expected<HashedFile, HashError> hash_file_as_read(const std::filesystem::path& path,
                                                                    const HashProgress& on_chunk);
[[nodiscard]] tl::expected<HashedFile, HashError> hash_file_as_read(const std::filesystem::path& path);

// Copies `source` to `destination` through a PartialFile, hashing what is read. The source
// is opened before anything is created at the destination; a failure leaves no temporary
// file and an existing destination untouched (it changes only by the commit's rename).
// With CommitMode::NoReplace a destination that appeared meanwhile fails the commit with
// "commit: File exists" (see is_target_taken). `file_id` of the outcome is 0. Missing
// directories are created only below `root` (see platform::make_directories_below).
[[nodiscard]] tl::expected<CopyOutcome, CopyFailure> copy_file_hashed(const std::filesystem::path& source,
                                                                      const std::filesystem::path& destination,
                                                                      CommitMode mode,
                                                                      const std::filesystem::path& root = {});
// The same, adding every chunk to `status.copied_bytes` and `status.transferred_bytes` and
// reporting the status after each chunk. Does not look at any cancel flag.
[[nodiscard]] tl::expected<CopyOutcome, CopyFailure> copy_file_hashed(const std::filesystem::path& source,
                                                                      const std::filesystem::path& destination,
                                                                      CommitMode mode, PipelineStatus& status,
                                                                      ProgressReporter& reporter,
                                                                      const std::filesystem::path& root = {});

// Moves `source` to `destination` by renaming (creating the destination's directories below
// `root`), then hashes the moved file. `bytes` is the source size read before the rename; a
// moved file that cannot be read back gives an empty `hash`, still a success.
[[nodiscard]] tl::expected<CopyOutcome, CopyFailure> rename_and_hash(const std::filesystem::path& source,
                                                                     const std::filesystem::path& destination,
                                                                     CommitMode mode,
                                                                     const std::filesystem::path& root = {});

// True when a NoReplace commit or rename failed because the target exists now: the caller
// decides again instead of reporting an error.
bool is_target_taken(const CopyFailure& failure);
// True when a rename failed because source and target lie on different mounts (EXDEV),
// which happens within one file system too (bind mounts, containers).
bool is_cross_device(const CopyFailure& failure);

// The progress callback of a verification pass, for one hashed chunk: adds it to `running`,
// stores `running` in `status.verified_bytes`, reports the status, and answers false once
// `cancel` is set.
bool report_verify_progress(std::uint64_t chunk_bytes, std::uint64_t& running, PipelineStatus& status,
                            ProgressReporter& reporter, const std::atomic<bool>& cancel);

// The sum of `size_bytes` of the records at `positions` (each must be inside `records`).
std::uint64_t sum_sizes_by_index(const std::vector<CopyRecord>& records, std::span<const std::size_t> positions);

}  // namespace quarvelline
