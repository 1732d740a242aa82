// What History reads of a destination's manifest: each session line without its file entries,
// with their number, how many are verified and their bytes, and where the line begins, so
// the entries themselves can be read later a part at a time. A line with a hundred thousand
// entries is never held as one tree of values. Reads take no lock (lines are only ever
// appended); any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "pipeline/manifest.h"
#include "util/result.h"

namespace quarvelline {

struct HistorySession {
  ImportSession header;  // the line as read_manifest gives it, with `files` left empty
  std::uint64_t file_count = 0;
  std::uint64_t verified_file_count = 0;
  std::uint64_t file_bytes = 0;   // the entries' `size_bytes` summed
  std::uint64_t line_offset = 0;  // where the line begins in the manifest file, in bytes

  // The session's JSON form without "files", followed by "file_count",
  // "verified_file_count", "file_bytes" and "line_offset".
  nlohmann::ordered_json serialize() const;

  friend bool operator==(const HistorySession&, const HistorySession&) = default;
};

// The sessions read_manifest gives, in file order and read by the same rules (a missing
// manifest is an empty list; a malformed line is skipped with a warning naming its number).
[[nodiscard]] Result<std::vector<HistorySession>> read_history_sessions(const std::filesystem::path& root);

// File entries `first` to `first + count` (fewer at the end) of the session line that
// begins at `line_offset`: "No import session begins at byte {offset} of {manifest}" when
// none does there (the manifest is not the one the offset came from).
[[nodiscard]] Result<std::vector<ManifestFileEntry>> read_session_files(const std::filesystem::path& root,
                                                                        std::uint64_t line_offset, std::uint64_t first,
                                                                        std::uint64_t count);

}  // namespace quarvelline
