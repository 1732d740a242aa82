#include "desktop/shell/gtk_shell.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>

#include <glib-unix.h>
#include <libnotify/notify.h>

#include <nlohmann/json.hpp>

#include "app/autostart.h"
#include "desktop/build_settings.h"
#include "desktop/shell/color_scheme.h"
#include "desktop/shell/shell_state.h"
#include "import_manager/ui_sink.h"
#include "platform/file.h"

namespace quarvelline {

void post_to_main_loop(std::function<void()> fn) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

GdkPixbuf* icon_pixbuf(const Icon& icon) {
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                static_cast<int>(icon.height), static_cast<int>(icon.width) * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

namespace {

// Launch at login when its entry cannot be placed: every question fails with the reason.
class UnavailableAutostart final : public Autostart {
 public:
  explicit UnavailableAutostart(std::string error) : error_(std::move(error)) {}
  Result<AutostartState> state() override { return fail(error_); }
  Status enable() override { return fail(error_); }
  Status disable() override { return fail(error_); }

 private:
  const std::string error_;
};

// The page's side of UiSink: events through PageEvents, the rest posted to the main loop.
class WebUiSink final : public UiSink {
 public:
  explicit WebUiSink(GtkShell::State& state) : state_(state) {}

  Status emit(std::string_view name, const nlohmann::ordered_json& payload) override {
    std::string text;
    try {
      text = payload.dump();
    } catch (const nlohmann::json::exception& error) {
      return fail(std::string("Failed to serialise event ") + std::string(name) + ": " + error.what());
    }
    if (!state_.events->push(PageEvent{std::string(name), std::move(text)})) return {};
    GtkShell::State* state = &state_;
    post_to_main_loop([state] { state->drain_events(); });
    return {};
  }

  void notify(const Notification& notification) override {
    GtkShell::State* state = &state_;
    post_to_main_loop([state, notification] { state->show_notification(notification); });
  }

  void request_attention(const Notification& note) override {
    GtkShell::State* state = &state_;
    post_to_main_loop([state, note] {
      if (state->window_on_screen()) return;
      state->present_window();
      state->show_notification(note);
    });
  }

  void set_tooltip(std::string_view text) override {
    GtkShell::State* state = &state_;
    state_.on_main([state, text = std::string(text)] { state->set_tray_tooltip(text); });
  }

 private:
  GtkShell::State& state_;  // the shell outlives every use of the sink on the main loop
};

// Gives the application's name on the session bus back at once, so the program that a
// restart starts in this process becomes the application instead of finding it taken.
void release_application_name(GtkApplication* app) {
  GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app));
  if (bus == nullptr) return;
  GVariant* released = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
      g_variant_new("(s)", g_application_get_application_id(G_APPLICATION(app))), nullptr, G_DBUS_CALL_FLAGS_NONE,
      kTrayHostQueryMilliseconds, nullptr, nullptr);
  if (released != nullptr) g_variant_unref(released);
}

}  // namespace

void GtkShell::State::on_main(std::function<void()> fn) {
  if (std::this_thread::get_id() == main_thread) {
    fn();
    return;
  }
  post_to_main_loop(std::move(fn));
}

void GtkShell::State::handle_plugin(const std::string& cmd, const nlohmann::json& args, const Responder& respond) {
  if (cmd == "plugin:app|version") {
    respond(Reply::success(context.config.version));
    return;
  }
  if (cmd == "plugin:dialog|open") {
    open_dialog(args, respond);
    return;
  }
  if (cmd == "plugin:process|restart") {
    restart = true;
    hooks.quit();
    return;  // the page goes with the process; no reply
  }
  if (plugin_service && plugin_service(cmd, args, respond)) return;
  respond(Reply::rejection(command_not_found(cmd)));
}

GtkShell::GtkShell(const AppContext& context, Options options, Hooks hooks)
    : state_(std::make_unique<State>(context, std::move(options), std::move(hooks))) {
  state_->sink = std::make_shared<WebUiSink>(*state_);
  Result<XdgAutostart> autostart = XdgAutostart::for_current_user(std::string(build_settings::kInstalledProgram));
  if (autostart) {
    state_->autostart = std::make_unique<XdgAutostart>(std::move(*autostart));
  } else {
    state_->autostart = std::make_unique<UnavailableAutostart>(autostart.error());
  }
}

GtkShell::~GtkShell() {
  if (state_->present_wait != 0) g_source_remove(state_->present_wait);
  if (state_->tray_bus != nullptr) {
    g_dbus_connection_remove_filter(state_->tray_bus, state_->activate_filter);
    g_object_unref(state_->tray_bus);
  }
  if (state_->indicator != nullptr) g_object_unref(state_->indicator);
  if (state_->app != nullptr) g_object_unref(state_->app);
}

Result<int> GtkShell::run() {
  State& state = *state_;
  state.main_thread = std::this_thread::get_id();
  const std::filesystem::path extension = state.options.web_extension_dir / kPageBridgeExtension;
  if (const auto found = platform::stat(extension); !found || found->kind != platform::FileKind::Regular) {
    return fail("The page bridge " + extension.string() + " is missing: the installation is incomplete");
  }
  if (!gtk_init_check(nullptr, nullptr)) return fail("Cannot open the display");
  notify_init(state.context.config.product_name.c_str());
  follow_desktop_color_scheme();

  // One application per user: a second start hands "activate" to the first over the
  // session bus and ends. Without a session bus every start runs on its own, and the
  // core's lock on the data folder keeps a second one from starting.
  const std::string id(kAppIdentifier);
  state.app = gtk_application_new(id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(state.app, "activate", G_CALLBACK(+[](GApplication* app, gpointer data) {
                     auto& state = *static_cast<State*>(data);
                     if (state.set_up) {
                       state.present_window();  // started again
                       return;
                     }
                     state.set_up = true;
                     g_application_hold(app);
                     state.create_window();
                     if (Status setup = state.hooks.setup(); !setup) {
                       std::fprintf(stderr, "Quarvelline could not start: %s\n", setup.error().c_str());
                       state.exit_status = 1;
                       g_application_quit(app);
                       return;
                     }
                     state.load_page();
                   }),
                   state_.get());
  // Still registered at shutdown: the last moment the name can be given back.
  g_signal_connect(state.app, "shutdown", G_CALLBACK(+[](GApplication* app, gpointer data) {
                     if (static_cast<State*>(data)->restart) release_application_name(GTK_APPLICATION(app));
                   }),
                   state_.get());
  // Ending the session (SIGTERM), Ctrl+C or a closed terminal end the application the
  // way the tray's Quit does: imports are cancelled and the log is flushed.
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add(
        signal,
        [](gpointer data) -> gboolean {
          auto& state = *static_cast<State*>(data);
          if (state.set_up && state.exit_status == 0) {
            state.hooks.quit();
          } else if (state.app != nullptr) {
            g_application_quit(G_APPLICATION(state.app));
          }
          return G_SOURCE_CONTINUE;
        },
        state_.get());
  }
  const int status = g_application_run(G_APPLICATION(state.app), 0, nullptr);
  // Only the primary instance is activated here; a second one only sends its activation.
  if (status == 0 && !state.set_up) {
    std::fprintf(stderr, "Quarvelline is already running; its window is shown.\n");
    return 0;
  }
  if (status != 0 && state.exit_status == 0) return status;
  return state.exit_status;
}

void GtkShell::set_plugin_service(PluginService service) { state_->plugin_service = std::move(service); }

bool GtkShell::restart_requested() const { return state_->restart; }

Result<std::filesystem::path> GtkShell::app_data_dir() { return resolve_app_data_dir(); }

std::shared_ptr<UiSink> GtkShell::ui() { return state_->sink; }

Autostart& GtkShell::autostart() { return *state_->autostart; }

void GtkShell::show_main_window() {
  State* state = state_.get();
  state->on_main([state] { state->present_window(); });
}

void GtkShell::hide_main_window() {
  State* state = state_.get();
  state->on_main([state] { state->hide_window(); });
}

void GtkShell::request_exit(int status) {
  State* state = state_.get();
  state->on_main([state, status] {
    state->exit_status = status;
    if (state->app != nullptr) g_application_quit(G_APPLICATION(state->app));
  });
}

}  // namespace quarvelline
