// AppCore is the application without its window toolkit: set-up (log files, activity log,
// configuration, stale-file sweep, import manager, registry, device map, device-event loop,
// tray), the command dispatcher over the managed records, the tray and window handlers and
// Quit. The toolkit's services sit behind DesktopShell. Every member runs on the main thread.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/device_event_loop.h"
#include "app/dispatch.h"
#include "app/import_task.h"
#include "app/managed_state.h"
#include "app/quit.h"
#include "device/device_monitor.h"
#include "platform/file.h"
#include "util/result.h"

namespace quarvelline {

class Autostart;
class Launcher;
class UiSink;

inline constexpr std::string_view kAppIdentifier = "com.quarvelline.app";
inline constexpr std::string_view kLogsFolder = "logs";
inline constexpr std::string_view kConfigFile = "config.json";
inline constexpr std::string_view kRegistryFile = "manifest_registry.json";
// Held by the running core for as long as it lives, so no second core uses the folder.
inline constexpr std::string_view kDataFolderLockFile = "quarvelline.lock";
// Log limits when the configuration cannot be read for them.
inline constexpr std::uint32_t kFallbackLogRetentionDays = 30;
inline constexpr std::uint64_t kFallbackLogMaxBytes = 104'857'600;
inline constexpr std::uint64_t kBytesPerMiB = 1'048'576;

struct TrayMenuItem {
  std::string_view id;
  std::string_view text;
};
inline constexpr std::string_view kTrayId = "main-tray";
inline constexpr std::string_view kTrayTooltip = "Quarvelline";
inline constexpr std::array<TrayMenuItem, 2> kTrayMenu{{{"show", "Show"}, {"quit", "Quit"}}};

// The window toolkit's services as the core uses them.
class DesktopShell {
 public:
  virtual ~DesktopShell() = default;
  // The application data folder; set-up fails with this error.
  [[nodiscard]] virtual Result<std::filesystem::path> app_data_dir() = 0;
  // Events for the page, notifications and the tray tooltip.
  virtual std::shared_ptr<UiSink> ui() = 0;
  virtual Autostart& autostart() = 0;
  // True when the desktop shows tray icons (a StatusNotifier host, or a system tray of
  // the window system), so the hidden window can be reached from the tray.
  virtual bool tray_host_available() = 0;
  // Show and focus, or hide, the window "main"; errors are ignored, no window is nothing.
  virtual void show_main_window() = 0;
  virtual void hide_main_window() = 0;
  // The tray icon kTrayId with the tooltip kTrayTooltip and the menu kTrayMenu (opened by
  // a right click only); its menu and icon events go to AppCore::on_tray_menu/on_tray_icon.
  [[nodiscard]] virtual Status create_tray() = 0;
  // Ends the process with `status` once the main loop handles it; callable from any thread.
  virtual void request_exit(int status) = 0;
};

// $XDG_DATA_HOME/com.quarvelline.app, or ~/.local/share/com.quarvelline.app.
[[nodiscard]] Result<std::filesystem::path> resolve_app_data_dir();

// Loads "config.json" in `app_data_dir` (falling back to its backup), writing a warning to
// the activity log when the backup was used or both failed; then the built-in defaults.
AppConfig load_config_or_default(const std::filesystem::path& app_data_dir, ActivityLog& activity);

// Removes what writes cut short by a crash left behind: under the destination roots the
// temporary copies (with the name placeholders of their commits), reported on
// `diagnostics`, the room held for manifest lines and the name probes; in `app_data_dir`
// the temporary files of the configuration and the registry. Start-up runs it before any
// import can begin.
void remove_crash_leftovers(const std::filesystem::path& app_data_dir,
                            const std::vector<std::filesystem::path>& destination_roots, std::ostream& diagnostics);

struct AppCoreOptions {
  // Starts the log files in the given folder; a failure ends set-up.
  std::function<Status(const std::filesystem::path&)> start_logging;  // empty: init_logging
  std::ostream* diagnostics = nullptr;                                // empty: standard error
  std::chrono::milliseconds device_poll_interval = kDeviceMonitorInterval;
  DriveLister drive_lister;                // empty: the system's removable drives
  std::shared_ptr<PipelineRunner> runner;  // empty: the real pipeline
  std::shared_ptr<Launcher> launcher;      // empty: the desktop's folder opener
  QuitClock quit_clock;
};

enum class TrayIconEvent { LeftButtonReleased, Other };
enum class WindowEvent { CloseRequested, Other };

class AppCore {
 public:
  // Runs the set-up steps in order; fails when the application data folder cannot be
  // resolved or is in use by another running core (kDataFolderLockFile), the log files
  // cannot start or the tray cannot be created. The window is shown while the first-run
  // tour is not completed, and also when no tray host could show the way back to it.
  [[nodiscard]] static Result<std::unique_ptr<AppCore>> setup(DesktopShell& shell, AppCoreOptions options = {});

  // Stops the device-event loop and the quit waits, cancels every import and joins every
  // task. The process normally ends by request_exit instead.
  ~AppCore();
  AppCore(const AppCore&) = delete;
  AppCore& operator=(const AppCore&) = delete;

  // The bridge's entry: a name not in the table is rejected with "Command {name} not found".
  void invoke(std::string_view name, nlohmann::json args, Responder respond);

  // "show" shows and focuses the window, "quit" quits; other ids are ignored.
  void on_tray_menu(std::string_view item_id);
  // A released left click shows and focuses the window.
  void on_tray_icon(TrayIconEvent event);
  // True when the event was a close request, which is refused: the window is only hidden.
  bool on_window_event(WindowEvent event);

  // Cancels every import; exits at once when nothing was running or queued, else after
  // the imports have left the manager or 3 s have passed.
  void quit();

  const ManagedState& state() const { return services_.state; }
  const std::filesystem::path& app_data_dir() const { return app_data_dir_; }
  TaskRunner& tasks() { return tasks_; }

 private:
  AppCore(DesktopShell& shell, AppCoreOptions options);

  DesktopShell& shell_;
  const AppCoreOptions options_;  // Constant after construction
  std::filesystem::path app_data_dir_;
  platform::File data_folder_lock_;  // held until the core goes
  CommandServices services_;
  TaskRunner tasks_;  // joined before services_ goes
  std::optional<DeviceEventLoop> device_loop_;
  std::vector<std::jthread> quit_waits_;  // declared last: stopped and joined first
};

}  // namespace quarvelline
