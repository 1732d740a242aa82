/*
 * Takes each status a run reports and passes it on to the status slot, the log, the page and the
 * tray. A status is first stored, then checked for a state change to log, then put to the
 * throttle, which compares it with the last one sent; only if it passes do the events and the
 * tooltip go out. Reports in the verifying state also ask the shared manager whether the copying
 * notification is due. Each lock is released before the next step, so no sink call is made under
 * one.
 */
#include "import_manager/progress.h"

#include <exception>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "import_manager/events.h"
#include "import_manager/import_manager.h"
#include "import_manager/ui_sink.h"
#include "util/log.h"

namespace quarvelline {
namespace {

constexpr std::string_view kTarget = "quarvelline";

// An empty state, as before a run's first report, is logged as "none".
std::string state_text(std::optional<PipelineState> state) {
  if (!state) return "none";
  return std::string(pipeline_state_name(*state));
}

}  // namespace

ProgressSignature ProgressSignature::of(const PipelineStatus& status) {
  ProgressSignature signature;
  signature.state = status.state;
  signature.current_file = status.current_file;
  signature.current_shot = status.current_shot;
  signature.completed_files = status.completed_files;
  signature.completed_shots = status.completed_shots;
  signature.error_count = status.errors.size();
  signature.destinations.reserve(status.destination_statuses.size());
  for (const auto& destination : status.destination_statuses) {
    signature.destinations.push_back({destination.dest_index, destination.state, destination.verified_files});
  }
  signature.current_action = status.current_action;
  return signature;
}

// Compares with the last status sent, not the last one seen. A status held back is not kept for
// later: its changes reach the page only when another report passes.
bool ProgressThrottle::should_emit(const PipelineStatus& status, std::chrono::steady_clock::time_point now) {
  ProgressSignature signature = ProgressSignature::of(status);
  // A new phase, a destination's outcome and what holds a file up go out at once. The file,
  // the shot, the counts and the errors change with every file: on a card of many small
  // files sending each change would flood the page, so they go out with the next status
  // that is due.
  const bool urgent = !last_signature || last_signature->state != signature.state ||
                      last_signature->destinations != signature.destinations ||
                      last_signature->current_action != signature.current_action;
  // With the default 100 ms, after a send at 0 ms a new file name at 40 ms is held back, while a
  // report at exactly 100 ms goes out.
  const bool due = !last_emit || now - *last_emit >= min_interval;
  // A final state passes even when nothing changed and the interval is still running, so the page
  // gets the last counts.
  if (!urgent && !is_final(status.state) && !due) return false;
  last_emit = now;
  last_signature = std::move(signature);
  return true;
}

std::string tooltip_for(const PipelineStatus& status) {
  switch (status.state) {
    case PipelineState::Scanning: return "Quarvelline \xE2\x80\x94 Scanning...";
    case PipelineState::Copying:
      if (status.total_bytes == 0) return "Quarvelline \xE2\x80\x94 Copying...";
      // Multiplying before the integer division keeps the fraction: 1 of 3 bytes gives 100 / 3 =
      // 33, and 100% appears only once all bytes are copied. The zero check above prevents a
      // division by zero.
      return fmt::format("Quarvelline \xE2\x80\x94 Copying {}%", status.copied_bytes * 100 / status.total_bytes);
    case PipelineState::Verifying: return "Quarvelline \xE2\x80\x94 Verifying...";
    case PipelineState::Cleaning: return "Quarvelline \xE2\x80\x94 Cleaning up...";
    default: return "Quarvelline";
  }
}

// The slot, sink and manager are used without a null check, so all three must be set, and the
// clock must be callable.
ImportProgressReporter::ImportProgressReporter(std::uint64_t import_id, std::shared_ptr<StatusSlot> status_slot,
                                               std::shared_ptr<UiSink> sink,
                                               std::shared_ptr<SharedImportManager> manager, PipelineConfig pipeline,
                                               MonotonicClock clock)
    : import_id_(import_id),
      status_slot_(std::move(status_slot)),
      sink_(std::move(sink)),
      manager_(std::move(manager)),
      pipeline_(std::move(pipeline)),
      clock_(std::move(clock)) {}

void ImportProgressReporter::emit_progress(const PipelineStatus& status) noexcept {
  // A report that cannot be made (out of memory, a throwing sink) must not end the run.
  try {
    report(status);
  } catch (const std::exception& error) {
    log::warn(kTarget, "Failed to emit pipeline-progress event", {{"import_id", import_id_}, {"error", error.what()}});
  } catch (...) {
    log::warn(kTarget, "Failed to emit pipeline-progress event",
              {{"import_id", import_id_}, {"error", "unknown exception"}});
  }
}

// If a step throws, the later ones are skipped for this status, but the slot and the recorded
// state keep what was already written.
void ImportProgressReporter::report(const PipelineStatus& status) {
  {
    // Copied before locking, so readers of the slot do not wait for the copy, and a copy that
    // throws leaves the previous status in place.
    PipelineStatus copy = status;
    std::lock_guard lock(status_slot_->mutex);
    status_slot_->status = std::move(copy);
  }
  {
    std::unique_lock lock(last_state_mutex_);
    if (!last_state_ || *last_state_ != status.state) {
      const std::optional<PipelineState> previous = last_state_;
      last_state_ = status.state;
      // The old state was saved and the new one recorded under the lock, so the log call can run
      // without it.
      lock.unlock();
      log::info(kTarget, "Pipeline state transition",
                {{"import_id", import_id_},
                 {"prev_state", state_text(previous)},
                 {"new_state", state_text(status.state)},
                 {"total_files", status.total_files},
                 {"completed_files", status.completed_files},
                 {"total_bytes", status.total_bytes}});
    }
  }
  bool send = false;
  {
    // The lock covers only the decision; sending comes after it because set_tooltip may wait for
    // the main thread.
    std::lock_guard lock(throttle_mutex_);
    send = throttle_.should_emit(status, clock_());
  }
  if (send) {
    log::write(log::Level::Trace, kTarget, "Emitting pipeline-progress",
               {{"import_id", import_id_},
                {"state", state_text(status.state)},
                {"completed_files", status.completed_files},
                {"total_files", status.total_files},
                {"copied_bytes", status.copied_bytes}});
    Status sent = sink_->emit(event::kPipelineProgress, PipelineProgressPayload{import_id_, status}.serialize());
    if (!sent) {
      log::warn(kTarget, "Failed to emit pipeline-progress event",
                {{"import_id", import_id_}, {"error", sent.error()}});
    }
  }
  // With each sent status only: a run reports per file and per chunk long after its
  // destinations are settled.
  for (const auto& destination : status.destination_statuses) {
    if (!send) break;
    if (destination.state != DestinationState::Ready && destination.state != DestinationState::Error) continue;
    (void)sink_->emit(event::kDestinationStatus, DestinationStatusPayload{import_id_, destination}.serialize());
  }
  if (send) sink_->set_tooltip(tooltip_for(status));
  // Runs for throttled reports too, and after the sends, so the page is handed the verifying
  // status before any notification.
  if (status.state == PipelineState::Verifying) check_copy_done();
}

void ImportProgressReporter::check_copy_done() {
  bool due = false;
  {
    std::lock_guard lock(manager_->mutex);
    due = manager_->manager.mark_copy_done(import_id_);
  }
  // The manager has already marked the batch as told, so when this run's pipeline has the flag
  // off, no other run sends the notification in its place.
  if (due && pipeline_.notify_on_complete) sink_->notify(kCopyingDoneNotification);
}

}  // namespace quarvelline
