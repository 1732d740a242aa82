// The destination manifest ".quarvelline-manifest.jsonl": one compact JSON ImportSession per
// line, appended once per run to every destination root that received files, never
// rewritten. Appends from any thread or process are serialised by an exclusive file lock;
// reading takes no lock. Every function may be called from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "pipeline/copy_record.h"
#include "pipeline/run.h"
#include "pipeline/summary.h"
#include "util/path_key.h"
#include "util/result.h"
#include "util/stored_json.h"

namespace quarvelline {

struct PipelineConfig;
struct CopyOp;
namespace json {
struct Value;
}

inline constexpr std::string_view kManifestFileName = ".quarvelline-manifest.jsonl";

struct ManifestFileEntry {
  std::string source;       // the source's full path text, not normalised
  std::string destination;  // relative to the destination root, "/" separators
  std::string blake3_hash;
  std::uint64_t size_bytes = 0;
  bool verified = false;
  // The exact bytes of `source` and of `destination`, only where those are not valid UTF-8
  // (their texts then hold U+FFFD and can name two files alike). Stored percent-escaped
  // (text::escape_bytes) under the keys "source_raw" and "destination_raw", after the others.
  std::optional<std::string> source_raw = std::nullopt;
  std::optional<std::string> destination_raw = std::nullopt;

  // The source, and the copy's place below the root, as the files are named.
  std::filesystem::path source_path() const;
  std::filesystem::path destination_path() const;

  friend bool operator==(const ManifestFileEntry&, const ManifestFileEntry&) = default;
};

// How many of a run's errors a manifest line keeps; error_count tells how many there were.
inline constexpr std::size_t kManifestErrorsKept = 5;

struct ImportSession {
  std::string timestamp;  // RFC 3339 UTC, when the line was built
  std::string app_version;
  std::string source_path;  // empty without source information
  std::optional<std::string> volume_serial;
  ImportSummary summary;  // never carries failure_reason
  std::vector<ManifestFileEntry> files;
  // The run's first errors and their number; both keys are left out of a line without
  // errors, and read as none when missing.
  std::vector<PipelineErrorEntry> errors;
  std::uint64_t error_count = 0;

  // The line for `root`: one entry per record whose destination lies under it, in order,
  // and the first kManifestErrorsKept of the run's `errors` so far.
  static ImportSession build(const std::vector<CopyRecord>& records, const std::filesystem::path& root,
                             const std::optional<SourceInfo>& source, const ImportSummary& summary,
                             const std::vector<PipelineErrorEntry>& errors);

  friend bool operator==(const ImportSession&, const ImportSession&) = default;
};

// A root whose line could not be appended, with the reason.
struct ManifestWriteFailure {
  std::filesystem::path root;
  std::string error;
  std::size_t unlisted_files = 0;  // the copies there that the line would have listed

  friend bool operator==(const ManifestWriteFailure&, const ManifestWriteFailure&) = default;
};

// Room for the line a run will append to a destination's manifest, taken before the copies
// can fill the volume: a file of about the line's size in the root, given back just before
// the line is appended, so a destination that fills up still gets the line listing the
// copies it holds. Files of ended processes are removed at start-up
// (platform::remove_orphaned_temporaries with kManifestRoomPrefix). Used by one thread.
inline constexpr std::string_view kManifestRoomPrefix = ".quarvelline-manifest-room-";

class ManifestRoom {
 public:
  ManifestRoom() = default;
  ManifestRoom(const ManifestRoom&) = delete;
  ManifestRoom& operator=(const ManifestRoom&) = delete;
  // Gives back whatever is still held.
  ~ManifestRoom();

  // Holds about `bytes` in `root`, as many as the volume has; holds nothing where the root
  // cannot be written. Never fails.
  void take(const std::filesystem::path& root, std::uint64_t bytes);
  // Gives the room held in `root` back to its volume.
  void give_back(const std::filesystem::path& root);

 private:
  std::map<PathKey, std::filesystem::path> files_;
};

// Takes room in each root of `pipeline`'s enabled copy steps for a line listing every target
// of `plan` under it.
void take_manifest_room(ManifestRoom& room, const std::vector<CopyOp>& plan, const PipelineConfig& pipeline);

// Appends one line per destination root that received files (enabled copy steps, roots as
// configured, equal roots once), giving back the room held there first. Failures are logged
// as warnings and given back; they never stop the other roots.
std::vector<ManifestWriteFailure> write_import_manifests(
    const std::vector<CopyRecord>& records, const PipelineConfig& pipeline, const std::optional<SourceInfo>& source,
    const ImportSummary& summary, const std::vector<PipelineErrorEntry>& errors, ManifestRoom* room = nullptr);

// The candidates, in order and without repeats (compared by components), under which at
// least one record's destination lies.
std::vector<std::filesystem::path> roots_that_received_files(const std::vector<CopyRecord>& records,
                                                             const std::vector<std::filesystem::path>& candidates);

ManifestFileEntry manifest_entry_from_record(const CopyRecord& record, const std::filesystem::path& root);

// `path` relative to `root` (by components), joined with "/"; back slashes become "/".
std::string manifest_path_text(const std::filesystem::path& path, const std::filesystem::path& root);
// The same relative path with the names' exact bytes.
std::string manifest_path_bytes(const std::filesystem::path& path, const std::filesystem::path& root);

// Appends the session as one compact line under an exclusive lock on the whole file.
[[nodiscard]] Status append_manifest(const std::filesystem::path& root, const ImportSession& session);

// The sessions of the root's manifest in file order; a missing manifest is an empty list.
// Malformed lines are skipped with a warning naming their line number; a malformed value of
// a key added since the first release reads as absent, with a warning naming the key.
[[nodiscard]] Result<std::vector<ImportSession>> read_manifest(const std::filesystem::path& root);

nlohmann::ordered_json import_session_to_json(const ImportSession& session);
// A malformed value of `errors`, `error_count`, the summary's `files_not_imported` or a file
// entry's `source_raw` or `destination_raw` (keys added since the first release) reads as
// absent and is noted in `ignored`; anything else malformed fails the line.
[[nodiscard]] Result<ImportSession> import_session_from_json(const json::Value& value,
                                                             stored_json::IgnoredKeys* ignored = nullptr);

}  // namespace quarvelline
