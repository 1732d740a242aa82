// CopyRecord: the run's account of one source file at one destination file that it settled
// (streamed copy, file found present, content-index hit, deferred check, or move). Records
// are plain values appended to the run's list on the run's thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

#include "platform/file.h"
#include "util/compact_path.h"

namespace quarvelline {

// The dest_index of a move's record.
inline constexpr std::uint64_t kMoveDestIndex = std::numeric_limits<std::uint64_t>::max();

// A file as the run read it: the status of the open descriptor once read to its end.
using platform::FileIdentity;

struct CopyRecord {
  CompactPath source;
  // The destination file; for a content-index hit, the sibling copy that holds the content.
  CompactPath destination;
  std::string hash;  // BLAKE3 of the content, 64 lower-case hex digits
  std::uint64_t size_bytes = 0;
  // The step's position in the pipeline (the writer number); kMoveDestIndex for a move.
  std::uint64_t dest_index = 0;
  // The copy engine's number of the streamed file, from 1; 0 when not a streamed copy.
  std::uint64_t file_id = 0;
  // True once the destination's bytes were read back and found hash-equal to the source.
  bool verified = false;
  // The source as it was read for this record, and the copy as it was when it was proven:
  // a source is deleted only while both are still what they were.
  std::optional<FileIdentity> source_read_as{};
  std::optional<FileIdentity> copy_proven_as{};

  friend bool operator==(const CopyRecord&, const CopyRecord&) = default;
};

}  // namespace quarvelline
