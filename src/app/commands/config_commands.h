// The page's commands on the configuration and the application's surroundings:
// "get_config", "save_config", "get_activity_log", "list_devices", "open_log_folder",
// "preview_template", and the destination folder's check and creation. Main thread. No
// handler ever holds two locks at once, and none holds a lock while it writes a file, logs an
// activity entry or starts a program.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace quarvelline {

class ActivityLog;
class DeviceState;
class Launcher;
struct AppConfig;
struct SharedConfig;
struct SharedImportManager;

// Resolves the application data folder; the error is the resolver's own text.
using AppDataDirResolver = std::function<Result<std::filesystem::path>()>;

// Applies the launch-at-login setting and reports its outcome to the activity log itself;
// it never fails the caller.
using SyncAutostart = std::function<void(bool start_on_boot)>;

namespace commands {

inline constexpr std::string_view kSaveWhileBusyRefusal =
    "Cannot save configuration while an import is active or queued. Wait for all imports to finish, then try "
    "again.";

// A copy of the running configuration in its JSON form; the file is not read again.
[[nodiscard]] Result<nlohmann::ordered_json> get_config(SharedConfig& config);

// Refuses while any import is active or queued (kSaveWhileBusyRefusal). Otherwise the file
// is validated and written first, then the manager's parallel flag and the running
// configuration follow, each under its own lock; then launch at login is applied and
// "Configuration updated" logged. Replies null.
[[nodiscard]] Result<nlohmann::ordered_json> save_config(const AppConfig& new_config, SharedConfig& config,
                                                         SharedImportManager& manager, ActivityLog& activity,
                                                         const AppDataDirResolver& app_data_dir,
                                                         const SyncAutostart& sync_autostart);

// The guarded part of save_config: the idle check, the save to `config_file`, the parallel
// flag and the replacement, as three separate lock holds. A new configuration that only
// completes the first-run tour is stored without the idle check and without validation.
[[nodiscard]] Status save_config_checked(const AppConfig& new_config, SharedConfig& config,
                                         SharedImportManager& manager, const std::filesystem::path& config_file);

// The newest `count` activity entries, oldest first.
[[nodiscard]] Result<nlohmann::ordered_json> get_activity_log(std::uint64_t count, const ActivityLog& activity);

// Every recorded drive in the map's order.
[[nodiscard]] Result<nlohmann::ordered_json> list_devices(const DeviceState& devices);

// Creates "logs" in the application data folder if needed and hands it to the launcher
// without waiting. Replies null.
[[nodiscard]] Result<nlohmann::ordered_json> open_log_folder(const AppDataDirResolver& app_data_dir,
                                                             Launcher& launcher);

// A destination folder as the user typed it: {"path": the text with a leading "~" made the
// home folder, "problem": why it cannot take copies (config's destination_root_problem,
// "there is a file of that name, not a folder", or "this folder cannot be written to:
// {error}" when a file cannot be made in it) or null, "exists": whether the folder is
// there}. Never fails.
[[nodiscard]] Result<nlohmann::ordered_json> check_destination_folder(std::string_view folder, std::string_view home);

// Creates the folder with its missing parents; "Failed to create {folder}: {error}". Only a
// folder check_destination_folder finds no problem with is made.
[[nodiscard]] Result<nlohmann::ordered_json> create_destination_folder(std::string_view folder);

// The template rendered for the sample file's metadata (only its name parts when the file
// cannot be read), as relative path text.
[[nodiscard]] Result<nlohmann::ordered_json> preview_template(std::string_view path_template,
                                                              std::string_view sample_path);

}  // namespace commands
}  // namespace quarvelline
