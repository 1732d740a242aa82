/*
 * Answers requests about settings and status: reading and saving the configuration, listing
 * activity and devices, opening the log folder, previewing a path template and checking or
 * creating a destination. Each command returns JSON or an error text. save_config goes through
 * save_config_checked, which writes the file before it touches the shared records, and then brings
 * autostart into line. The shared configuration and the import manager have a mutex each, and the
 * two are taken one after the other, not nested.
 */
#include "app/commands/config_commands.h"

#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "activity/activity_log.h"
#include "app/commands/launcher.h"
#include "app/managed_state.h"
#include "config/config.h"
#include "config/config_json.h"
#include "metadata/metadata.h"
#include "metadata/templates/path_template.h"
#include "platform/file.h"
#include "util/path_key.h"

namespace quarvelline::commands {

namespace {

constexpr std::string_view kConfigFileName = "config.json";
constexpr std::string_view kLogsFolderName = "logs";

Result<std::filesystem::path> resolve_app_data_dir(const AppDataDirResolver& app_data_dir) {
  auto dir = app_data_dir();
  if (!dir) return fail(fmt::format("Failed to resolve app data dir: {}", dir.error()));
  return dir;
}

// True when `new_config` only marks the first-run tour as completed.
bool completes_tour_only(const AppConfig& new_config, const AppConfig& running) {
  if (!new_config.general.onboarding_completed || running.general.onboarding_completed) return false;
  // Flipping the one flag back and comparing whole configurations means that a change to any other
  // setting gives false and sends the save through the full checks.
  AppConfig before = new_config;
  before.general.onboarding_completed = false;
  return before == running;
}

}  // namespace

Result<nlohmann::ordered_json> get_config(SharedConfig& config) {
  // The lambda releases the lock on return, so the JSON is built from the copy without holding up
  // other users of the configuration.
  AppConfig copy = [&] {
    std::lock_guard lock(config.mutex);
    return config.config;
  }();
  return to_json_value(copy);
}

Status save_config_checked(const AppConfig& new_config, SharedConfig& config, SharedImportManager& manager,
                           const std::filesystem::path& config_file) {
  const AppConfig running = [&] {
    std::lock_guard lock(config.mutex);
    return config.config;
  }();
  // The finished tour is kept even while the rest is not valid yet (a first run has no
  // destination) and while imports run: no import reads it. Nothing else changes.
  if (completes_tour_only(new_config, running)) {
    // The file goes first: when writing fails, the running configuration still says the tour is
    // not completed.
    if (auto stored = new_config.store(config_file); !stored) return stored;
    std::lock_guard lock(config.mutex);
    config.config.general.onboarding_completed = true;
    return {};
  }
  {
    std::lock_guard lock(manager.mutex);
    // A busy manager refuses before the file is written, so a refused save changes neither the
    // disk nor the running settings.
    if (!manager.manager.is_idle()) return fail(std::string(kSaveWhileBusyRefusal));
  }
  if (auto saved = new_config.save(config_file); !saved) return saved;
  {
    std::lock_guard lock(manager.mutex);
    // The manager keeps its own copy of the mode, so without this line the new setting would reach
    // only the configuration.
    manager.manager.parallel = new_config.general.import_mode == ImportMode::Parallel;
  }
  // Reached only after a successful save, so memory does not get settings that the file lacks.
  std::lock_guard lock(config.mutex);
  config.config = new_config;
  return {};
}

Result<nlohmann::ordered_json> save_config(const AppConfig& new_config, SharedConfig& config,
                                           SharedImportManager& manager, ActivityLog& activity,
                                           const AppDataDirResolver& app_data_dir,
                                           const SyncAutostart& sync_autostart) {
  auto dir = resolve_app_data_dir(app_data_dir);
  if (!dir) return fail(dir.error());
  if (auto saved = save_config_checked(new_config, config, manager, *dir / kConfigFileName); !saved) {
    return fail(saved.error());
  }
  // Runs only after a successful save; its outcome is not looked at, so autostart trouble does not
  // fail the command.
  sync_autostart(new_config.general.start_on_boot);
  activity.log(ActivityLevel::Info, ActivityCategory::ConfigChanged, "Configuration updated");
  return nullptr;
}

Result<nlohmann::ordered_json> get_activity_log(std::uint64_t count, const ActivityLog& activity) {
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  for (const ActivityEntry& entry : activity.recent(count)) entries.push_back(activity_entry_json(entry));
  return entries;
}

Result<nlohmann::ordered_json> list_devices(const DeviceState& devices) {
  nlohmann::ordered_json drives = nlohmann::ordered_json::array();
  for (const DeviceInfo& info : devices.values()) {
    auto json = info.to_json_value();
    // One device that cannot be converted fails the whole list rather than silently missing from
    // it.
    if (!json) return fail(json.error());
    drives.push_back(std::move(*json));
  }
  return drives;
}

Result<nlohmann::ordered_json> open_log_folder(const AppDataDirResolver& app_data_dir, Launcher& launcher) {
  auto dir = resolve_app_data_dir(app_data_dir);
  if (!dir) return fail(dir.error());
  const std::filesystem::path logs = *dir / kLogsFolderName;
  // Made first so there is a folder to open even before any log file has been written.
  if (auto made = platform::make_directories(logs); !made) {
    return fail(fmt::format("Failed to create log directory: {}", platform::error_text(made.error())));
  }
  if (auto opened = launcher.open_folder(logs); !opened) {
    return fail(fmt::format("Failed to open log folder: {}", opened.error()));
  }
  return nullptr;
}

Result<nlohmann::ordered_json> preview_template(std::string_view path_template, std::string_view sample_path) {
  const MediaMetadata metadata = extract_metadata(std::filesystem::path(std::string(sample_path)));
  auto rendered = render_template(path_template, metadata);
  if (!rendered) return fail(rendered.error());
  return path_to_string(*rendered);
}

Result<nlohmann::ordered_json> check_destination_folder(std::string_view folder, std::string_view home) {
  const std::string path = expand_home_folder(folder, home);
  std::optional<std::string> problem = destination_root_problem(path);
  const auto found = platform::stat(path);
  const bool exists = found && found->kind == platform::FileKind::Directory;
  // A missing folder is not a problem by itself: the reply then has problem null and exists false.
  // A file in its place sets problem.
  if (!problem && found && !exists) problem = "there is a file of that name, not a folder";
  if (!problem && exists) {
    if (auto written = platform::probe_writable(path); !written) {
      problem = "this folder cannot be written to: " + platform::error_text(written.error());
    }
  }
  nlohmann::ordered_json reply;
  reply["path"] = path;
  reply["problem"] = problem ? nlohmann::ordered_json(*problem) : nlohmann::ordered_json(nullptr);
  reply["exists"] = exists;
  return reply;
}

Result<nlohmann::ordered_json> create_destination_folder(std::string_view folder) {
  // The folder is used as given, with no home expansion, so the caller passes the full path, such
  // as the one check_destination_folder replies with.
  if (auto problem = destination_root_problem(folder))
    return fail(fmt::format("Cannot create {}: {}", folder, *problem));
  if (auto made = platform::make_directories(std::string(folder)); !made) {
    return fail(fmt::format("Failed to create {}: {}", folder, platform::error_text(made.error())));
  }
  return nullptr;
}

}  // namespace quarvelline::commands
