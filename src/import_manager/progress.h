// ImportProgressReporter is where a run's status leaves the run: it stores the status in the
// import's slot, logs state changes, sends "pipeline-progress" and with it
// "destination-status" (throttled), keeps the tray tooltip in step and decides "Copying Done".
// emit_progress is called on the run's thread only; several reporters run at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "config/config.h"
#include "pipeline/status.h"

namespace quarvelline {

class UiSink;
struct SharedImportManager;
struct StatusSlot;

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// The part of a status whose changes are looked at: a new state or destination outcome is
// sent at once, the rest with the next status that is due. Byte counters and totals are
// left out: their changes ride along with the next sent status.
struct ProgressSignature {
  struct Destination {
    std::uint64_t dest_index = 0;
    DestinationState state = DestinationState::Copying;
    std::uint64_t verified_files = 0;
    friend bool operator==(const Destination&, const Destination&) = default;
  };

  PipelineState state = PipelineState::Idle;
  std::optional<std::string> current_file;
  std::optional<std::string> current_shot;
  std::uint64_t completed_files = 0;
  std::uint64_t completed_shots = 0;
  std::uint64_t error_count = 0;
  std::vector<Destination> destinations;
  std::optional<std::string> current_action;

  static ProgressSignature of(const PipelineStatus& status);

  friend bool operator==(const ProgressSignature&, const ProgressSignature&) = default;
};

struct ProgressThrottle {
  std::optional<ProgressSignature> last_signature;
  std::chrono::milliseconds min_interval{100};
  std::optional<std::chrono::steady_clock::time_point> last_emit;

  // True when the status goes out now: its state or a destination's entry changed, the
  // state is final, nothing was sent yet, or min_interval has passed since the last send.
  // Records the send.
  bool should_emit(const PipelineStatus& status, std::chrono::steady_clock::time_point now);
};

// "Quarvelline — Copying 33%" and the other tray texts for a status.
std::string tooltip_for(const PipelineStatus& status);

class ImportProgressReporter final : public ProgressReporter {
 public:
  ImportProgressReporter(
      std::uint64_t import_id, std::shared_ptr<StatusSlot> status_slot, std::shared_ptr<UiSink> sink,
      std::shared_ptr<SharedImportManager> manager, PipelineConfig pipeline,
      MonotonicClock clock = [] { return std::chrono::steady_clock::now(); });

  // Never fails and never throws into the run.
  void emit_progress(const PipelineStatus& status) noexcept override;

 private:
  void report(const PipelineStatus& status);
  void check_copy_done();

  // Constant after construction
  const std::uint64_t import_id_;
  const std::shared_ptr<StatusSlot> status_slot_;
  const std::shared_ptr<UiSink> sink_;
  const std::shared_ptr<SharedImportManager> manager_;
  const PipelineConfig pipeline_;
  const MonotonicClock clock_;

  // The three locks are taken one at a time, never nested, never with the manager's.
  std::mutex last_state_mutex_;
  std::optional<PipelineState> last_state_;  // Guarded by last_state_mutex_
  std::mutex throttle_mutex_;
  ProgressThrottle throttle_;  // Guarded by throttle_mutex_
};

}  // namespace quarvelline
