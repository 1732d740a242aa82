/*
 * Starts imports from a detected drive or a folder. Both entry points copy their settings,
 * describe the source and meet in enqueue_or_start, which asks the manager for an id and starts
 * the task unless the import has to wait. A drive is looked up before its settings are copied,
 * while a folder is checked against the pipeline it would run with, so there the copy comes first.
 */
#include "app/commands/import_start.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "app/import_task.h"
#include "app/managed_state.h"
#include "import_manager/import_manager.h"
#include "util/path_key.h"

namespace quarvelline::commands {

namespace {

constexpr std::string_view kUnlabelledDrive = "Removable Drive";

// Owned copies, so a configuration saved later does not alter an import that is being started.
struct ChosenSettings {
  PipelineConfig pipeline;
  GeneralConfig general;
};

enum class Workflow { Import, Organize };

// Both copies come from one hold of the lock, so a concurrent save gives old or new values
// of both, never a mix.
ChosenSettings choose_settings(SharedConfig& shared, Workflow workflow) {
  std::lock_guard lock(shared.mutex);
  const AppConfig& config = shared.config;
  const bool organize = workflow == Workflow::Organize;
  return ChosenSettings{organize ? config.organize_pipeline() : config.import_pipeline(), config.general};
}

// Enqueues (announcing a wait before the lock is released) or starts the import now.
Result<std::uint64_t> enqueue_or_start(ImportSource source, ChosenSettings settings,
                                       std::optional<SourceInfo> source_info, const ImportServices& services) {
  ActivityLog activity = services.activity_log;
  // Read now because `source` is moved into ImportStart before the last field is filled.
  const bool is_device = source.is_device();
  // Source and pipeline are passed without a move, as an immediate start still needs them below.
  const EnqueueOutcome outcome = enqueue_import(*services.manager, source, settings.pipeline, activity, *services.ui);
  // A waiting import is already a success for the caller: its id is returned and no task is
  // started here.
  if (outcome.kind == EnqueueOutcome::Kind::Queued) return outcome.id;

  auto started = start_import_task(ImportStart{outcome.id, std::move(source), std::move(settings.pipeline),
                                               std::move(settings.general), std::move(source_info), is_device},
                                   services);
  if (!started) return fail(started.error());
  return outcome.id;
}

}  // namespace

Result<std::uint64_t> start_import(std::string_view mount_point, const DeviceState& devices, SharedConfig& config,
                                   const ImportServices& services) {
  const std::filesystem::path mount_path{std::string(mount_point)};
  const std::optional<DeviceInfo> drive = devices.lookup(mount_path);
  if (!drive) {
    return fail(fmt::format("Rejected import from unknown device: {}. Only detected removable drives can be imported.",
                            mount_point));
  }

  ChosenSettings settings = choose_settings(config, Workflow::Import);
  // A drive found by the lossy text of its mount point is read through its real bytes.
  const std::filesystem::path root = paths_equal(mount_path, drive->mount_point) ? mount_path : drive->mount_point;
  // The source carries the path to read from, and a drive without a label gets the fallback name.
  ImportSource source{
      ImportSource::Device{root, drive->label.value_or(std::string(kUnlabelledDrive)), drive->volume_serial}};
  // Keeps the mount point as text in the caller's spelling, even where `root` was replaced by the
  // drive's own path.
  SourceInfo info{std::string(mount_point), drive->volume_serial};
  return enqueue_or_start(std::move(source), std::move(settings), std::move(info), services);
}

Result<std::uint64_t> start_organize(std::string_view directory, SharedConfig& config, const ImportServices& services) {
  ChosenSettings settings = choose_settings(config, Workflow::Organize);
  const std::filesystem::path folder{std::string(directory)};
  // Checks the very copy that is then enqueued, so a save in between cannot bring in a destination
  // that was not checked.
  if (auto accepted = check_organize_source(settings.pipeline, folder); !accepted) return fail(accepted.error());

  ImportSource source{ImportSource::Directory{folder}};
  return enqueue_or_start(std::move(source), std::move(settings), std::nullopt, services);
}

}  // namespace quarvelline::commands
