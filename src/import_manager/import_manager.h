// ImportManager knows every import: it gives ids, queues imports in serial mode, keeps one
// handle per running import, cancels, lists, and carries the batch bookkeeping. It does no
// I/O and starts nothing; it is not synchronised itself: every member is used under the
// mutex of the SharedImportManager that holds it (lock order: that mutex, then the
// reservations or one handle's slot).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "config/config.h"
#include "import_manager/ui_sink.h"
#include "pipeline/content_index.h"
#include "pipeline/destination_reservations.h"
#include "pipeline/status.h"
#include "util/channel.h"
#include "util/result.h"

namespace quarvelline {

class ActivityLog;

// What an import reads from. Paths keep the text the page sent; they are never normalised.
struct ImportSource {
  struct Device {
    std::filesystem::path mount_point;
    std::string label;  // the volume label or "Removable Drive"
    std::optional<std::string> volume_serial;
    friend bool operator==(const Device&, const Device&) = default;
  };
  struct Directory {
    std::filesystem::path path;
    friend bool operator==(const Directory&, const Directory&) = default;
  };

  std::variant<Device, Directory> value;

  bool is_device() const { return std::holds_alternative<Device>(value); }
  // The card's mount point or the folder.
  const std::filesystem::path& path() const;
  // The path as valid UTF-8 text, as it was sent.
  std::string path_text() const;
  // Device: its label; Directory: the path text.
  std::string label() const;

  friend bool operator==(const ImportSource&, const ImportSource&) = default;
};

// The latest status of a run, written by its progress reporter, read by the commands.
struct StatusSlot {
  std::mutex mutex;
  std::optional<PipelineStatus> status;  // Guarded by mutex; empty until the first report
};

// The sending end of an import's delete-confirmation channel, filled by the import task
// when its run starts. The channel must have room for every answer (answers queue up).
struct ConfirmSlot {
  std::mutex mutex;
  Sender<bool> sender;  // Guarded by mutex; empty (false) until filled
};

// Why an import was stopped: the user's cancel, its card taken out, or Quit.
enum class CancelReason { User, CardRemoved, Quit };

// One active import. The three shared members outlive the handle while the run holds them.
struct ImportHandle {
  ImportHandle(std::uint64_t import_id, ImportSource import_source);

  ImportSource source;
  std::shared_ptr<StatusSlot> status_slot;
  std::shared_ptr<std::atomic<bool>> cancel_flag;  // only ever goes false -> true
  std::shared_ptr<ConfirmSlot> confirm_slot;
  std::uint64_t id = 0;
  bool copy_done = false;                     // the run has reported Verifying
  bool awaiting_answer = false;               // its delete question waits for the user
  std::optional<CancelReason> cancel_reason;  // the first cancel's reason
};

struct QueuedImport {
  ImportSource source;
  std::uint64_t id = 0;
  PipelineConfig pipeline;  // the pipeline chosen when the import was started

  friend bool operator==(const QueuedImport&, const QueuedImport&) = default;
};

struct EnqueueOutcome {
  enum class Kind { RunNow, Queued };
  std::uint64_t id = 0;
  Kind kind = Kind::RunNow;
  std::uint64_t position = 0;  // Queued: 1-based place in the queue; RunNow: 0

  friend bool operator==(const EnqueueOutcome&, const EnqueueOutcome&) = default;
};

enum class CancelOutcome { CancelledActive, RemovedFromQueue, NotFound };

// "CancelledActive", "RemovedFromQueue", "NotFound".
std::string_view cancel_outcome_name(CancelOutcome outcome);

// What cancel_all and cancel_device stopped: the flagged active ids and the removed queue
// entries in queue order.
struct CancelledImports {
  std::vector<std::uint64_t> cancelled_ids;
  std::vector<QueuedImport> removed;
};

struct ImportState {
  enum class Kind { Queued, Active, Complete };
  Kind kind = Kind::Active;
  std::uint64_t position = 0;  // Queued only, 1-based

  friend bool operator==(const ImportState&, const ImportState&) = default;
};

struct ImportStatus {
  std::uint64_t id = 0;
  std::string label;
  ImportState state;
  std::optional<PipelineStatus> progress;

  friend bool operator==(const ImportStatus&, const ImportStatus&) = default;
};

// {"queued":{"position":n}}, "active" or "complete".
nlohmann::ordered_json import_state_json(const ImportState& state);
// {"id","label","state","progress"}; progress is null when absent.
nlohmann::ordered_json import_status_json(const ImportStatus& status);

// The first error of a batch: the import it happened in, and the error itself.
struct BatchError {
  std::string label;  // the import's label: the card, or the folder
  PipelineErrorEntry error;

  friend bool operator==(const BatchError&, const BatchError&) = default;
};

// The totals of a batch, taken when it ends.
struct BatchTotals {
  std::uint64_t files_copied = 0;  // files copied; those found already in place are not
  std::uint64_t errors = 0;
  std::uint64_t failed_imports = 0;  // imports that ended with errors
  std::optional<BatchError> first_error = std::nullopt;

  friend bool operator==(const BatchTotals&, const BatchTotals&) = default;
};

// What ending one run did to the manager.
struct RunEnd {
  std::optional<QueuedImport> next;        // serial mode: the popped import, now active
  std::optional<BatchTotals> batch_ended;  // the manager went idle: the batch's totals
};

class ImportManager {
 public:
  explicit ImportManager(ImportMode mode);

  // Gives the next id and makes the import active (parallel mode, or nothing active), or
  // appends it to the queue with its own pipeline.
  EnqueueOutcome enqueue(ImportSource source, PipelineConfig pipeline);

  // Drops the handle, releases all its reservations (waking waiters) and, in serial mode,
  // makes the front queue entry active under its own id and returns it to be started.
  std::optional<QueuedImport> finish(std::uint64_t id);

  // Running: sets the flag, the handle stays until finish. Queued: removed.
  CancelOutcome cancel(std::uint64_t id);
  CancelledImports cancel_all(CancelReason reason);
  // Only Device sources whose mount point is equal by path components.
  CancelledImports cancel_device(const std::filesystem::path& mount_point);

  // Active imports first (by id), then the queue with positions 1, 2, ...
  std::vector<ImportStatus> statuses() const;

  // Sends the answer to the import's confirmation channel; "No active import with id {id}".
  [[nodiscard]] Status confirm_delete(std::uint64_t id, bool approved);

  // The end of a run as one locked step: adds to the batch totals (the run's first error is
  // kept when it is the batch's first), sets batch_ran, finishes the import, and when the
  // manager is then idle takes the totals and resets the batch.
  RunEnd end_run(std::uint64_t id, std::uint64_t files_copied, std::uint64_t errors,
                 std::optional<BatchError> first_error = std::nullopt);

  // Sets the import's copy_done. True when "Copying Done" is due now: nothing queued, every
  // active import past copying, no delete question waiting for the user, and the batch not
  // yet told (it is marked told here).
  bool mark_copy_done(std::uint64_t id);

  // Opens or closes the import's delete question. Closing it answers like mark_copy_done,
  // since a notification held back by the question may be due now. A run that will ask
  // opens it when it starts, so "Copying Done" never comes before its question; a run that
  // then does not ask holds the notification back until it has finished.
  void open_question(std::uint64_t id);
  bool close_question(std::uint64_t id);

  // Why the active import was cancelled; none when it was not, or is not active.
  std::optional<CancelReason> cancel_reason(std::uint64_t id) const;

  bool is_idle() const { return queue.empty() && active.empty(); }
  ImportHandle* find_active(std::uint64_t id);
  const ImportHandle* find_active(std::uint64_t id) const;
  // A copy of the active import's last status; none when queued, unknown or not reported.
  std::optional<PipelineStatus> pipeline_status(std::uint64_t id) const;

  std::deque<QueuedImport> queue;
  std::map<std::uint64_t, ImportHandle> active;
  std::shared_ptr<DestinationReservations> reservations;
  std::shared_ptr<ContentIndex> content_index;
  std::uint64_t next_id = 1;
  std::uint64_t batch_files_copied = 0;
  std::uint64_t batch_errors = 0;
  std::uint64_t batch_failed_imports = 0;
  std::optional<BatchError> batch_first_error;
  bool parallel = false;
  bool batch_ran = false;
  bool copying_done_notified = false;
};

// The manager as managed state: one mutex shared by the commands, the import tasks, the
// progress reporters, the device-event loop and Quit.
struct SharedImportManager {
  explicit SharedImportManager(ImportMode mode) : manager(mode) {}

  std::mutex mutex;
  ImportManager manager;  // Guarded by mutex
};

// Enqueues under the manager lock. When the import has to wait, the activity entry
// ("Import from {label} queued (position {n})" / "Organize of {dir} queued (position {n})")
// and then "import-queued" are handed on before the lock is released, so that event always
// precedes the import's "import-started".
EnqueueOutcome enqueue_import(SharedImportManager& shared, ImportSource source, PipelineConfig pipeline,
                              ActivityLog& activity, UiSink& sink);

// The one notification of an ended batch, by the flags of the finishing run's pipeline:
// "Import Error" naming the import and the first error ("Import from CARD_A finished with 2
// errors: IMG_0001.JPG: Checksum mismatch"), else "Import Complete" with the files copied;
// none when switched off.
std::optional<Notification> batch_notification(const BatchTotals& totals, const PipelineConfig& pipeline);

inline const Notification kCopyingDoneNotification{
    "Copying Done", "All queued imports have finished copying. You can start working on the edits."};

}  // namespace quarvelline
