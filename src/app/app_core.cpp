/*
 * Brings the application up, routes commands, tray and window events into it, and takes it down
 * again. setup fills a heap-allocated core step by step: the folder lock comes before the log
 * files, the emitter and the configuration, whose destination roots the crash sweep needs. The
 * shared records land in services_.state, and the import services and the device loop are built
 * after them because they receive those pointers. An early return destroys the half-built core.
 * quit cancels the imports, then exits at once or leaves a thread waiting for them.
 */
#include "app/app_core.h"

#include <iostream>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "activity/activity_log.h"
#include "app/autostart.h"
#include "app/commands/launcher.h"
#include "app/log_files.h"
#include "config/config.h"
#include "device/removable_drives.h"
#include "import_manager/import_manager.h"
#include "import_manager/ui_sink.h"
#include "pipeline/copier/partial_file.h"
#include "pipeline/manifest.h"
#include "platform/file.h"
#include "platform/process.h"
#include "registry/manifest_registry.h"
#include "util/path_key.h"

namespace quarvelline {

namespace {

struct LogLimits {
  std::uint64_t max_bytes = kFallbackLogMaxBytes;
  std::uint32_t retention_days = kFallbackLogRetentionDays;
};

// Read silently: whether it fails or the backup is used is reported by the real load.
LogLimits read_log_limits(const std::filesystem::path& config_file) {
  const auto loaded = AppConfig::load_with_backup(config_file);
  if (!loaded) return LogLimits{};
  const GeneralConfig& general = loaded->config.general;
  // The product is formed in 64 bits: a limit of 5000 MiB is 5,242,880,000 bytes, more than 32
  // bits can hold.
  return LogLimits{std::uint64_t{general.log_max_size_mb} * kBytesPerMiB, general.log_retention_days};
}

// Locks the data folder for this core, creating the folder when it is missing. The lock
// goes with the process, however it ends.
Result<platform::File> lock_data_folder(const std::filesystem::path& dir) {
  const std::filesystem::path lock_file = dir / kDataFolderLockFile;
  auto refuse = [&](const std::error_code& error) {
    return fail(fmt::format("Cannot lock the data folder {}: {}", path_to_string(dir), platform::error_text(error)));
  };
  // The lock file lives inside the folder, so on a first run the folder has to exist before the
  // file can be opened.
  if (auto made = platform::make_directories(dir); !made) return refuse(made.error());
  auto file = platform::File::open_append(lock_file);
  if (!file) return refuse(file.error());
  // Three outcomes: an error, false when another holder has the lock, or true when it is now ours.
  auto locked = file->try_lock_exclusive();
  if (!locked) return refuse(locked.error());
  if (!*locked) {
    return fail(fmt::format("Quarvelline is already running with the data folder {}", path_to_string(dir)));
  }
  // The lock is tied to this open file, so the caller must keep the file; dropping it would let a
  // second core in.
  return std::move(*file);
}

}  // namespace

// A value that is not an absolute path counts as unset. With XDG_DATA_HOME "data" and HOME
// "/home/u" the result is /home/u/.local/share/com.quarvelline.app.
Result<std::filesystem::path> resolve_app_data_dir() {
  if (const auto xdg = platform::environment_variable("XDG_DATA_HOME"); xdg && xdg->starts_with('/')) {
    return std::filesystem::path(*xdg) / kAppIdentifier;
  }
  if (const auto home = platform::environment_variable("HOME"); home && home->starts_with('/')) {
    return std::filesystem::path(*home) / ".local" / "share" / kAppIdentifier;
  }
  return fail("neither XDG_DATA_HOME nor HOME is set");
}

AppConfig load_config_or_default(const std::filesystem::path& app_data_dir, ActivityLog& activity) {
  auto loaded = AppConfig::load_with_backup(app_data_dir / kConfigFile);
  if (!loaded) {
    activity.log(ActivityLevel::Warn, ActivityCategory::General,
                 fmt::format("Failed to load config, using defaults: {}", loaded.error()));
    return AppConfig::built_in();
  }
  if (loaded->from_backup) {
    activity.log(ActivityLevel::Warn, ActivityCategory::General,
                 "Recovered configuration from backup after the primary config file failed to load");
  }
  return std::move(loaded->config);
}

void remove_crash_leftovers(const std::filesystem::path& app_data_dir,
                            const std::vector<std::filesystem::path>& destination_roots, std::ostream& diagnostics) {
  sweep_destination_roots(destination_roots, diagnostics);
  // Failures are ignored here, so a root that is not mounted holds up neither the other roots nor
  // start-up.
  for (const auto& root : destination_roots) {
    (void)platform::remove_orphaned_temporaries(root, kManifestRoomPrefix);
    (void)platform::remove_orphaned_temporaries(root, platform::kCaseProbePrefix);
    (void)platform::remove_orphaned_temporaries(root, platform::kWriteProbePrefix);
  }
  remove_stale_config_temporaries(app_data_dir / kConfigFile);
  remove_stale_registry_temporaries(app_data_dir / kRegistryFile);
}

AppCore::AppCore(DesktopShell& shell, AppCoreOptions options) : shell_(shell), options_(std::move(options)) {}

Result<std::unique_ptr<AppCore>> AppCore::setup(DesktopShell& shell, AppCoreOptions options) {
  // The constructor is private, hence the plain new. From here each failing step returns and
  // ~AppCore runs on whatever has been set so far.
  std::unique_ptr<AppCore> core(new AppCore(shell, std::move(options)));
  const AppCoreOptions& opts = core->options_;
  CommandServices& services = core->services_;
  ManagedState& state = services.state;

  auto app_data_dir = shell.app_data_dir();
  if (!app_data_dir) return fail(app_data_dir.error());
  core->app_data_dir_ = *app_data_dir;
  // Taken before the logs, configuration and registry are touched, so a second start on the same
  // folder gives up without pruning or sweeping files the first core is using.
  auto lock = lock_data_folder(*app_data_dir);
  if (!lock) return fail(lock.error());
  core->data_folder_lock_ = std::move(*lock);
  services.app_data_dir = [&shell] { return shell.app_data_dir(); };

  const std::filesystem::path logs_dir = *app_data_dir / kLogsFolder;
  const Status logging = opts.start_logging ? opts.start_logging(logs_dir) : init_logging(logs_dir);
  if (!logging) return fail(logging.error());

  // The lambda owns a share of the sink, and it is installed before the first entry is logged, so
  // the configuration warnings below reach the emitter too.
  const std::shared_ptr<UiSink> ui = shell.ui();
  state.activity_log.set_emitter(
      [ui](const ActivityEntry& entry) { (void)ui->emit("activity-log-entry", activity_entry_json(entry)); });

  const LogLimits limits = read_log_limits(*app_data_dir / kConfigFile);
  prune_old_logs(logs_dir, limits.max_bytes, limits.retention_days);

  AppConfig config = load_config_or_default(*app_data_dir, state.activity_log);
  remove_crash_leftovers(*app_data_dir, config.destination_roots(),
                         opts.diagnostics != nullptr ? *opts.diagnostics : std::cerr);

  const GeneralConfig general = config.general;
  state.config = std::make_shared<SharedConfig>(std::move(config));

  // Without a tray host a hidden window could not be opened again.
  if (!general.onboarding_completed || !shell.tray_host_available()) shell.show_main_window();
  state.activity_log.log(ActivityLevel::Info, ActivityCategory::General, "Quarvelline started");
  services.autostart = &shell.autostart();
  services.launcher = opts.launcher ? opts.launcher : std::make_shared<DesktopLauncher>();
  sync_autostart(*services.autostart, general.start_on_boot, state.activity_log);

  state.import_manager = std::make_shared<SharedImportManager>(general.import_mode);

  state.registry_path = RegistryPath{*app_data_dir / kRegistryFile};
  state.registry = std::make_shared<SharedManifestRegistry>();
  state.registry->registry = ManifestRegistry::load(state.registry_path.path, [&state](const std::string& message) {
    state.activity_log.log(ActivityLevel::Warn, ActivityCategory::General, message);
  });

  state.devices = std::make_shared<DeviceState>();

  // tasks points into the core, which stays valid because the core lives on the heap and only its
  // unique_ptr moves.
  services.imports = ImportServices{
      .ui = ui,
      .manager = state.import_manager,
      .registry = state.registry,
      .registry_path = state.registry_path.path,
      .activity_log = state.activity_log,
      .runner = opts.runner ? opts.runner : std::make_shared<RealPipelineRunner>(),
      .tasks = &core->tasks_,
  };

  DriveLister lister = opts.drive_lister ? opts.drive_lister : DriveLister(&list_removable_drives);
  // Built after the configuration, manager and device map exist: it receives those pointers here,
  // and earlier they would still be null.
  core->device_loop_.emplace(
      DeviceLoopServices{ui, state.activity_log, state.devices, state.config, state.import_manager},
      opts.device_poll_interval, std::move(lister));

  if (auto tray = shell.create_tray(); !tray) return fail(tray.error());
  return core;
}

AppCore::~AppCore() {
  // Each jthread is asked to stop and then joined. They go first because they use shell_, options_
  // and the manager.
  quit_waits_.clear();
  // The loop holds the import manager, so it is stopped before the cancel; a loop still running
  // could bring in work after it.
  device_loop_.reset();
  // Null when setup failed before the manager was made. The mutex is released before join_all,
  // since a task that needs it to finish would otherwise never end.
  if (services_.state.import_manager) {
    std::lock_guard lock(services_.state.import_manager->mutex);
    (void)services_.state.import_manager->manager.cancel_all(CancelReason::Quit);
  }
  tasks_.join_all();
}

void AppCore::invoke(std::string_view name, nlohmann::json args, Responder respond) {
  // respond is passed without a move because it is still needed when no command has that name.
  if (dispatch_command(name, std::move(args), respond, services_)) return;
  respond(Reply::rejection(command_not_found(name)));
}

void AppCore::on_tray_menu(std::string_view item_id) {
  if (item_id == "show") {
    shell_.show_main_window();
    return;
  }
  if (item_id == "quit") quit();
}

void AppCore::on_tray_icon(TrayIconEvent event) {
  if (event == TrayIconEvent::LeftButtonReleased) shell_.show_main_window();
}

bool AppCore::on_window_event(WindowEvent event) {
  if (event != WindowEvent::CloseRequested) return false;
  shell_.hide_main_window();
  return true;
}

void AppCore::quit() {
  const std::shared_ptr<SharedImportManager> manager = services_.state.import_manager;
  if (!manager || cancel_imports_for_quit(*manager, services_.state.activity_log) == QuitNext::ExitNow) {
    shell_.request_exit(kQuitExitStatus);
    return;
  }
  // Waiting happens on its own thread, so the main thread stays free. The lambda owns the manager,
  // while this stays valid because the destructor joins the thread.
  quit_waits_.emplace_back([manager, this](std::stop_token stop) {
    wait_for_imports_then_exit(*manager, options_.quit_clock, stop,
                               [this](int status) { shell_.request_exit(status); });
  });
}

}  // namespace quarvelline
