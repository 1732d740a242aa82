// RunState: what one run of the pipeline has been given, has learnt and has done, shared by
// its phases (copy, verification, move). Only the run's thread touches it; the writer and
// verifier threads see only the shared pieces held by shared_ptr, which guard themselves.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "metadata/metadata_cache.h"
#include "pipeline/content_index.h"
#include "pipeline/copier/inline_verifier.h"
#include "pipeline/copier/writer_pool.h"
#include "pipeline/destination_claims.h"
#include "pipeline/run_pipeline.h"
#include "pipeline/target_decision.h"
#include "util/path_key.h"

namespace quarvelline {

// One wait for another import to release a destination, before the run decides again.
inline constexpr auto kReservationWait = std::chrono::milliseconds(250);

// What compare_shots looks at of a source.
struct SourceCapture {
  std::optional<LocalDateTime> date_time;
  std::optional<std::string> camera_serial;
};

// A target whose existing destination has the source's size: its content is compared after
// the copy phase, so the copies of the other files are not held up.
struct DeferredSkip {
  CompactPath source;
  CompactPath destination;
  std::uint64_t size_bytes = 0;
  std::uint64_t dest_index = 0;
  DuplicateStrategy strategy = DuplicateStrategy::PreserveBoth;
  // OverwriteIfTimeMatches with the file there not read yet: its date only matters when the
  // contents differ, so it is read then, and compared with this capture of the source.
  std::optional<SourceCapture> capture_to_compare{};
};

// A target not handed to the writers because its destination's writer had stopped.
struct UnsentCopy {
  CompactPath source;
  CompactPath destination;
  std::uint64_t dest_index = 0;
};

// A copy the writers made, by the index of its record, with the inline verifier's proof
// once it verified.
struct StreamedCopy {
  std::uint64_t file_id = 0;
  std::size_t record = 0;
  bool verified = false;
  std::optional<FileIdentity> proven_as{};
};

// How the handling of one copy or move ends: with the next operation, or with the run.
enum class OpEnd { Next, Cancelled, SourceGone };

// How an attempt to reserve destination paths against other imports ended.
enum class Reservation {
  Held,       // this import holds them all, or the run has no reservations
  Waited,     // another import held one; one wait for it is over: decide again
  Refused,    // another import holds one, and waiting for it could never end
  Cancelled,  // the cancel flag ended the wait
};

struct RunState {
  RunState(const PipelineRequest& request, ProgressReporter& reporter, const std::atomic<bool>& cancel)
      : request(request), reporter(reporter), cancel(cancel), started(std::chrono::steady_clock::now()) {}
  RunState(const RunState&) = delete;
  RunState& operator=(const RunState&) = delete;

  bool cancelled() const { return cancel.load(); }
  // Shows the operation on `source` as the current one.
  void show_operation(const std::filesystem::path& source, const std::string& shot);
  // Publishes the status (with the inline verifier's read-back while copying).
  void report();
  void add_error(std::string file, std::string message) {
    status.errors.push_back(PipelineErrorEntry{std::move(file), std::move(message)});
  }
  bool source_root_gone() const;
  // Lets go of what only the phases needed (claims, shots, pending comparisons, ...) once the
  // run is ending: what is left is the records, the status and the moved sources.
  void drop_working_state();

  const CopyToDirectory* step_at(std::uint64_t dest_index) const;
  // The configured root of a destination: it must exist, and folders are made only below it.
  std::filesystem::path root_of(std::uint64_t dest_index) const;
  // One more operation of the current operation's shot (op_shot) is done.
  void advance_shot();
  // What the scan read for `source`, a file of the current operation's shot: its own read,
  // else its shot's metadata, else its names. Reads nothing.
  MediaMetadata scanned_metadata(const std::filesystem::path& source) const;
  // compare_shots of the source's `metadata` with the file at `existing`, which is read only
  // when its date can change the answer; a failed read is listed as any other.
  ShotMatch compare_with_existing(const MediaMetadata& metadata, const std::filesystem::path& existing);

  // Paths this run wrote or is writing count as taken even before their copies land.
  std::function<bool(const std::filesystem::path&)> taken_by_this_run() const {
    return [this](const std::filesystem::path& path) { return claims.written(path); };
  }
  // The paths as reservations compare them: as the destinations' file systems do.
  std::vector<std::filesystem::path> comparable(const std::vector<std::filesystem::path>& paths) const;
  // Reserves every one of `paths` for this import, or none: gives the import that holds
  // one of them, else nothing (also when the run has no reservations).
  [[nodiscard]] std::optional<std::uint64_t> try_reserve(const std::vector<std::filesystem::path>& paths);
  // One wait, of kReservationWait at most, for `holder` to let go of something, after
  // try_reserve found it holding a path for the file `source`: Waited, Cancelled, or Refused
  // when the wait could never end, with an error that gives `source` up.
  [[nodiscard]] Reservation wait_for(std::uint64_t holder, const std::filesystem::path& source);
  // try_reserve and wait_for until the paths are held: Held, Refused or Cancelled. For a
  // caller that holds the file there before it looks at it, so nothing it saw can go stale.
  [[nodiscard]] Reservation reserve(const std::vector<std::filesystem::path>& paths,
                                    const std::filesystem::path& source);

  // Inputs; constant for the run.
  const PipelineRequest& request;
  ProgressReporter& reporter;
  const std::atomic<bool>& cancel;
  const std::chrono::steady_clock::time_point started;

  PipelineStatus status;
  std::vector<CopyRecord> records;
  // Handed from the copy phase to the verification phase.
  std::vector<DeferredSkip> deferred;
  std::vector<UnsentCopy> unsent;
  std::unordered_map<std::uint64_t, ContentKey> content_keys;  // by file_id
  // Sources the move phase moved (or found already at their destination and removed).
  std::set<PathKey> moved;
  DestinationClaims claims;
  std::filesystem::path move_root;  // the root of the moving step of the move plan
  // A shot is one scanned group: two folders may hold groups with one stem, so shots are
  // counted by group (its position in the scan), not by the stem the status shows.
  std::vector<std::uint64_t> shot_operations_left;  // by shot
  std::size_t op_shot = 0;                          // the shot of the operation being handled
  std::optional<std::uint64_t> source_device;
  // Each source's metadata, read once for the scan and the plans, and each shot's; the
  // decisions take what the scan read.
  MetadataCache metadata;

  std::shared_ptr<SourceHashMap> source_hashes = std::make_shared<SourceHashMap>();
  std::shared_ptr<InlineVerifyResults> inline_results = std::make_shared<InlineVerifyResults>();
  // The inline verifier's results are taken as they come (take_inline_results) and kept
  // beside the records until the verification phase applies them: a copy that verified by
  // its proof, one that did not by its failure, by file_id and dest_index.
  std::vector<StreamedCopy> streamed;               // in file_id order
  std::size_t records_indexed = 0;                  // records looked at for `streamed`
  std::vector<InlineVerifyResult> results_waiting;  // came before their copy's record
  std::map<std::pair<std::uint64_t, std::uint64_t>, InlineVerifyResult> inline_failures;
  std::shared_ptr<CommitRedirects> redirects = std::make_shared<CommitRedirects>();
};

// The name of the file `path` names, for the status; nothing for a path without one.
std::optional<std::string> file_name_text(const std::filesystem::path& path);
// ["a", "b"] for log fields.
std::string join_paths(const std::vector<std::filesystem::path>& paths);

// A file (with its lstat) that already holds content of `size` bytes hashing to `hash`:
// gives the file as it was read, else nothing.
std::optional<FileIdentity> holds_content(const std::filesystem::path& file, const platform::FileStat& stat,
                                          std::uint64_t size, const std::string& hash);

}  // namespace quarvelline
