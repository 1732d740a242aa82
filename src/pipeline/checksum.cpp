/*
 * Hashes whole files in chunks of kChunkSize and copies or renames single files, giving the digest
 * with the result. Both copy_file_hashed forms run the template copy_hashed and differ only in the
 * hook called per chunk, while the hash_file forms all end in the hash_file_as_read that takes a
 * callback. rename_and_hash moves first and then hashes the destination through hash_file.
 * Failures are returned as values, and their message text is later read back by is_target_taken
 * and is_cross_device.
 */
#include "pipeline/checksum.h"

#include <cassert>
#include <cerrno>
#include <memory>
#include <utility>

#include "util/path_key.h"

namespace quarvelline {
namespace {

constexpr std::string_view kHashCancelled = "hash cancelled by caller";
// This prefix and the next are compared as well as printed: the predicates below rebuild the full
// message from them, so a message built without the constant would no longer be recognised.
constexpr std::string_view kCommitPrefix = "commit: ";
constexpr std::string_view kRenamePrefix = "Rename failed: ";

// The bytes start uninitialised, which spares clearing 1 MiB per file; users may look only at the
// part the last read filled.
std::unique_ptr<std::byte[]> chunk_buffer() { return std::make_unique_for_overwrite<std::byte[]>(kChunkSize); }

HashError io_failure(const std::error_code& error) {
  return HashError{HashError::Kind::Io, error, platform::error_text(error)};
}

// Callers pass no destination when reading the source is what failed; is_target_taken and
// is_cross_device reject such failures at once.
tl::unexpected<CopyFailure> copy_failure(CopyErrorKind kind, const std::filesystem::path& source,
                                         std::optional<std::filesystem::path> destination, std::string message) {
  return tl::unexpected(CopyFailure{kind, source, std::move(destination), std::move(message)});
}

// The shared body of both forms of copy_file_hashed; `after_chunk` runs after every chunk
// has been hashed and written.
template <class AfterChunk>
tl::expected<CopyOutcome, CopyFailure> copy_hashed(const std::filesystem::path& source,
                                                   const std::filesystem::path& destination, CommitMode mode,
                                                   const std::filesystem::path& root, AfterChunk after_chunk) {
  // The source first: a missing source must not leave directories or a temporary file.
  auto input = platform::File::open_read(source);
  if (!input) {
    return copy_failure(CopyErrorKind::SourceNotFound, source, std::nullopt, platform::error_text(input.error()));
  }
  // From here on, every early return drops `partial` uncommitted, and cleaning up the temporary
  // file is left to PartialFile.
  auto partial = PartialFile::create(destination, 0, root);
  if (!partial) {
    const auto text = platform::error_text(partial.error().error);
    // A leftover or concurrent temporary file is reported as a locked destination, apart from the
    // other reasons creation can fail.
    if (partial.error().kind == PartialCreateError::Kind::TemporaryExists) {
      return copy_failure(CopyErrorKind::DestinationLocked, source, destination,
                          "partial sibling already exists: " + text);
    }
    return copy_failure(CopyErrorKind::DestinationCreateFailed, source, destination, text);
  }

  auto buffer = chunk_buffer();
  ContentHasher hasher;
  std::uint64_t bytes = 0;
  while (true) {
    auto got = input->read(std::span(buffer.get(), kChunkSize));
    if (!got) {
      return copy_failure(CopyErrorKind::ReadError, source, std::nullopt, platform::error_text(got.error()));
    }
    // A short read is not the end of the file; only a read of zero bytes ends the loop, so an
    // empty source still commits an empty destination.
    if (*got == 0) break;
    const auto chunk = std::span<const std::byte>(buffer.get(), *got);
    // The digest covers the bytes as read from the source, not as stored at the destination;
    // proving the copy takes a second read of the target.
    hasher.update(chunk);
    if (auto written = partial->write(chunk); !written) {
      return copy_failure(CopyErrorKind::WriteError, source, destination, platform::error_text(written.error()));
    }
    bytes += chunk.size();
    after_chunk(chunk.size());
  }
  // Taken from the open descriptor, so it describes the file actually read even if the path now
  // names another one. It precedes the commit so that a failure here leaves the destination
  // untouched.
  auto read_as = input->stat();
  if (!read_as) {
    return copy_failure(CopyErrorKind::ReadError, source, std::nullopt, platform::error_text(read_as.error()));
  }
  if (auto committed = std::move(*partial).commit(mode); !committed) {
    return copy_failure(CopyErrorKind::WriteError, source, destination,
                        std::string(kCommitPrefix) + platform::error_text(committed.error()));
  }
  return CopyOutcome{.hash = hasher.hex_digest(), .bytes = bytes, .file_id = 0, .source_read_as = identity_of(*read_as)};
}

}  // namespace

std::string ContentHasher::hex_digest() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::uint8_t digest[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&state_, digest, BLAKE3_OUT_LEN);
  std::string text;
  text.reserve(2 * BLAKE3_OUT_LEN);
  for (std::uint8_t byte : digest) {
    // High half first, so the text reads in the usual order: byte 0x3C gives kHex[3] and kHex[12],
    // "3c".
    text += kHex[byte >> 4];
    text += kHex[byte & 0xF];
  }
  return text;
}

// The callback runs after its chunk is hashed, so false on the last chunk still yields Interrupted
// and no hash. `on_chunk` must hold a callable, since it is invoked unchecked.
tl::expected<HashedFile, HashError> hash_file_as_read(const std::filesystem::path& path, const HashProgress& on_chunk) {
  auto input = platform::File::open_read(path);
  if (!input) return tl::unexpected(io_failure(input.error()));
  auto buffer = chunk_buffer();
  ContentHasher hasher;
  while (true) {
    auto got = input->read(std::span(buffer.get(), kChunkSize));
    if (!got) return tl::unexpected(io_failure(got.error()));
    if (*got == 0) break;
    hasher.update(std::span<const std::byte>(buffer.get(), *got));
    if (!on_chunk(*got)) {
      return tl::unexpected(HashError{HashError::Kind::Interrupted, std::make_error_code(std::errc::interrupted),
                                      std::string(kHashCancelled)});
    }
  }
  auto read_as = input->stat();
  if (!read_as) return tl::unexpected(io_failure(read_as.error()));
  return HashedFile{hasher.hex_digest(), identity_of(*read_as)};
}

tl::expected<HashedFile, HashError> hash_file_as_read(const std::filesystem::path& path) {
  return hash_file_as_read(path, [](std::uint64_t) { return true; });
}

tl::expected<std::string, HashError> hash_file(const std::filesystem::path& path, const HashProgress& on_chunk) {
  // map touches only the success value; a HashError passes through unchanged.
  return hash_file_as_read(path, on_chunk).map([](HashedFile&& hashed) { return std::move(hashed.hash); });
}

tl::expected<std::string, HashError> hash_file(const std::filesystem::path& path) {
  return hash_file(path, [](std::uint64_t) { return true; });
}

tl::expected<CopyOutcome, CopyFailure> copy_file_hashed(const std::filesystem::path& source,
                                                        const std::filesystem::path& destination, CommitMode mode,
                                                        const std::filesystem::path& root) {
  return copy_hashed(source, destination, mode, root, [](std::size_t) {});
}

tl::expected<CopyOutcome, CopyFailure> copy_file_hashed(const std::filesystem::path& source,
                                                        const std::filesystem::path& destination, CommitMode mode,
                                                        PipelineStatus& status, ProgressReporter& reporter,
                                                        const std::filesystem::path& root) {
  // Both counters grow as chunks are written, before the commit; a copy that fails later does not
  // take its bytes back out of `status`.
  return copy_hashed(source, destination, mode, root, [&](std::size_t chunk) {
    status.copied_bytes += chunk;
    status.transferred_bytes += chunk;
    reporter.emit_progress(status);
  });
}

tl::expected<CopyOutcome, CopyFailure> rename_and_hash(const std::filesystem::path& source,
                                                       const std::filesystem::path& destination, CommitMode mode,
                                                       const std::filesystem::path& root) {
  const auto parent = destination.parent_path();
  // A bare file name has an empty parent, and then there is no directory to create.
  if (!parent.empty()) {
    if (auto made = platform::make_directories_below(root, parent); !made) {
      return copy_failure(CopyErrorKind::DestinationCreateFailed, source, destination,
                          "Failed to create directory " + path_to_string(parent) + ": " +
                              platform::error_text(made.error()));
    }
  }
  // The size must be read now, because after the rename the source path no longer names the file.
  auto info = platform::stat(source);
  if (!info) {
    return copy_failure(CopyErrorKind::SourceNotFound, source, destination, platform::error_text(info.error()));
  }
  // Under NoReplace an existing target makes the rename fail, which is_target_taken can then tell
  // from other errors.
  auto renamed = mode == CommitMode::Replace ? platform::rename_replace(source, destination)
                                             : platform::rename_no_replace(source, destination);
  if (!renamed) {
    return copy_failure(CopyErrorKind::WriteError, source, destination,
                        std::string(kRenamePrefix) + platform::error_text(renamed.error()));
  }
  // The rename has happened: a file that cannot be read back is still moved, only unproven.
  auto hash = hash_file(destination);
  return CopyOutcome{.hash = hash ? std::move(*hash) : std::string(), .bytes = info->size, .file_id = 0};
}

// CopyFailure is built here without an error code, so the text is compared, with both sides
// produced by platform::error_text. A failed chunk write is a WriteError too, but carries no
// prefix and therefore never matches.
bool is_target_taken(const CopyFailure& failure) {
  if (failure.kind != CopyErrorKind::WriteError || !failure.destination) return false;
  const auto exists = platform::error_text(std::make_error_code(std::errc::file_exists));
  return failure.message == std::string(kCommitPrefix) + exists ||
         failure.message == std::string(kRenamePrefix) + exists;
}

// Only the rename prefix counts: a commit failing with the same system error is not reported as
// cross-device.
bool is_cross_device(const CopyFailure& failure) {
  if (failure.kind != CopyErrorKind::WriteError || !failure.destination) return false;
  return failure.message ==
         std::string(kRenamePrefix) + platform::error_text(std::make_error_code(std::errc::cross_device_link));
}

// `running` belongs to the caller and can carry on over several files; `verified_bytes` is
// overwritten with it, not added to. The chunk is counted and reported even when cancel is already
// set. Relaxed order suffices because the flag guards no other data.
bool report_verify_progress(std::uint64_t chunk_bytes, std::uint64_t& running, PipelineStatus& status,
                            ProgressReporter& reporter, const std::atomic<bool>& cancel) {
  running += chunk_bytes;
  status.verified_bytes = running;
  reporter.emit_progress(status);
  return !cancel.load(std::memory_order_relaxed);
}

// A position listed twice counts twice: sizes 10, 20, 30 with positions 2, 0, 2 give 70, and no
// positions give 0. The range is checked by assert alone, so callers must guarantee it.
std::uint64_t sum_sizes_by_index(const std::vector<CopyRecord>& records, std::span<const std::size_t> positions) {
  std::uint64_t total = 0;
  for (std::size_t position : positions) {
    assert(position < records.size() && "record position outside the run's list");
    total += records[position].size_bytes;
  }
  return total;
}

}  // namespace quarvelline
