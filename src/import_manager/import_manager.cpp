/*
 * Keeps track of running and waiting imports and decides which may start. An import enters through
 * enqueue(), is either active at once or queued, and leaves through finish(), which hands the next
 * queued one to the caller to run. Cancelling only raises a flag on an active import; it stays
 * listed until its run ends. Totals gather over a batch, which lasts until the manager is idle,
 * and then feed one notification. The manager's methods do not lock its own members, so callers
 * hold the mutex of SharedImportManager, as enqueue_import() does.
 */
#include "import_manager/import_manager.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "activity/activity_log.h"
#include "import_manager/events.h"
#include "util/path_key.h"
#include "util/text.h"

namespace quarvelline {
namespace {

// A directory source never matches, even when its folder lies on the drive in question.
bool is_device_at(const ImportSource& source, const PathKey& mount_point) {
  const auto* device = std::get_if<ImportSource::Device>(&source.value);
  return device != nullptr && PathKey(device->mount_point) == mount_point;
}

void raise_flag(ImportHandle& handle, CancelReason reason) {
  // The first reason stays: an import cancelled by the user whose card is then pulled out still
  // reports User.
  if (!handle.cancel_reason) handle.cancel_reason = reason;
  handle.cancel_flag->store(true, std::memory_order_seq_cst);
}

std::string queued_message(const ImportSource& source, std::uint64_t position) {
  if (source.is_device()) return fmt::format("Import from {} queued (position {})", source.label(), position);
  return fmt::format("Organize of {} queued (position {})", source.path_text(), position);
}

std::string plural(std::uint64_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

// The longest reason a notification carries; the Activity list holds the whole of it.
constexpr std::size_t kReasonBytes = 240;

// An error as one line, cut short when it is long.
std::string error_reason(const PipelineErrorEntry& error) {
  const std::string reason = text::lossy_utf8(error_line(error));
  if (reason.size() <= kReasonBytes) return reason;
  // The ellipsis takes three bytes in UTF-8, so at most 237 bytes of text plus 3 keep the result
  // within 240.
  return std::string(text::truncate_utf8(reason, kReasonBytes - 3)) + "\xE2\x80\xA6";
}

// "Import from CARD_A finished with 2 errors: IMG_0001.JPG: Checksum mismatch", or for
// several failed imports "3 imports finished with 5 errors. First, from CARD_A: ...".
std::string batch_error_text(const BatchTotals& totals) {
  const std::string errors = plural(totals.errors, "error", "errors");
  if (!totals.first_error) return fmt::format("Import finished with {}", errors);
  const BatchError& first = *totals.first_error;
  // With one failed import its label can stand for the whole batch; with more, the label belongs
  // to the first error only.
  if (totals.failed_imports <= 1) {
    return fmt::format("Import from {} finished with {}: {}", first.label, errors, error_reason(first.error));
  }
  return fmt::format("{} imports finished with {}. First, from {}: {}", totals.failed_imports, errors, first.label,
                     error_reason(first.error));
}

}  // namespace

const std::filesystem::path& ImportSource::path() const {
  if (const auto* device = std::get_if<Device>(&value)) return device->mount_point;
  return std::get<Directory>(value).path;
}

std::string ImportSource::path_text() const { return path_to_string(path()); }

std::string ImportSource::label() const {
  if (const auto* device = std::get_if<Device>(&value)) return device->label;
  return path_text();
}

ImportHandle::ImportHandle(std::uint64_t import_id, ImportSource import_source)
    : source(std::move(import_source)),
      status_slot(std::make_shared<StatusSlot>()),
      cancel_flag(std::make_shared<std::atomic<bool>>(false)),
      confirm_slot(std::make_shared<ConfirmSlot>()),
      id(import_id) {}

std::string_view cancel_outcome_name(CancelOutcome outcome) {
  switch (outcome) {
    case CancelOutcome::CancelledActive: return "CancelledActive";
    case CancelOutcome::RemovedFromQueue: return "RemovedFromQueue";
    case CancelOutcome::NotFound: return "NotFound";
  }
  return "NotFound";
}

// A queued import becomes an object such as {"queued":{"position":2}}, while the other states are
// bare strings.
nlohmann::ordered_json import_state_json(const ImportState& state) {
  switch (state.kind) {
    case ImportState::Kind::Queued: {
      nlohmann::ordered_json position;
      position["position"] = state.position;
      nlohmann::ordered_json json;
      json["queued"] = std::move(position);
      return json;
    }
    case ImportState::Kind::Active: return "active";
    case ImportState::Kind::Complete: return "complete";
  }
  return "complete";
}

nlohmann::ordered_json import_status_json(const ImportStatus& status) {
  nlohmann::ordered_json json;
  json["id"] = status.id;
  json["label"] = text::lossy_utf8(status.label);
  json["state"] = import_state_json(status.state);
  json["progress"] = status.progress ? status.progress->serialize() : nlohmann::ordered_json(nullptr);
  return json;
}

ImportManager::ImportManager(ImportMode mode)
    : reservations(std::make_shared<DestinationReservations>()),
      content_index(std::make_shared<ContentIndex>()),
      parallel(mode == ImportMode::Parallel) {}

EnqueueOutcome ImportManager::enqueue(ImportSource source, PipelineConfig pipeline) {
  const std::uint64_t id = next_id++;
  // In serial mode an import starts at once only when none is active. The pipeline is not stored
  // in that case, so the caller needs its own copy for the run.
  if (parallel || active.empty()) {
    active.emplace(id, ImportHandle(id, std::move(source)));
    return EnqueueOutcome{id, EnqueueOutcome::Kind::RunNow, 0};
  }
  queue.push_back(QueuedImport{std::move(source), id, std::move(pipeline)});
  // The size after the push is the position counted from 1: the first import to wait gets 1.
  return EnqueueOutcome{id, EnqueueOutcome::Kind::Queued, queue.size()};
}

// Call this once per active import. In serial mode a second call with the same id would still take
// the next entry from the queue and make it active beside the one already running.
std::optional<QueuedImport> ImportManager::finish(std::uint64_t id) {
  active.erase(id);
  reservations->release(id);
  if (parallel || queue.empty()) return std::nullopt;
  QueuedImport next = std::move(queue.front());
  queue.pop_front();
  // The source is copied, not moved, because the handle and the returned entry both need it.
  active.emplace(next.id, ImportHandle(next.id, next.source));
  return next;
}

CancelOutcome ImportManager::cancel(std::uint64_t id) {
  if (auto* handle = find_active(id)) {
    raise_flag(*handle, CancelReason::User);
    // The handle stays in place, so in serial mode the next import waits until finish() is called
    // for this one.
    return CancelOutcome::CancelledActive;
  }
  auto queued = std::find_if(queue.begin(), queue.end(), [&](const QueuedImport& entry) { return entry.id == id; });
  if (queued == queue.end()) return CancelOutcome::NotFound;
  queue.erase(queued);
  return CancelOutcome::RemovedFromQueue;
}

CancelledImports ImportManager::cancel_all(CancelReason reason) {
  CancelledImports result;
  for (auto& [id, handle] : active) {
    raise_flag(handle, reason);
    result.cancelled_ids.push_back(id);
  }
  result.removed.assign(std::make_move_iterator(queue.begin()), std::make_move_iterator(queue.end()));
  // Moving the entries out leaves emptied ones behind, so the queue still has to be cleared.
  queue.clear();
  return result;
}

CancelledImports ImportManager::cancel_device(const std::filesystem::path& mount_point) {
  const PathKey key(mount_point);
  CancelledImports result;
  for (auto& [id, handle] : active) {
    if (!is_device_at(handle.source, key)) continue;
    raise_flag(handle, CancelReason::CardRemoved);
    result.cancelled_ids.push_back(id);
  }
  // Rebuilding the queue keeps the remaining entries in their order.
  std::deque<QueuedImport> kept;
  for (auto& entry : queue) {
    if (is_device_at(entry.source, key)) {
      result.removed.push_back(std::move(entry));
    } else {
      kept.push_back(std::move(entry));
    }
  }
  queue = std::move(kept);
  return result;
}

std::vector<ImportStatus> ImportManager::statuses() const {
  std::vector<ImportStatus> result;
  result.reserve(active.size() + queue.size());
  for (const auto& [id, handle] : active) {
    std::optional<PipelineStatus> progress;
    {
      // The status has its own mutex beside the manager's; it is held just long enough to copy the
      // value.
      std::lock_guard slot_lock(handle.status_slot->mutex);
      progress = handle.status_slot->status;
    }
    result.push_back(
        ImportStatus{id, handle.source.label(), ImportState{ImportState::Kind::Active, 0}, std::move(progress)});
  }
  // Positions are counted afresh on each call, so they close up after a removal: when the first of
  // three is cancelled, the others become 1 and 2.
  std::uint64_t position = 0;
  for (const auto& entry : queue) {
    result.push_back(
        ImportStatus{entry.id, entry.source.label(), ImportState{ImportState::Kind::Queued, ++position}, std::nullopt});
  }
  return result;
}

// Only an id that is not active is an error; an answer that finds no sender still returns success.
Status ImportManager::confirm_delete(std::uint64_t id, bool approved) {
  auto* handle = find_active(id);
  if (handle == nullptr) return fail(fmt::format("No active import with id {}", id));
  std::lock_guard slot_lock(handle->confirm_slot->mutex);
  // The channel has room for every answer; a run that no longer listens drops it.
  if (handle->confirm_slot->sender) (void)handle->confirm_slot->sender.try_send(approved);
  return {};
}

// Adds one run to the batch and frees its place. The totals are added before finish(), and
// idleness is tested after it, because a queued import promoted there keeps the batch open. Two
// serial imports with 0 and 2 errors thus give one BatchTotals, at the second end, with 2 errors
// and 1 failed import.
RunEnd ImportManager::end_run(std::uint64_t id, std::uint64_t files_copied, std::uint64_t errors,
                              std::optional<BatchError> first_error) {
  batch_files_copied += files_copied;
  batch_errors += errors;
  if (errors > 0) ++batch_failed_imports;
  if (!batch_first_error) batch_first_error = std::move(first_error);
  batch_ran = true;
  RunEnd result;
  result.next = finish(id);
  if (!is_idle()) return result;
  // A moved-from optional still counts as holding a value, so exchange() is used to leave it empty
  // for the next batch.
  result.batch_ended =
      BatchTotals{batch_files_copied, batch_errors, batch_failed_imports, std::exchange(batch_first_error, {})};
  batch_files_copied = 0;
  batch_errors = 0;
  batch_failed_imports = 0;
  batch_ran = false;
  copying_done_notified = false;
  return result;
}

// Returns true at most once per batch, when the queue is empty and every active import has copied
// its files and has no open question. end_run() clears the marker when the batch ends.
bool ImportManager::mark_copy_done(std::uint64_t id) {
  if (auto* handle = find_active(id)) handle->copy_done = true;
  if (!queue.empty() || copying_done_notified || active.empty()) return false;
  // "You can start working" while a card still waits for an answer would send the user away.
  const bool all_done = std::all_of(active.begin(), active.end(), [](const auto& entry) {
    return entry.second.copy_done && !entry.second.awaiting_answer;
  });
  if (!all_done) return false;
  copying_done_notified = true;
  return true;
}

void ImportManager::open_question(std::uint64_t id) {
  if (auto* handle = find_active(id)) handle->awaiting_answer = true;
}

bool ImportManager::close_question(std::uint64_t id) {
  auto* handle = find_active(id);
  if (handle == nullptr) return false;
  handle->awaiting_answer = false;
  if (!handle->copy_done) return false;
  // The open question may have been all that held the notice back. If A waits for an answer while
  // B finishes copying, B's call gives false, and closing A's question gives true.
  return mark_copy_done(id);
}

// The reason goes away with the handle, so it has to be read before end_run() or finish() erases
// the import.
std::optional<CancelReason> ImportManager::cancel_reason(std::uint64_t id) const {
  const auto* handle = find_active(id);
  if (handle == nullptr) return std::nullopt;
  return handle->cancel_reason;
}

ImportHandle* ImportManager::find_active(std::uint64_t id) {
  auto found = active.find(id);
  return found == active.end() ? nullptr : &found->second;
}

const ImportHandle* ImportManager::find_active(std::uint64_t id) const {
  auto found = active.find(id);
  return found == active.end() ? nullptr : &found->second;
}

std::optional<PipelineStatus> ImportManager::pipeline_status(std::uint64_t id) const {
  const auto* handle = find_active(id);
  if (handle == nullptr) return std::nullopt;
  std::lock_guard slot_lock(handle->status_slot->mutex);
  return handle->status_slot->status;
}

EnqueueOutcome enqueue_import(SharedImportManager& shared, ImportSource source, PipelineConfig pipeline,
                              ActivityLog& activity, UiSink& sink) {
  std::lock_guard lock(shared.mutex);
  // The texts are taken before the source is moved into the manager; id and position are filled in
  // once they are known.
  ImportQueuedPayload payload{0, source.label(), source.path_text(), 0};
  EnqueueOutcome outcome = shared.manager.enqueue(std::move(source), std::move(pipeline));
  // An import that runs at once produces no queue entry in the log and no event.
  if (outcome.kind == EnqueueOutcome::Kind::RunNow) return outcome;
  payload.import_id = outcome.id;
  payload.position = outcome.position;
  // Both are handed on with the lock held: the sink and the activity emitter never wait
  // for the page, and a start of this import cannot slip in between.
  activity.log(ActivityLevel::Info, ActivityCategory::PipelineStarted,
               queued_message(shared.manager.queue.back().source, outcome.position));
  (void)sink.emit(event::kImportQueued, payload.serialize());
  return outcome;
}

std::optional<Notification> batch_notification(const BatchTotals& totals, const PipelineConfig& pipeline) {
  // Errors decide first: a batch with errors and notify_on_error switched off gives no
  // notification at all, even if files were copied and notify_on_complete is on.
  if (totals.errors != 0) {
    if (!pipeline.notify_on_error) return std::nullopt;
    return Notification{"Import Error", batch_error_text(totals)};
  }
  if (!pipeline.notify_on_complete) return std::nullopt;
  constexpr std::string_view kSafe = "Safe to remove card(s).";
  if (totals.files_copied == 0) return Notification{"Import Complete", fmt::format("No new files to copy. {}", kSafe)};
  return Notification{"Import Complete",
                      fmt::format("{} copied successfully. {}", plural(totals.files_copied, "file", "files"), kSafe)};
}

}  // namespace quarvelline
