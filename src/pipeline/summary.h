// ImportSummary: the outcome of one run in counts, a status word and its duration, built once
// by the run and copied into every manifest line; the import task adds `failure_reason`
// afterwards. Pure functions over the caller's data; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "pipeline/copy_record.h"
#include "pipeline/status.h"
#include "util/result.h"
#include "util/stored_json.h"

namespace quarvelline {
namespace json {
struct Value;
}

struct ImportSummary {
  std::string status;  // "complete", "cancelled", "error" or "incomplete"
  std::uint64_t files_scanned = 0;
  std::uint64_t files_copied = 0;
  std::uint64_t files_skipped = 0;
  std::uint64_t files_verified = 0;
  std::uint64_t verification_failures = 0;
  std::uint64_t files_unverified = 0;
  std::uint64_t files_deleted = 0;
  std::uint64_t files_moved = 0;
  // Scanned files that no step takes: they stay where they are. A stored summary without
  // the key reads as 0.
  std::uint64_t files_not_imported = 0;
  std::uint64_t total_bytes_copied = 0;
  double duration_secs = 0.0;
  std::optional<std::string> failure_reason;  // left out of the JSON form when absent

  friend bool operator==(const ImportSummary&, const ImportSummary&) = default;
};

// The text the user sees when the card went away before the import finished.
inline constexpr std::string_view kSourceRemovedReason =
    "The source was removed before the import finished \xE2\x80\x94 if you pulled the card, some files "
    "could not be copied or verified. Re-insert the card and run the import again to retry the rest. "
    "Files that were already copied and verified are safe on your destination.";

// Whether the verification passes ran to their end when the run stopped.
enum class Verification { Unfinished, Finished };

// Counts the run's records: distinct sources with a streamed copy (`file_id` != 0) are
// copied, the other distinct sources skipped; unverified records are failures once the
// verification phase has finished, else unverified. Reads `state` and `copied_bytes` of
// the status and the monotonic clock.
ImportSummary build_import_summary(const std::vector<CopyRecord>& records, const PipelineStatus& status,
                                   std::chrono::steady_clock::time_point started, std::uint64_t files_scanned,
                                   std::uint64_t files_deleted, std::uint64_t files_moved,
                                   std::uint64_t files_not_imported, Verification verification);

// kSourceRemovedReason when a run that did not complete lost its source: an error says
// "Source device removed during transfer", or the source path's metadata cannot be read.
std::optional<std::string> failure_reason_for(std::string_view status, const std::vector<PipelineErrorEntry>& errors,
                                              const std::filesystem::path& source);

// The JSON object, keys in declaration order; `failure_reason` only when present.
nlohmann::ordered_json import_summary_to_json(const ImportSummary& summary);

// Reads a stored summary: every key but `failure_reason` (missing or null reads as absent)
// and `files_not_imported` (missing, null or unreadable reads as 0, the last noted in
// `ignored`) required, unknown keys skipped, a repeated key or a value of the wrong type is
// an error.
[[nodiscard]] Result<ImportSummary> import_summary_from_json(const json::Value& value,
                                                             stored_json::IgnoredKeys* ignored = nullptr);

}  // namespace quarvelline
