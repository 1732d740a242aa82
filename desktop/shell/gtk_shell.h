// GtkShell is the DesktopShell of AppCore on GTK 3 and WebKitGTK 4.1:
// one application per user (a second start shows the first one's window and ends), the
// hidden window "main" showing the page from the asset table under a content security
// policy (a page that loads while the window is hidden paints off-screen, and the window
// waits for its first frames before it shows, so it never shows blank), the page's bridge
// (commands with replies, the ready and painted reports, events; messages are judged by
// the frame that sent them), the tray icon, desktop notifications and the exit.
// GTK and WebKit are touched only on the thread that calls run(); ui(), request_exit() and
// the Responders it hands out may be used from any thread and post their work to the main
// loop.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "app/app_core.h"
#include "app/dispatch.h"
#include "desktop/app_context.h"
#include "util/result.h"

namespace quarvelline {

// The file name of the bridge's web-process extension, in Options::web_extension_dir.
inline constexpr std::string_view kPageBridgeExtension = "quarvelline-page-bridge.so";

class GtkShell final : public DesktopShell {
 public:
  struct Options {
    // Where the page bridge's web-process extension lies (kPageBridgeExtension).
    std::filesystem::path web_extension_dir;
    // Lets WebKitWebDriver drive the window ("--automation"); off otherwise.
    bool automation = false;
  };

  struct Hooks {
    // Runs once on the main loop after the window exists and before the page loads; an
    // error ends run() with exit status 1 after writing it to standard error.
    std::function<Status()> setup;
    // The application's own commands, after the permission check.
    std::function<void(std::string_view name, nlohmann::json args, Responder respond)> invoke;
    // A tray menu item was chosen ("show" or "quit").
    std::function<void(std::string_view item_id)> tray_menu;
    // A click on the tray icon, where the desktop reports one.
    std::function<void(TrayIconEvent event)> tray_icon;
    // An event of the window "main"; true when it was handled (a refused close).
    std::function<bool(WindowEvent event)> window_event;
    // Ends the application the way the tray's Quit does (a restart, SIGTERM at logout).
    std::function<void()> quit;
  };

  // `context` must outlive the shell.
  GtkShell(const AppContext& context, Options options, Hooks hooks);
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // Runs the main loop until request_exit(); returns its status (1 when set-up failed).
  // When the application already runs for this user, shows its window and returns 0
  // without setting up. Fails when no display can be opened or the bridge's extension
  // is missing.
  [[nodiscard]] Result<int> run();

  // Serves the plugin commands the shell does not serve itself (the updater's), after the
  // permission check, on the main thread; false for a command it does not know. Call it
  // before run().
  using PluginService = std::function<bool(std::string_view name, const nlohmann::json& args, Responder respond)>;
  void set_plugin_service(PluginService service);

  // The page asked for a restart ("plugin:process|restart"): the caller starts the
  // program again once run() has returned.
  bool restart_requested() const;

  // DesktopShell
  [[nodiscard]] Result<std::filesystem::path> app_data_dir() override;
  std::shared_ptr<UiSink> ui() override;
  Autostart& autostart() override;
  bool tray_host_available() override;
  void show_main_window() override;
  void hide_main_window() override;
  [[nodiscard]] Status create_tray() override;
  void request_exit(int status) override;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace quarvelline
