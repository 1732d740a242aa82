// What GtkShell's files share, private to the shell: GtkShell::State, the one object behind
// the shell, whose members are defined beside the part they serve: the application's life
// and the page's plugin commands in gtk_shell.cpp, the window with its web view and the
// page's bridge in page_view.cpp, the tray icon in tray_icon.cpp, the file dialog and desktop
// notifications in dialogs.cpp.
// Threads: post_to_main_loop() and State::on_main() may be called from any thread; the other
// member functions and the fields marked "Main thread only" belong to the thread that calls
// GtkShell::run().
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json_fwd.hpp>

#include "app/autostart.h"
#include "desktop/shell/gtk_shell.h"
#include "desktop/shell/page_events.h"

namespace quarvelline {

struct Notification;

// How long start-up waits for the session bus to say whether a tray host is there.
inline constexpr int kTrayHostQueryMilliseconds = 1000;

// Runs `fn` on the main loop; callable from any thread.
void post_to_main_loop(std::function<void()> fn);

// A new GdkPixbuf (the caller's reference) holding `icon`.
GdkPixbuf* icon_pixbuf(const Icon& icon);

struct GtkShell::State {
  State(const AppContext& context, Options options, Hooks hooks)
      : context(context), options(std::move(options)), hooks(std::move(hooks)) {}

  const AppContext& context;
  const Options options;
  const Hooks hooks;
  PluginService plugin_service;  // set before run()
  std::thread::id main_thread;
  std::shared_ptr<PageEvents> events = std::make_shared<PageEvents>();
  std::shared_ptr<UiSink> sink;
  std::unique_ptr<Autostart> autostart;
  std::atomic<bool> restart{false};
  int exit_status = 0;
  bool set_up = false;

  // Main thread only:
  GtkApplication* app = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // While the page loads with the window hidden, the view lives in this off-screen window:
  // WebKit lays out and paints only a mapped view, and a view shown for the first time
  // stays blank for seconds while WebKit starts rendering. Null once the view is in the
  // window.
  GtkWidget* offscreen = nullptr;
  guint present_wait = 0;  // a showing of the window that waits for the page's first frames
  AppIndicator* indicator = nullptr;
  GtkStatusIcon* status_icon = nullptr;  // the indicator's stand-in on a system tray
  GDBusConnection* tray_bus = nullptr;   // where the left-click filter is installed
  guint activate_filter = 0;
  std::string tooltip;

  // Runs `fn` at once on the main thread, else posts it to the main loop. Any thread.
  void on_main(std::function<void()> fn);

  // The window and its page (page_view.cpp).
  void create_window();
  void paint_off_screen();
  void take_view_into_window();
  void load_page();
  void drain_events();
  // Shows the window and gives it the focus. Before the page's first frames, the showing
  // waits for them, kFirstFramesWaitMilliseconds at most, so the window never shows blank.
  void present_window();
  // Hides the window; a showing that still waits for the page's first frames is called off.
  void hide_window();
  // The page has painted its first frames: the view moves into the window, which shows
  // them the moment it is shown, and a showing that waited for them happens now.
  void page_painted();
  // Shown on the screen: mapped and not minimised.
  bool window_on_screen() const;
  gboolean on_user_message(WebKitUserMessage* message);

  // The page's plugin commands (gtk_shell.cpp).
  void handle_plugin(const std::string& cmd, const nlohmann::json& args, const Responder& respond);

  // The tray icon (tray_icon.cpp).
  void set_tray_tooltip(const std::string& text);

  // Dialogs and notifications (dialogs.cpp).
  void open_dialog(const nlohmann::json& args, const Responder& respond);
  // A desktop notification whose click (its default action) shows the window.
  void show_notification(const Notification& notification);
};

}  // namespace quarvelline
