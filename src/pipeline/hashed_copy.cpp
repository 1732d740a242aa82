/*
 * Brings one source file to one destination and returns the hash of its content, either by
 * streaming chunks through a temporary sibling that a commit puts in place, or by renaming the
 * file and hashing it where it landed. Both copy forms run the same template and differ in the
 * callback given for a finished chunk. The predicates at the end recognise a failure by rebuilding
 * its message, so prefix and error text must be put together the same way there as where the
 * failure is made.
 */
#include "pipeline/hashed_copy.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pipeline/copier/file_hash.h"
#include "pipeline/status.h"
#include "util/path_key.h"

namespace quarvelline {
namespace {

// Sets a failed commit apart from a failed chunk write: both are WriteError with a destination,
// but the chunk write's message has no prefix.
constexpr std::string_view kCommitPrefix = "commit: ";
constexpr std::string_view kRenamePrefix = "Rename failed: ";

tl::unexpected<CopyFailure> copy_failure(CopyErrorKind kind, const std::filesystem::path& source,
                                         std::optional<std::filesystem::path> destination, std::string message) {
  return tl::unexpected(CopyFailure{kind, source, std::move(destination), std::move(message)});
}

// The shared body of both forms of copy_file_hashed; `after_chunk` runs after every chunk
// has been hashed and written.
template <class AfterChunk>
[[nodiscard]] tl::expected<CopyOutcome, CopyFailure> copy_hashed(const std::filesystem::path& source,
                                                                 const std::filesystem::path& destination,
                                                                 CommitMode mode, const std::filesystem::path& root,
                                                                 AfterChunk after_chunk) {
  // The source first: a missing source must not leave directories or a temporary file.
  auto input = platform::File::open_read(source);
  if (!input) {
    return copy_failure(CopyErrorKind::SourceNotFound, source, std::nullopt, platform::error_text(input.error()));
  }
  auto partial = PartialFile::create(destination, 0, root);
  if (!partial) {
    const auto text = platform::error_text(partial.error().error);
    // Gets a kind of its own, so a caller can tell an occupied temporary name from a destination
    // that could not be created.
    if (partial.error().kind == PartialCreateError::Kind::TemporaryExists) {
      return copy_failure(CopyErrorKind::DestinationLocked, source, destination,
                          "partial sibling already exists: " + text);
    }
    return copy_failure(CopyErrorKind::DestinationCreateFailed, source, destination, text);
  }

  auto buffer = std::make_unique_for_overwrite<std::byte[]>(kChunkSize);
  ContentHasher hasher;
  std::uint64_t bytes = 0;
  while (true) {
    // A read may fill less than the buffer, so what follows uses the first *got bytes and not
    // kChunkSize. An empty source ends the loop at once and is still committed, with `bytes` 0.
    auto got = input->read(std::span(buffer.get(), kChunkSize));
    if (!got) {
      return copy_failure(CopyErrorKind::ReadError, source, std::nullopt, platform::error_text(got.error()));
    }
    if (*got == 0) break;
    const auto chunk = std::span<const std::byte>(buffer.get(), *got);
    // The digest covers the bytes as read from the source; it does not show what reached the disk.
    hasher.update(chunk);
    if (auto written = partial->write(chunk); !written) {
      return copy_failure(CopyErrorKind::WriteError, source, destination, platform::error_text(written.error()));
    }
    bytes += chunk.size();
    after_chunk(chunk.size());
  }
  // Asked of the open handle after the last read, so it describes the file that was read even if
  // the path names another by now. Coming before the commit, a failure here still leaves the
  // destination as it was.
  auto read_as = input->stat();
  if (!read_as) {
    return copy_failure(CopyErrorKind::ReadError, source, std::nullopt, platform::error_text(read_as.error()));
  }
  if (auto committed = std::move(*partial).commit(mode); !committed) {
    return copy_failure(CopyErrorKind::WriteError, source, destination,
                        std::string(kCommitPrefix) + platform::error_text(committed.error()));
  }
  return CopyOutcome{
      .hash = hasher.hex_digest(), .bytes = bytes, .file_id = 0, .source_read_as = platform::identity_of(*read_as)};
}

}  // namespace

tl::expected<CopyOutcome, CopyFailure> copy_file_hashed(const std::filesystem::path& source,
                                                        const std::filesystem::path& destination, CommitMode mode,
                                                        const std::filesystem::path& root) {
  return copy_hashed(source, destination, mode, root, [](std::size_t) {});
}

tl::expected<CopyOutcome, CopyFailure> copy_file_hashed(const std::filesystem::path& source,
                                                        const std::filesystem::path& destination, CommitMode mode,
                                                        PipelineStatus& status, ProgressReporter& reporter,
                                                        const std::filesystem::path& root) {
  // Capturing by reference is fine because the callback runs inside this call. Bytes counted
  // before a later failure stay in `status`.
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
  // A bare file name has an empty parent, and then there is no directory to make.
  if (!parent.empty()) {
    if (auto made = platform::make_directories_below(root, parent); !made) {
      return copy_failure(
          CopyErrorKind::DestinationCreateFailed, source, destination,
          "Failed to create directory " + path_to_string(parent) + ": " + platform::error_text(made.error()));
    }
  }
  // Must come before the rename, after which the source path no longer leads to the file whose
  // size is wanted.
  auto info = platform::stat(source);
  if (!info) {
    return copy_failure(CopyErrorKind::SourceNotFound, source, destination, platform::error_text(info.error()));
  }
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

// "commit: " or "Rename failed: " followed by the file_exists text matches; the same text without
// a prefix, as from a chunk write, does not.
bool is_target_taken(const CopyFailure& failure) {
  if (failure.kind != CopyErrorKind::WriteError || !failure.destination) return false;
  const auto exists = platform::error_text(std::make_error_code(std::errc::file_exists));
  return failure.message == std::string(kCommitPrefix) + exists ||
         failure.message == std::string(kRenamePrefix) + exists;
}

// Looks for the rename prefix alone, so a failed commit does not count, whatever its error.
bool is_cross_device(const CopyFailure& failure) {
  if (failure.kind != CopyErrorKind::WriteError || !failure.destination) return false;
  return failure.message ==
         std::string(kRenamePrefix) + platform::error_text(std::make_error_code(std::errc::cross_device_link));
}

}  // namespace quarvelline
