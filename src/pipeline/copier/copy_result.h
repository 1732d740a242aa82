// The result and failure records of every copy operation of the pipeline: the copy
// engine's streamed copies and the single-target hashed copies. Plain values.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "pipeline/copy_record.h"

namespace quarvelline {

enum class CopyErrorKind {
  SourceNotFound,           // the source cannot be opened, or its metadata read before a rename
  DestinationCreateFailed,  // a destination directory or temporary file cannot be created
  DestinationLocked,        // the temporary file name already exists
  ReadError,                // reading the opened source fails
  WriteError,               // writing, committing or renaming fails; also no writer left
  Cancelled,                // the cancel flag was seen in the middle of a file
};

// "source not found", "destination create failed", ...
std::string_view copy_error_kind_text(CopyErrorKind kind);

struct CopyFailure {
  CopyErrorKind kind = CopyErrorKind::WriteError;
  std::filesystem::path source;                      // empty when a writer thread raised it
  std::optional<std::filesystem::path> destination;  // absent for source-side failures
  std::string message;

  // "{kind}: {message}"
  std::string display() const;

  friend bool operator==(const CopyFailure&, const CopyFailure&) = default;
};

struct CopyOutcome {
  std::string hash;           // BLAKE3 of the bytes read, 64 lower-case hex digits
  std::uint64_t bytes = 0;    // bytes read
  std::uint64_t file_id = 0;  // the engine's number of the file, from 1; 0 outside the engine
  // The source once read to its end; its size differs from `bytes` when the file grew or
  // shrank while it was read. Absent for a rename.
  std::optional<FileIdentity> source_read_as{};

  friend bool operator==(const CopyOutcome&, const CopyOutcome&) = default;
};

}  // namespace quarvelline
