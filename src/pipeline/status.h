// The live status of one run (PipelineStatus) with its enumerations and event payloads, and
// the ProgressReporter the run hands it to. The run owns its status on its own thread, without
// a lock; reporters copy what they keep. Serialisation is pure and may run on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace quarvelline {

// The phase of a run. The order matters: Complete and every later value are final.
enum class PipelineState {
  Idle,
  Scanning,
  Copying,
  Verifying,
  Moving,
  Cleaning,
  Complete,
  Cancelled,
  Error,
};

// "Idle", "Scanning", ...
std::string_view pipeline_state_name(PipelineState state);

inline bool is_final(PipelineState state) { return state >= PipelineState::Complete; }

enum class DestinationState { Copying, Verifying, Ready, Error };

// "copying", "verifying", "ready", "error".
std::string_view destination_state_name(DestinationState state);

struct PipelineErrorEntry {
  std::string file;  // path text of the file concerned
  std::string message;

  friend bool operator==(const PipelineErrorEntry&, const PipelineErrorEntry&) = default;
};

// The error as one line for a person: the name of its file first, unless the message names
// the file already ("IMG_0001.JPG: Checksum mismatch").
std::string error_line(const PipelineErrorEntry& error);

struct DestinationStatus {
  std::uint64_t dest_index = 0;
  DestinationState state = DestinationState::Copying;
  std::uint64_t verified_files = 0;
  // Why a destination in the state Error failed: the first error of the run there, as
  // error_line gives it; none while it is not known.
  std::optional<std::string> error = std::nullopt;

  // {"dest_index", "state", "verified_files"}, then "error" when there is one.
  nlohmann::ordered_json serialize() const;
  // Appends the three keys to `into` (an object).
  void serialize_flattened(nlohmann::ordered_json& into) const;

  friend bool operator==(const DestinationStatus&, const DestinationStatus&) = default;
};

struct PipelineStatus {
  PipelineState state = PipelineState::Idle;
  std::uint64_t total_files = 0;
  std::uint64_t completed_files = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t copied_bytes = 0;       // chunks copied, plus whole sizes of skips and renames
  std::uint64_t transferred_bytes = 0;  // only bytes really read and written
  std::uint64_t total_verify_bytes = 0;
  std::uint64_t verified_bytes = 0;
  std::optional<std::string> current_file;
  std::uint64_t total_shots = 0;
  std::uint64_t completed_shots = 0;
  std::optional<std::string> current_shot;
  std::vector<PipelineErrorEntry> errors;
  std::vector<DestinationStatus> destination_statuses;
  // What holds the current file up when it is not copied yet: "Comparing with the file
  // already at {destination}" while a same-named file there is read to compare.
  std::optional<std::string> current_action;

  // One object with the fourteen keys in declaration order, absent texts null; then
  // current_action, only while there is one.
  nlohmann::ordered_json serialize() const;
  // Appends the same keys, in the same order, to `into` (an object).
  void serialize_flattened(nlohmann::ordered_json& into) const;

  friend bool operator==(const PipelineStatus&, const PipelineStatus&) = default;
};

// The "pipeline-progress" event: import_id, then the status's keys, flat.
struct PipelineProgressPayload {
  std::uint64_t import_id = 0;
  PipelineStatus status;

  nlohmann::ordered_json serialize() const;

  friend bool operator==(const PipelineProgressPayload&, const PipelineProgressPayload&) = default;
};

// The "destination-status" event: import_id, dest_index, state, verified_files, flat.
struct DestinationStatusPayload {
  std::uint64_t import_id = 0;
  DestinationStatus status;

  nlohmann::ordered_json serialize() const;

  friend bool operator==(const DestinationStatusPayload&, const DestinationStatusPayload&) = default;
};

// Receives the whole status at every change, per file, per chunk and per hashed chunk.
// Called only on the run's thread; an implementation copies what it keeps and never blocks
// on the page.
class ProgressReporter {
 public:
  virtual ~ProgressReporter() = default;
  virtual void emit_progress(const PipelineStatus& status) noexcept = 0;
};

}  // namespace quarvelline
