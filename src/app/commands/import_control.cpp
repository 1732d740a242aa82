/*
 * Turns requests about existing imports into calls on the shared import manager and its answers
 * into JSON replies. The two status queries copy what they need under the lock and build the JSON
 * after releasing it. Cancelling also carries a label out of the locked block, because the
 * completion event is sent once the lock is free.
 */
#include "app/commands/import_control.h"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "import_manager/events.h"
#include "import_manager/import_manager.h"
#include "import_manager/ui_sink.h"
#include "util/log.h"

namespace quarvelline::commands {

namespace {

constexpr std::string_view kLogTarget = "quarvelline";

}  // namespace

Result<nlohmann::ordered_json> cancel_import(std::uint64_t import_id, SharedImportManager& manager, UiSink& ui) {
  log::info(kLogTarget, "cancel_import invoked", {log::number_field("import_id", import_id)});

  std::string label;
  CancelOutcome outcome = CancelOutcome::NotFound;
  {
    // The label is looked up before cancelling, since a waiting import leaves the queue and could
    // not be found afterwards. One hold covers both steps, so the queue cannot change between
    // them.
    std::lock_guard lock(manager.mutex);
    for (const auto& status : manager.manager.statuses()) {
      if (status.id == import_id) label = status.label;
    }
    outcome = manager.manager.cancel(import_id);
  }

  log::info(kLogTarget, "cancel_import resolved",
            {log::number_field("import_id", import_id), {"outcome", std::string(cancel_outcome_name(outcome))}});

  switch (outcome) {
    case CancelOutcome::CancelledActive: return nlohmann::ordered_json("cancelled");
    // No run exists to report the end of a waiting import, so the event is sent here. Its result
    // is ignored: the import is gone from the queue even if the page is not told.
    case CancelOutcome::RemovedFromQueue:
      (void)ui.emit(event::kImportComplete, ImportEventPayload{import_id, label, ""}.serialize());
      return nlohmann::ordered_json("removed_from_queue");
    case CancelOutcome::NotFound: break;
  }
  return fail(fmt::format("No import found with id {}", import_id));
}

Result<nlohmann::ordered_json> confirm_delete(std::uint64_t import_id, bool approved, SharedImportManager& manager) {
  std::lock_guard lock(manager.mutex);
  if (auto sent = manager.manager.confirm_delete(import_id, approved); !sent) return fail(sent.error());
  return nlohmann::ordered_json(nullptr);
}

Result<nlohmann::ordered_json> get_all_import_statuses(SharedImportManager& manager) {
  std::vector<ImportStatus> statuses;
  {
    std::lock_guard lock(manager.mutex);
    statuses = manager.manager.statuses();
  }
  auto reply = nlohmann::ordered_json::array();
  for (const auto& status : statuses) reply.push_back(import_status_json(status));
  return reply;
}

Result<nlohmann::ordered_json> get_pipeline_status(std::uint64_t import_id, SharedImportManager& manager) {
  std::optional<PipelineStatus> status;
  {
    std::lock_guard lock(manager.mutex);
    status = manager.manager.pipeline_status(import_id);
  }
  // No status is a normal answer, not an error.
  if (!status) return nlohmann::ordered_json(nullptr);
  return status->serialize();
}

}  // namespace quarvelline::commands
