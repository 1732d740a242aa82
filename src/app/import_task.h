// The import task runs one active import from its announcement to its end in the manager:
// it starts the pipeline on a thread of the TaskRunner, asks the page before deleting card
// files, reports the outcome and starts the next queued import. start_import_task may be
// called from any thread with no lock held; run_import_task runs on the task's own thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "activity/activity_log.h"
#include "config/config.h"
#include "import_manager/import_manager.h"
#include "import_manager/ui_sink.h"
#include "pipeline/run_pipeline.h"
#include "registry/manifest_registry.h"
#include "util/channel.h"
#include "util/result.h"

namespace quarvelline {

// Runs each job on its own std::jthread and owns every such thread. spawn() may be called
// from any thread, a job included; join_all() waits for every job, also for jobs that other
// jobs spawn while it waits. join_all() must not be called from inside a job.
class TaskRunner {
 public:
  TaskRunner() = default;
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;
  ~TaskRunner() { join_all(); }

  void spawn(std::function<void()> job);
  void join_all();
  // Jobs spawned and not yet returned.
  std::size_t running() const;

 private:
  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };

  mutable std::mutex mutex_;
  std::list<Task> tasks_;  // Guarded by mutex_
};

// Everything one run of the pipeline is given.
struct PipelineRun {
  const std::filesystem::path& source;
  const PipelineConfig& pipeline;
  const std::optional<DeletePolicy>& delete_policy;
  ProgressReporter& reporter;
  const std::atomic<bool>& cancel_flag;
  const std::optional<SourceInfo>& source_info;
  const ImportContext& context;
  SourceKind source_kind = SourceKind::Card;
  // Where the destination roots were at their last import (from the registry).
  std::vector<DestinationVolume> known_volumes{};
};

// The seam in front of run_pipeline, so tests can script a run.
class PipelineRunner {
 public:
  virtual ~PipelineRunner() = default;
  // Blocks until the run is over. May throw; the import task then ends the import as failed.
  virtual PipelineRunResult run(const PipelineRun& run) = 0;
};

// Calls run_pipeline.
class RealPipelineRunner final : public PipelineRunner {
 public:
  PipelineRunResult run(const PipelineRun& run) override;
};

// The application services an import task uses; copies share them.
struct ImportServices {
  std::shared_ptr<UiSink> ui;  // events, notifications, tooltip
  std::shared_ptr<SharedImportManager> manager;
  std::shared_ptr<SharedManifestRegistry> registry;
  std::filesystem::path registry_path;
  ActivityLog activity_log;
  std::shared_ptr<PipelineRunner> runner;
  // Owns the task threads; must outlive every task it runs (its owner joins it first).
  TaskRunner* tasks = nullptr;
};

// What the starting command (or the finishing predecessor) hands to start_import_task.
struct ImportStart {
  std::uint64_t import_id = 0;
  ImportSource source;
  PipelineConfig pipeline;
  GeneralConfig general;
  std::optional<SourceInfo> source_info;
  bool is_device = false;
};

// Everything run_import_task works with; shared parts by reference counting.
struct ImportTaskInputs {
  std::uint64_t import_id = 0;
  ImportServices services;
  std::filesystem::path source_path;
  std::string label;
  PipelineConfig pipeline;
  GeneralConfig general;
  std::optional<SourceInfo> source_info;
  bool is_device = false;
  bool auto_delete = false;  // pipeline.auto_delete_after_verify && is_device
  bool confirm_before_delete = false;
  SourceKind source_kind = SourceKind::Card;
  std::shared_ptr<StatusSlot> status_slot;
  std::shared_ptr<std::atomic<bool>> cancel_flag;
  std::shared_ptr<ConfirmSlot> confirm_slot;
  ImportContext context;
};

// Announces the import (optional "Import Started" notification, "Import started from
// {label}", "import-started") and hands run_import_task to the TaskRunner, which then gives
// the memory the run freed back to the system (release_free_memory). The import must
// be active in the manager; otherwise fails with "handle must exist for RunNow import" and
// announces nothing.
[[nodiscard]] Status start_import_task(ImportStart start, const ImportServices& services);

// Runs the pipeline once, then always reports the outcome and finishes the import in the
// manager, also when the run throws (the run then counts as one error, state Error).
void run_import_task(ImportTaskInputs inputs);

// The delete question of one card import and whom it concerns.
struct DeleteQuestion {
  std::uint64_t import_id = 0;
  std::string_view label;  // the card, named in the notification
  UiSink& ui;
  SharedImportManager& manager;
  bool notify_on_complete = false;  // the pipeline's, for a "Copying Done" held back by it
};

// Marks the question open in the manager, sends "confirm-delete", has the window shown with
// a notification naming the card when it is hidden, shows in the tooltip that an answer is
// awaited, and waits for the page's answer on `answers`. The wait ends as a refusal as soon
// as `cancel_flag` is set, and an answer that arrives after the cancel is also a refusal; a
// channel whose senders are gone is a refusal too. No other time limit. Once closed, sends
// the "Copying Done" that the open question held back, if it is due.
bool confirm_delete_callback(const DeleteQuestion& question, std::uint64_t file_count, std::uint64_t total_bytes,
                             Receiver<bool>& answers, const std::atomic<bool>& cancel_flag);

// The tray tooltip while a delete question waits.
inline constexpr std::string_view kAwaitingAnswerTooltip = "Quarvelline \xE2\x80\x94 Waiting for your answer";

// The details of a run's outcome entry: {"error_count": n, "errors": [its first errors, each
// {"file", "message"}]}; none without errors.
std::optional<nlohmann::ordered_json> run_errors_details(const std::vector<PipelineErrorEntry>& errors);

// The notification of a delete question: "Delete 3 verified files from CARD_A? ...".
Notification delete_question_notification(std::string_view label, std::uint64_t file_count);

// The activity message of a finished run: "Import complete: 120 copied, 3 skipped",
// "Import complete: {n} files copied", "Import cancelled" (with the reason when the card was
// removed or Quarvelline quit) or "Import finished with {n} errors".
std::string import_outcome_message(PipelineState state, const std::optional<ImportSummary>& summary,
                                   std::size_t copy_records, std::size_t errors,
                                   std::optional<CancelReason> cancel_reason = std::nullopt);

// The warning of a card import that left files no step takes on the card: their number and
// extensions, most frequent first: "3 files were not imported and stay on the card: 2 .MOV,
// 1 .THM". `files` must not be empty.
std::string files_left_message(const std::vector<std::filesystem::path>& files);

// The Warn activity entry of a run's sources whose metadata was not read: the first ten by
// name with the reason, and how many more; the details list every file by its path.
// `failures` must not be empty.
std::string metadata_failures_message(const std::vector<MetadataFailure>& failures);
nlohmann::ordered_json metadata_failures_details(const std::vector<MetadataFailure>& failures);

// The manifest's source description of a queued import: a card's mount point text and
// serial; none for a folder.
std::optional<SourceInfo> source_info_of(const ImportSource& source);

}  // namespace quarvelline
