/*
 * Carries one import from its entry in the manager to its end, and on to the next queued one.
 * start_import_task copies the shared handles out of the manager, announces the import and gives a
 * worker its inputs. There run_import_task runs the pipeline, reports the outcome and calls
 * finish_import, which ends the run in the manager and may call start_import_task again. The
 * manager's mutex is released before notifications, pipeline work and the next start. While the
 * user decides about deleting files, the worker waits in confirm_delete_callback.
 */
#include "app/import_task.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <map>
#include <shared_mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "import_manager/events.h"
#include "import_manager/progress.h"
#include "import_manager/ui_sink.h"
#include "pipeline/manifest.h"
#include "platform/process.h"
#include "registry/record_import.h"
#include "util/log.h"
#include "util/path_key.h"
#include "util/text.h"

namespace quarvelline {

namespace {

constexpr std::string_view kLogTarget = "quarvelline::app::import_task";
constexpr std::string_view kProductName = "Quarvelline";
// How often the confirmation wait looks at the cancel flag.
constexpr std::chrono::milliseconds kConfirmSlice{100};
// Answers queue up in the channel: it must never refuse one.
constexpr std::size_t kUnboundedAnswers = std::numeric_limits<std::size_t>::max();

// What the run left for the outcome report.
struct RunOutcome {
  std::vector<CopyRecord> records;
  std::vector<PipelineErrorEntry> errors;
  // Absent after a run that threw; the outcome message then falls back on other counts and no
  // summary event is sent.
  std::optional<ImportSummary> summary;
  // Starts as Error, so an outcome that was not filled in cannot pass for a completed import.
  PipelineState state = PipelineState::Error;
  std::vector<std::filesystem::path> not_imported;
  std::vector<DestinationVolume> destination_volumes;
  std::vector<MetadataFailure> metadata_failures;
};

std::string exception_text(std::exception_ptr error) {
  try {
    // An exception_ptr cannot be inspected directly; rethrowing it is the way to reach the text of
    // what it holds.
    std::rethrow_exception(std::move(error));
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Runs the pipeline once: opens the channel the page answers the deletion question on,
// builds the progress reporter and, for a card, the delete policy, then runs the import.
RunOutcome run_pipeline_once(const ImportTaskInputs& in) {
  auto [sender, receiver] = make_channel<bool>(kUnboundedAnswers);
  {
    // The slot is shared with the manager's handle for this import, so the answering side finds
    // the sender there. It must be in place before the run can ask its question.
    std::lock_guard lock(in.confirm_slot->mutex);
    in.confirm_slot->sender = std::move(sender);
  }
  // Shared, so that each copy of the confirm callback reads from the same receiver and keeps it
  // alive.
  auto answers = std::make_shared<Receiver<bool>>(std::move(receiver));

  ImportProgressReporter reporter(in.import_id, in.status_slot, in.services.ui, in.services.manager, in.pipeline);

  std::optional<DeletePolicy> policy;
  // auto_delete is already false for a folder, because start_import_task combines it with
  // is_device, so only a card opens a question here.
  if (in.auto_delete && in.confirm_before_delete) {
    // "Copying Done" would send the user away before the question this run will ask.
    std::lock_guard lock(in.services.manager->mutex);
    in.services.manager->manager.open_question(in.import_id);
  }
  // A card gets a policy even with auto-delete off, and the flags inside it say what is wanted; a
  // folder gets none.
  if (in.is_device) {
    // Captures copies and shared pointers rather than `in`, so the callback does not depend on the
    // inputs staying where they are.
    auto confirm = [id = in.import_id, label = in.label, ui = in.services.ui, manager = in.services.manager,
                    notify = in.pipeline.notify_on_complete, answers,
                    cancel = in.cancel_flag](std::uint64_t file_count, std::uint64_t total_bytes) {
      return confirm_delete_callback(DeleteQuestion{id, label, *ui, *manager, notify}, file_count, total_bytes,
                                     *answers, *cancel);
    };
    policy = DeletePolicy{in.source_path, std::move(confirm), in.auto_delete, in.confirm_before_delete};
  }

  std::vector<DestinationVolume> known;
  {
    // A shared lock is enough for reading, and the volumes are copied out so that the registry is
    // not locked for the length of the import.
    std::shared_lock lock(in.services.registry->mutex);
    known = known_destination_volumes(in.services.registry->registry, in.pipeline);
  }
  PipelineRunResult result =
      in.services.runner->run(PipelineRun{in.source_path, in.pipeline, policy, reporter, *in.cancel_flag,
                                          in.source_info, in.context, in.source_kind, std::move(known)});
  // The values are matched to the fields of RunOutcome by position, so a field added or moved
  // there has to be added or moved here as well.
  return RunOutcome{std::move(result.records),          std::move(result.errors),
                    std::move(result.summary),          result.state,
                    std::move(result.not_imported),     std::move(result.destination_volumes),
                    std::move(result.metadata_failures)};
}

// A run that threw counts as one error; what it may have copied is not known here.
RunOutcome abnormal_outcome(const ImportTaskInputs& in, const std::string& what) {
  log::error(kLogTarget, "Import run ended abnormally",
             {log::number_field("import_id", in.import_id), {"error", what}});
  RunOutcome outcome;
  // The source path stands in for a file name; finish_import recognises it and clears it. With no
  // summary set, the batch counts zero copied files for this run.
  outcome.errors.push_back(PipelineErrorEntry{path_to_string(in.source_path), "Import ended abnormally: " + what});
  outcome.state = PipelineState::Error;
  return outcome;
}

// The first errors of a run reach the log file one event each, so the reason a run failed
// outlives the dashboard and the activity list.
void log_run_errors(std::uint64_t import_id, const std::vector<PipelineErrorEntry>& errors) {
  const std::size_t shown = std::min(errors.size(), kManifestErrorsKept);
  for (std::size_t i = 0; i < shown; ++i) {
    log::error(kLogTarget, "Import error",
               {log::number_field("import_id", import_id), {"file", errors[i].file}, {"error", errors[i].message}});
  }
  // The cap keeps a run with very many errors from flooding the log. With 5 errors beyond it, the
  // last line reads "5 more import errors".
  if (errors.size() > shown) {
    log::error(kLogTarget, fmt::format("{} more import errors", errors.size() - shown),
               {log::number_field("import_id", import_id)});
  }
}

// Tells what the run did: resets the tray tooltip, gives a failed summary its reason, logs
// the run's errors, writes the activity entries, sends "import-summary", records the
// destinations in the registry and sends "import-complete".
void report_outcome(const ImportTaskInputs& in, RunOutcome& outcome) {
  UiSink& ui = *in.services.ui;
  ui.set_tooltip(kProductName);

  // A reason the pipeline already gave is kept. Otherwise the errors are asked first, and card
  // removal is used further down only if they gave none.
  if (outcome.summary && !outcome.summary->failure_reason) {
    outcome.summary->failure_reason = failure_reason_for(outcome.summary->status, outcome.errors, in.source_path);
  }

  // The reason is read while the manager still holds this import, so it has to happen before
  // finish_import ends the run.
  std::optional<CancelReason> cancel_reason;
  if (outcome.state == PipelineState::Cancelled) {
    std::lock_guard lock(in.services.manager->mutex);
    cancel_reason = in.services.manager->manager.cancel_reason(in.import_id);
  }
  if (outcome.summary && !outcome.summary->failure_reason && cancel_reason == CancelReason::CardRemoved) {
    outcome.summary->failure_reason = std::string(kSourceRemovedReason);
  }

  // One error is enough for the Error level, even if the run reached Complete; a cancelled run
  // without errors is logged as Info.
  const ActivityLevel level = outcome.errors.empty() ? ActivityLevel::Info : ActivityLevel::Error;
  ActivityLog activity = in.services.activity_log;
  log_run_errors(in.import_id, outcome.errors);
  activity.log(level, ActivityCategory::PipelineCompleted,
               import_outcome_message(outcome.state, outcome.summary, outcome.records.size(), outcome.errors.size(),
                                      cancel_reason),
               run_errors_details(outcome.errors));
  // Files no step takes stay on the card: the user must hear of them before wiping it.
  if (in.is_device && !outcome.not_imported.empty()) {
    activity.log(ActivityLevel::Warn, ActivityCategory::PipelineCompleted, files_left_message(outcome.not_imported));
  }
  // A file whose date or camera could not be read lands under "unknown": say which and why.
  if (!outcome.metadata_failures.empty()) {
    activity.log(ActivityLevel::Warn, ActivityCategory::PipelineCompleted,
                 metadata_failures_message(outcome.metadata_failures),
                 metadata_failures_details(outcome.metadata_failures));
  }

  if (outcome.summary) {
    (void)ui.emit(event::kImportSummary, ImportSummaryPayload{in.import_id, *outcome.summary}.serialize());
  }

  // Comes before import-complete, so the attempt to record the destinations is over when the page
  // hears that the import has ended. Problems arrive through the callback as warnings in the
  // activity log.
  record_import_in_registry(
      *in.services.registry, in.services.registry_path, outcome.records, in.pipeline,
      [activity](const std::string& message) mutable {
        activity.log(ActivityLevel::Warn, ActivityCategory::General, message);
      },
      outcome.destination_volumes);

  (void)ui.emit(event::kImportComplete,
                ImportEventPayload{in.import_id, in.label, path_to_string(in.source_path)}.serialize());
}

// Ends the import in the manager (the batch's totals, under the manager's lock), then, with
// no lock held, notifies the end of a batch and starts the next queued import.
void finish_import(const ImportTaskInputs& in, const RunOutcome& outcome) {
  // Files already in place are not copies this import made.
  const std::uint64_t files_copied = outcome.summary ? outcome.summary->files_copied : 0;
  std::optional<BatchError> first_error;
  if (!outcome.errors.empty()) {
    PipelineErrorEntry error = outcome.errors.front();
    // An error of the whole card or folder: the label names it already.
    if (error.file == path_to_string(in.source_path)) error.file.clear();
    first_error = BatchError{in.label, std::move(error)};
  }
  // Filled under the lock and used after it: the start of the next import takes the same mutex, so
  // calling it with the lock held would deadlock.
  RunEnd end;
  {
    std::lock_guard lock(in.services.manager->mutex);
    end =
        in.services.manager->manager.end_run(in.import_id, files_copied, outcome.errors.size(), std::move(first_error));
  }

  if (end.batch_ended) {
    if (auto note = batch_notification(*end.batch_ended, in.pipeline)) in.services.ui->notify(*note);
  }

  if (!end.next) return;
  QueuedImport& next = *end.next;
  // The device flag and the source info are taken before next.source is moved into the start
  // request below.
  const bool is_device = next.source.is_device();
  std::optional<SourceInfo> info = source_info_of(next.source);
  // The pipeline comes from the queued entry, while the general settings are handed on from the
  // run that just ended. This call runs on the ending import's worker but only spawns the next
  // job, so a long queue does not nest runs.
  auto started = start_import_task(
      ImportStart{next.id, std::move(next.source), std::move(next.pipeline), in.general, std::move(info), is_device},
      in.services);
  if (!started) {
    log::error(kLogTarget, "Failed to start queued import",
               {log::number_field("import_id", next.id), {"error", started.error()}});
  }
}

}  // namespace

// Starts a job on its own thread and uses the occasion to clear out threads that have finished. A
// job may call this itself: its own flag is still false while it runs, so it is not picked up here
// and cannot end up joining itself.
void TaskRunner::spawn(std::function<void()> job) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  // Declared before the lock, so it is destroyed after the lock is released and the joins do not
  // hold up other callers.
  std::list<Task> finished;
  std::lock_guard lock(mutex_);
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    // Steps on before the splice, because the splice moves the current node into the other list
    // and iteration would continue there.
    auto current = it++;
    if (current->done->load()) finished.splice(finished.end(), tasks_, current);
  }
  tasks_.push_back(Task{done, std::jthread([job = std::move(job), done] {
                          job();
                          done->store(true);
                        })});
  // `finished` joins its threads on return: each has already run its job to the end.
}

// Returns only once the list is found empty, since a job being joined may spawn another, as
// finish_import does for the queue. It must not be called from a job, which would then wait for
// itself. Nothing here cancels a job: a long import has to be stopped through its cancel flag or
// it is waited for to its end.
void TaskRunner::join_all() {
  for (;;) {
    std::list<Task> batch;
    {
      std::lock_guard lock(mutex_);
      if (tasks_.empty()) return;
      // Taken out under the lock but joined without it: a job that calls spawn needs this mutex
      // and could not finish otherwise.
      batch.swap(tasks_);
    }
    // Destroying the jthreads joins them; jobs they spawn meanwhile land in tasks_.
  }
}

std::size_t TaskRunner::running() const {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  // Finished tasks stay in the list until the next spawn or join_all, so the list's size would
  // count too many.
  for (const auto& task : tasks_) count += task.done->load() ? 0 : 1;
  return count;
}

PipelineRunResult RealPipelineRunner::run(const PipelineRun& run) {
  const PipelineRequest request{.source = run.source,
                                .config = run.pipeline,
                                .delete_policy = run.delete_policy,
                                .source_info = run.source_info,
                                .context = run.context,
                                .source_kind = run.source_kind,
                                .known_volumes = run.known_volumes};
  return run_pipeline(request, run.reporter, run.cancel_flag);
}

// Counts the files by upper-case extension. For a.xmp, b.XMP and a file named notes the text ends
// in "2 .XMP, 1 without extension".
std::string files_left_message(const std::vector<std::filesystem::path>& files) {
  std::map<std::string, std::size_t> by_extension;
  for (const auto& file : files) {
    const std::string extension = path_to_string(file.extension());
    ++by_extension[extension.empty() ? "without extension" : text::to_upper(extension)];
  }
  std::vector<std::pair<std::string, std::size_t>> counts(by_extension.begin(), by_extension.end());
  // Largest count first; the stable sort keeps the map's alphabetical order among equal counts.
  std::stable_sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string list;
  for (const auto& [extension, count] : counts) {
    if (!list.empty()) list += ", ";
    list += fmt::format("{} {}", count, extension);
  }
  if (files.size() == 1) return "1 file was not imported and stays on the card: " + list;
  return fmt::format("{} files were not imported and stay on the card: {}", files.size(), list);
}

std::string metadata_failures_message(const std::vector<MetadataFailure>& failures) {
  // Limits the length of the message: with 12 failures it names 10 and ends in " and 2 more". The
  // details list holds the full path of each one.
  constexpr std::size_t kNamed = 10;
  std::string list;
  for (std::size_t i = 0; i < failures.size() && i < kNamed; ++i) {
    if (!list.empty()) list += "; ";
    list += fmt::format("{} ({})", path_to_string(failures[i].file.filename()), failures[i].reason);
  }
  if (failures.size() > kNamed) list += fmt::format(" and {} more", failures.size() - kNamed);
  if (failures.size() == 1)
    return "Metadata of 1 file not read, so its date and camera may show as \"unknown\": " + list;
  return fmt::format("Metadata of {} files not read, so their date and camera may show as \"unknown\": {}",
                     failures.size(), list);
}

nlohmann::ordered_json metadata_failures_details(const std::vector<MetadataFailure>& failures) {
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  for (const MetadataFailure& failure : failures) {
    // The JSON library turns a list of pairs that start with a string into an object, so each push
    // adds one object with two members.
    files.push_back({{"file", path_to_string(failure.file)}, {"reason", failure.reason}});
  }
  return {{"files", std::move(files)}};
}

// Only a device has a volume serial to pass on; a folder gives no source info.
std::optional<SourceInfo> source_info_of(const ImportSource& source) {
  const auto* device = std::get_if<ImportSource::Device>(&source.value);
  if (device == nullptr) return std::nullopt;
  return SourceInfo{source.path_text(), device->volume_serial};
}

// The import must already be active in the manager. If it is not, the call fails before any
// notification, log entry or event goes out. Success means that the worker was started, not that
// the import went well.
Status start_import_task(ImportStart start, const ImportServices& services) {
  const std::string label = start.source.label();

  ImportTaskInputs in;
  {
    std::lock_guard lock(services.manager->mutex);
    ImportManager& manager = services.manager->manager;
    const ImportHandle* handle = manager.find_active(start.import_id);
    if (handle == nullptr) return fail("handle must exist for RunNow import");
    // The handle belongs to the manager and is used only under its lock. The slots and the flag
    // are copied out so that the run can reach them afterwards.
    in.status_slot = handle->status_slot;
    in.cancel_flag = handle->cancel_flag;
    in.confirm_slot = handle->confirm_slot;
    in.context = ImportContext{manager.reservations, manager.content_index, start.import_id};
  }

  UiSink& ui = *services.ui;
  // The announcements go out before the job is spawned, so import-started comes ahead of whatever
  // the run itself sends.
  if (start.pipeline.notify_on_start) ui.notify(Notification{"Import Started", "Importing from " + label});
  ActivityLog activity = services.activity_log;
  activity.log(ActivityLevel::Info, ActivityCategory::PipelineStarted, "Import started from " + label);
  (void)ui.emit(event::kImportStarted,
                ImportEventPayload{start.import_id, label, start.source.path_text()}.serialize());

  in.import_id = start.import_id;
  in.services = services;
  in.source_path = start.source.path();
  in.label = label;
  in.is_device = start.is_device;
  // Has to be read before start.pipeline is moved away below, and a folder's files are never
  // deleted, whatever the pipeline says.
  in.auto_delete = start.pipeline.auto_delete_after_verify && start.is_device;
  in.confirm_before_delete = start.general.confirm_before_delete;
  in.source_kind = start.source.is_device() ? SourceKind::Card : SourceKind::Folder;
  in.pipeline = std::move(start.pipeline);
  in.general = std::move(start.general);
  in.source_info = std::move(start.source_info);

  // The lambda is mutable so that the inputs can be moved out of it. run_import_task takes them by
  // value, so they are destroyed before the memory release that follows.
  services.tasks->spawn([in = std::move(in)]() mutable {
    run_import_task(std::move(in));
    // The run's records and reservations are gone now: their memory goes back to the system,
    // where the allocator would keep it for the life of the process.
    platform::release_free_memory();
  });
  return {};
}

void run_import_task(ImportTaskInputs inputs) {
  RunOutcome outcome;
  try {
    // An exception becomes an ordinary outcome here, so the steps below run in the same way for a
    // failed import.
    outcome = run_pipeline_once(inputs);
  } catch (...) {
    outcome = abnormal_outcome(inputs, exception_text(std::current_exception()));
  }

  // The report must not keep the import from leaving the manager.
  try {
    report_outcome(inputs, outcome);
  } catch (...) {
    log::error(kLogTarget, "Failed to report the end of an import",
               {log::number_field("import_id", inputs.import_id), {"error", exception_text(std::current_exception())}});
  }

  // Reached whether or not the run or the report threw. Without it the import would stay active in
  // the manager and the next queued one would not be started from here.
  finish_import(inputs, outcome);
}

std::optional<nlohmann::ordered_json> run_errors_details(const std::vector<PipelineErrorEntry>& errors) {
  if (errors.empty()) return std::nullopt;
  nlohmann::ordered_json details;
  // Counts all errors, while the list below stops at kManifestErrorsKept, so a reader can tell
  // that some were left out.
  details["error_count"] = errors.size();
  details["errors"] = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < std::min(errors.size(), kManifestErrorsKept); ++i) {
    details["errors"].push_back(nlohmann::ordered_json{{"file", errors[i].file}, {"message", errors[i].message}});
  }
  return details;
}

Notification delete_question_notification(std::string_view label, std::uint64_t file_count) {
  return Notification{"Quarvelline is waiting for your answer",
                      fmt::format("Delete {} verified {} from {}? The import goes on once you answer.", file_count,
                                  file_count == 1 ? "file" : "files", label)};
}

// Blocks the import's worker until the page answers, the import is cancelled or no sender is left.
// Only an explicit yes without a cancel returns true; in the other cases the files stay.
bool confirm_delete_callback(const DeleteQuestion& question, std::uint64_t file_count, std::uint64_t total_bytes,
                             Receiver<bool>& answers, const std::atomic<bool>& cancel_flag) {
  {
    std::lock_guard lock(question.manager.mutex);
    // With auto-delete and confirmation both on, run_pipeline_once has opened the question
    // already.
    question.manager.manager.open_question(question.import_id);
  }
  UiSink& ui = question.ui;
  (void)ui.emit(event::kConfirmDelete, ConfirmDeletePayload{question.import_id, file_count, total_bytes}.serialize());
  ui.request_attention(delete_question_notification(question.label, file_count));
  ui.set_tooltip(kAwaitingAnswerTooltip);

  bool approved = false;
  while (!cancel_flag.load()) {
    // Tests whether an answer came, not what it was, so a no also ends the wait. Waiting in slices
    // lets a cancel be noticed within about 100 ms.
    if (auto answer = answers.recv_for(kConfirmSlice)) {
      // A cancel can arrive together with a yes or just before it; checking the flag again makes
      // the cancel win.
      approved = *answer && !cancel_flag.load();
      break;
    }
    if (answers.senders_gone()) break;
  }

  bool copying_done_due = false;
  {
    std::lock_guard lock(question.manager.mutex);
    // Reached on every way out of the loop. The returned flag says whether the "Copying Done"
    // notice is now due, and it is sent after the lock is released.
    copying_done_due = question.manager.manager.close_question(question.import_id);
  }
  PipelineStatus cleaning;
  cleaning.state = PipelineState::Cleaning;
  ui.set_tooltip(tooltip_for(cleaning));
  if (copying_done_due && question.notify_on_complete) ui.notify(kCopyingDoneNotification);
  return approved;
}

// The first case that fits wins: cancelled, then any other state but Complete, then complete
// without a summary. Only that last case uses the number of copy records. An empty cancel reason
// equals neither named one and gives the plain text.
std::string import_outcome_message(PipelineState state, const std::optional<ImportSummary>& summary,
                                   std::size_t copy_records, std::size_t errors,
                                   std::optional<CancelReason> cancel_reason) {
  if (state == PipelineState::Cancelled) {
    if (cancel_reason == CancelReason::CardRemoved) return "Import cancelled: the card was removed";
    if (cancel_reason == CancelReason::Quit) return "Import cancelled: Quarvelline was quit";
    return "Import cancelled";
  }
  if (state != PipelineState::Complete) return fmt::format("Import finished with {} errors", errors);
  if (!summary) return fmt::format("Import complete: {} files copied", copy_records);

  std::string parts = fmt::format("{} copied", summary->files_copied);
  // The copied count is shown even when it is zero, these only when they are not. With 12 copied,
  // 3 skipped and 12 deleted the text is "Import complete: 12 copied, 3 skipped, 12 deleted from
  // source".
  const std::pair<std::uint64_t, std::string_view> optional_parts[] = {
      {summary->files_skipped, "skipped"},
      {summary->files_moved, "moved"},
      {summary->verification_failures, "verification failures"},
      {summary->files_deleted, "deleted from source"},
  };
  for (const auto& [count, word] : optional_parts) {
    if (count == 0) continue;
    parts += fmt::format(", {} {}", count, word);
  }
  return "Import complete: " + parts;
}

}  // namespace quarvelline
