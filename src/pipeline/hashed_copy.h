// Single-target copies that hash what they read, for the run's moves and its deferred
// copies: a copy through a PartialFile, and a rename followed by a hash of the moved file.
// Stateless; any thread may call them.
#pragma once

#include <filesystem>

#include <tl/expected.hpp>

#include "pipeline/copier/copy_result.h"
#include "pipeline/copier/partial_file.h"

namespace quarvelline {

struct PipelineStatus;
class ProgressReporter;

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

}  // namespace quarvelline
