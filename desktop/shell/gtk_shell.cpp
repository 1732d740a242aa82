#include "desktop/shell/gtk_shell.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include "app/autostart.h"
#include "desktop/build_settings.h"
#include "desktop/shell/color_scheme.h"
#include "desktop/shell/page_events.h"
#include "desktop/shell/page_messages.h"
#include "desktop/shell/reply_relay.h"
#include "desktop/shell/system_tray.h"
#include "import_manager/ui_sink.h"
#include "platform/file.h"
#include "util/log.h"

namespace quarvelline {
namespace {

constexpr std::string_view kLogTarget = "quarvelline::shell";
constexpr const char* kTrayIconFile = "tray-icon.png";
constexpr std::string_view kPluginPrefix = "plugin:";
// The messages of the page bridge's extension (page_bridge_extension.cpp): the sending
// frame's address, whether it is the main frame, and the message text; the reply is the
// envelope text.
constexpr const char* kPageMessage = "quarvelline-page-message";
constexpr const char* kPageMessageType = "(sbs)";
constexpr const char* kPageReply = "quarvelline-page-reply";
// How long start-up waits for the session bus to say whether a tray host is there.
constexpr int kTrayHostQueryMilliseconds = 1000;
// How long a window asked to show waits for the page's first frames before it shows anyway.
constexpr unsigned kFirstFramesWaitMilliseconds = 1500;

// Runs `fn` on the main loop; callable from any thread.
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

std::string app_uri(std::string_view page) {
  std::string uri(kAppScheme);
  uri += "://app/";
  uri += page;
  return uri;
}

// A file name from GTK as UTF-8 text, invalid bytes replaced by U+FFFD.
std::string utf8_path(const char* filename) {
  gchar* valid = g_utf8_make_valid(filename, -1);
  std::string text(valid);
  g_free(valid);
  return text;
}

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

}  // namespace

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

  void on_main(std::function<void()> fn) {
    if (std::this_thread::get_id() == main_thread) {
      fn();
      return;
    }
    post_to_main_loop(std::move(fn));
  }

  void drain_events() {
    for (const PageEvent& event : events->take()) {
      const std::string script = event_script(event.name, event.payload_json);
      webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    }
  }

  // Shows the window and gives it the focus. Before the page's first frames, the showing
  // waits for them, kFirstFramesWaitMilliseconds at most, so the window never shows blank.
  void present_window() {
    if (window == nullptr) return;
    if (offscreen == nullptr) {
      gtk_window_present(GTK_WINDOW(window));
      return;
    }
    if (present_wait != 0) return;
    present_wait = g_timeout_add(
        kFirstFramesWaitMilliseconds,
        [](gpointer data) -> gboolean {
          auto& state = *static_cast<State*>(data);
          state.present_wait = 0;
          state.take_view_into_window();
          gtk_window_present(GTK_WINDOW(state.window));
          return G_SOURCE_REMOVE;
        },
        this);
  }

  // Hides the window; a showing that still waits for the page's first frames is called off.
  void hide_window() {
    if (window == nullptr) return;
    if (present_wait != 0) g_source_remove(std::exchange(present_wait, 0));
    gtk_widget_hide(window);
  }

  // The page has painted its first frames: the view moves into the window, which shows
  // them the moment it is shown, and a showing that waited for them happens now.
  void page_painted() {
    if (offscreen == nullptr) return;
    take_view_into_window();
    if (present_wait == 0) return;
    g_source_remove(std::exchange(present_wait, 0));
    gtk_window_present(GTK_WINDOW(window));
  }

  // Shown on the screen: mapped and not minimised.
  bool window_on_screen() const {
    if (window == nullptr || !gtk_widget_get_mapped(window)) return false;
    GdkWindow* gdk_window = gtk_widget_get_window(window);
    return gdk_window != nullptr && (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_ICONIFIED) == 0;
  }

  // A desktop notification whose click (its default action) shows the window.
  void show_notification(const Notification& notification) {
    if (!notify_is_initted()) return;
    NotifyNotification* shown = notify_notification_new(notification.title.c_str(), notification.body.c_str(), nullptr);
    notify_notification_add_action(
        shown, "default", "Show",
        +[](NotifyNotification*, char*, gpointer data) { static_cast<State*>(data)->present_window(); }, this, nullptr);
    // The action is served while the notification lives: it goes once the server closes it.
    g_signal_connect(shown, "closed", G_CALLBACK(+[](NotifyNotification* closed, gpointer) { g_object_unref(closed); }),
                     nullptr);
    if (!notify_notification_show(shown, nullptr)) g_object_unref(shown);
  }

  void create_window();
  void paint_off_screen();
  void take_view_into_window();
  void load_page();
  gboolean on_user_message(WebKitUserMessage* message);
  void handle_plugin(const std::string& cmd, const nlohmann::json& args, const Responder& respond);
  void open_dialog(const nlohmann::json& args, const Responder& respond);
};

namespace {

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
    state_.on_main([state, text = std::string(text)] {
      state->tooltip = text;
      if (state->indicator != nullptr) app_indicator_set_title(state->indicator, text.c_str());
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      if (state->status_icon != nullptr) gtk_status_icon_set_tooltip_text(state->status_icon, text.c_str());
      G_GNUC_END_IGNORE_DEPRECATIONS
    });
  }

 private:
  GtkShell::State& state_;  // the shell outlives every use of the sink on the main loop
};

GdkPixbuf* icon_pixbuf(const Icon& icon) {
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                static_cast<int>(icon.height), static_cast<int>(icon.width) * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

const WindowSettings* main_window_settings(const AppContext& context) {
  for (const WindowSettings& window : context.config.windows) {
    if (window.label == "main") return &window;
  }
  return nullptr;
}

void serve_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto& state = *static_cast<GtkShell::State*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  Result<ServedAsset> served = serve_asset(state.context.assets, path != nullptr ? path : "");
  if (!served) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, served.error().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const gsize size = served->body.size();
  auto* body = new std::string(std::move(served->body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), size, [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  const std::string mime(served->mime_type);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  const std::string policy(kContentSecurityPolicy);
  soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

bool is_app_uri(const char* uri) { return uri != nullptr && page_origin(uri) == PageOrigin::Local; }

// The page never leaves the application's scheme and opens no windows.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (is_app_uri(uri)) return FALSE;
  log::warn(kLogTarget, "Refused navigation away from the application's pages", {{"uri", uri != nullptr ? uri : ""}});
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* refuse_new_window(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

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

// True when a StatusNotifier host (the panels of KDE, XFCE, Cinnamon, GNOME with its
// AppIndicator extension ...) is registered on the session bus.
bool status_notifier_host_registered() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, kTrayHostQueryMilliseconds, nullptr, nullptr);
  g_object_unref(bus);
  if (reply == nullptr) return false;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  const bool registered = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  return registered;
}

// Back, Forward, Stop and Reload have no place in a one-page application.
gboolean trim_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  for (GList* it = items; it != nullptr; it = it->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(it->data);
    switch (webkit_context_menu_item_get_stock_action(item)) {
      case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK:
      case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD:
      case WEBKIT_CONTEXT_MENU_ACTION_STOP:
      case WEBKIT_CONTEXT_MENU_ACTION_RELOAD: webkit_context_menu_remove(menu, item); break;
      default: break;
    }
  }
  g_list_free(items);
  return FALSE;
}

}  // namespace

void GtkShell::State::create_window() {
  const WindowSettings* settings = main_window_settings(context);
  assert(settings != nullptr && "the context describes the window main");

  WebKitWebContext* web_context = webkit_web_context_get_default();
  webkit_web_context_set_web_extensions_directory(web_context, options.web_extension_dir.c_str());
  const std::string scheme(kAppScheme);
  webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), serve_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  if (options.automation) {
    webkit_web_context_set_automation_allowed(web_context, TRUE);
    g_signal_connect(web_context, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
                       State& state = *static_cast<State*>(data);
                       WebKitApplicationInfo* info = webkit_application_info_new();
                       webkit_application_info_set_name(info, state.context.config.product_name.c_str());
                       const auto version = parse_semantic_version(state.context.config.version);
                       if (version) {
                         webkit_application_info_set_version(info, static_cast<guint64>(version->major),
                                                             static_cast<guint64>(version->minor),
                                                             static_cast<guint64>(version->patch));
                       }
                       webkit_automation_session_set_application_info(session, info);
                       webkit_application_info_unref(info);
                       // The one window is the browsing context the driver gets, shown or hidden
                       // as the application decides, so a hidden start can be tested too.
                       g_signal_connect(session, "create-web-view",
                                        G_CALLBACK(+[](WebKitAutomationSession*, gpointer data) -> WebKitWebView* {
                                          return static_cast<State*>(data)->view;
                                        }),
                                        data);
                     }),
                     this);
  }

  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "is-controlled-by-automation",
                                      options.automation ? TRUE : FALSE, nullptr));
  g_signal_connect(view, "user-message-received",
                   G_CALLBACK(+[](WebKitWebView*, WebKitUserMessage* message, gpointer data) -> gboolean {
                     return static_cast<State*>(data)->on_user_message(message);
                   }),
                   this);
  WebKitSettings* web_settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_javascript(web_settings, settings->javascript_enabled ? TRUE : FALSE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), this);
  g_signal_connect(view, "create", G_CALLBACK(refuse_new_window), this);
  g_signal_connect(view, "context-menu", G_CALLBACK(trim_context_menu), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     if (event == WEBKIT_LOAD_COMMITTED) static_cast<State*>(data)->events->page_gone();
                   }),
                   this);
  g_signal_connect(view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView* web_view, WebKitWebProcessTerminationReason reason, gpointer) {
                     log::warn(kLogTarget, "The page's process ended; loading the page again",
                               {{"reason", reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "ended"}});
                     webkit_web_view_reload(web_view);
                   }),
                   this);

  window = gtk_application_window_new(app);
  GtkWindow* gtk_window = GTK_WINDOW(window);
  gtk_window_set_title(gtk_window, settings->title.c_str());
  gtk_window_set_default_size(gtk_window, static_cast<int>(settings->width), static_cast<int>(settings->height));
  gtk_window_set_resizable(gtk_window, settings->resizable ? TRUE : FALSE);
  gtk_window_set_decorated(gtk_window, settings->decorations ? TRUE : FALSE);
  gtk_window_set_skip_taskbar_hint(gtk_window, settings->skip_taskbar ? TRUE : FALSE);
  gtk_window_set_keep_above(gtk_window, settings->always_on_top ? TRUE : FALSE);
  gtk_window_set_accept_focus(gtk_window, settings->focusable ? TRUE : FALSE);
  if (settings->center) gtk_window_set_position(gtk_window, GTK_WIN_POS_CENTER);
  if (settings->maximized) gtk_window_maximize(gtk_window);
  if (settings->fullscreen) gtk_window_fullscreen(gtk_window);
  GdkPixbuf* icon = icon_pixbuf(context.default_window_icon);
  gtk_window_set_icon(gtk_window, icon);
  g_object_unref(icon);
  g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     const State& state = *static_cast<State*>(data);
                     return state.hooks.window_event && state.hooks.window_event(WindowEvent::CloseRequested);
                   }),
                   this);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  if (settings->min_width > 0 || settings->min_height > 0) {
    gtk_widget_set_size_request(GTK_WIDGET(view), static_cast<int>(settings->min_width),
                                static_cast<int>(settings->min_height));
  }
  gtk_widget_show(GTK_WIDGET(view));
  if (settings->visible) gtk_widget_show(window);
}

// The window is realized without being shown, which lays out its content at the window's
// size; the view takes that size in the off-screen window and can later move into the
// realized window without being unrealized.
void GtkShell::State::paint_off_screen() {
  gtk_widget_realize(window);
  GtkAllocation size;
  gtk_widget_get_allocation(GTK_WIDGET(view), &size);
  offscreen = gtk_offscreen_window_new();
  gtk_window_set_default_size(GTK_WINDOW(offscreen), size.width, size.height);
  g_object_ref(view);
  gtk_container_remove(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_container_add(GTK_CONTAINER(offscreen), GTK_WIDGET(view));
  g_object_unref(view);
  gtk_widget_show(offscreen);
}

// Reparented, not removed and added again: between two realized windows the view stays
// realized and keeps the frame it holds, which the window shows at once. An unrealized view
// loses its frames until the page changes size.
void GtkShell::State::take_view_into_window() {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_widget_reparent(GTK_WIDGET(view), window);
  G_GNUC_END_IGNORE_DEPRECATIONS
  gtk_widget_destroy(std::exchange(offscreen, nullptr));
}

void GtkShell::State::load_page() {
  const WindowSettings* settings = main_window_settings(context);
  if (!gtk_widget_get_visible(window)) paint_off_screen();
  webkit_web_view_load_uri(view, app_uri(settings->url).c_str());
}

gboolean GtkShell::State::on_user_message(WebKitUserMessage* message) {
  if (g_strcmp0(webkit_user_message_get_name(message), kPageMessage) != 0) return FALSE;
  g_object_ref(message);
  const Responder respond = reply_on_main_loop(post_to_main_loop, main_thread, [message](const Reply& answer) {
    const std::string envelope = reply_envelope(answer);
    webkit_user_message_send_reply(message,
                                   webkit_user_message_new(kPageReply, g_variant_new_string(envelope.c_str())));
    g_object_unref(message);
  });

  GVariant* parameters = webkit_user_message_get_parameters(message);
  if (parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE(kPageMessageType))) {
    respond(Reply::rejection("Malformed message from the page"));
    return TRUE;
  }
  const char* frame_uri = nullptr;
  gboolean main_frame = FALSE;
  const char* text = nullptr;
  g_variant_get(parameters, "(&sb&s)", &frame_uri, &main_frame, &text);
  PageMessage page_message = parse_page_message(text);
  if (const auto* bad = std::get_if<BadMessage>(&page_message)) {
    respond(Reply::rejection(bad->error));
    return TRUE;
  }

  // Judged by the frame that sent the message, as it was when it sent it.
  const CallSite site{"main", page_origin(frame_uri)};
  if (std::holds_alternative<ReadyMessage>(page_message)) {
    if (site.origin != PageOrigin::Local || !main_frame) {
      respond(Reply::rejection("Only the application's own page may report ready"));
      return TRUE;
    }
    events->page_ready();
    drain_events();
    respond(Reply::success(nullptr));
    return TRUE;
  }
  if (std::holds_alternative<PaintedMessage>(page_message)) {
    if (site.origin != PageOrigin::Local || !main_frame) {
      respond(Reply::rejection("Only the application's own page may report its frames"));
      return TRUE;
    }
    page_painted();
    respond(Reply::success(nullptr));
    return TRUE;
  }

  auto& invoke = std::get<InvokeMessage>(page_message);
  if (Status allowed = context.capabilities.check(invoke.cmd, site); !allowed) {
    respond(Reply::rejection(allowed.error()));
    return TRUE;
  }
  if (invoke.cmd.starts_with(kPluginPrefix)) {
    handle_plugin(invoke.cmd, invoke.args, respond);
    return TRUE;
  }
  if (invoke.cmd == "confirm_delete") {
    if (const auto id = invoke.args.find("importId"); id != invoke.args.end() && id->is_number_unsigned()) {
      events->confirmation_answered(id->get<std::uint64_t>());
    }
  }
  hooks.invoke(invoke.cmd, std::move(invoke.args), respond);
  return TRUE;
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

// {"options":{"directory":bool,"multiple":bool,"title":text,"defaultPath":text}} → a path, a
// list of paths when "multiple" is set, or null when the user cancels. The dialog opens in
// "defaultPath" when that folder exists, else in the home folder: a folder view, where a
// typed location can be chosen (the "Recent" view cannot take one).
void GtkShell::State::open_dialog(const nlohmann::json& args, const Responder& respond) {
  const nlohmann::json options = args.value("options", nlohmann::json::object());
  if (!options.is_object()) {
    respond(Reply::rejection("invalid args `options` for command `plugin:dialog|open`: expected an object"));
    return;
  }
  const bool directory = options.value("directory", false);
  const bool multiple = options.value("multiple", false);
  const std::string title = options.value("title", std::string());
  const nlohmann::json default_path = options.value("defaultPath", nlohmann::json());

  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title.c_str(), GTK_WINDOW(window),
      directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, "_Select", "_Cancel");
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple ? TRUE : FALSE);
  std::string start_folder = g_get_home_dir();
  if (default_path.is_string()) {
    const std::string wanted = default_path.get<std::string>();
    if (!wanted.empty() && platform::is_existing_directory(wanted)) start_folder = wanted;
  }
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start_folder.c_str());

  struct Pending {
    Responder respond;
    bool multiple;
  };
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkNativeDialog* native, gint response, gpointer data) {
        const auto& pending = *static_cast<Pending*>(data);
        nlohmann::ordered_json value;  // null: cancelled
        if (response == GTK_RESPONSE_ACCEPT) {
          GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(native));
          nlohmann::ordered_json paths = nlohmann::ordered_json::array();
          for (GSList* it = files; it != nullptr; it = it->next)
            paths.push_back(utf8_path(static_cast<char*>(it->data)));
          g_slist_free_full(files, g_free);
          if (pending.multiple) {
            value = std::move(paths);
          } else if (!paths.empty()) {
            value = paths.front();
          }
        }
        pending.respond(Reply::success(std::move(value)));
        g_object_unref(native);
      }),
      new Pending{respond, multiple}, [](gpointer data, GClosure*) { delete static_cast<Pending*>(data); },
      GConnectFlags{});
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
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

bool GtkShell::tray_host_available() { return status_notifier_host_registered() || system_tray_present(); }

void GtkShell::show_main_window() {
  State* state = state_.get();
  state->on_main([state] { state->present_window(); });
}

void GtkShell::hide_main_window() {
  State* state = state_.get();
  state->on_main([state] { state->hide_window(); });
}

namespace {

// The tray indicator. Where the desktop has a system tray but no StatusNotifier host, the
// indicator stands in with an icon of the system tray; that stand-in is ours, so that its
// left click opens the window (the primary activation) and its right click the menu.
struct ShellIndicator {
  AppIndicator parent;
};
struct ShellIndicatorClass {
  AppIndicatorClass parent_class;
};
constexpr const char* kIndicatorState = "quarvelline-shell-state";

G_GNUC_BEGIN_IGNORE_DEPRECATIONS  // GtkStatusIcon is the system tray's only GTK 3 interface

    GtkStatusIcon*
    fallback_icon(AppIndicator* indicator) {
  auto* state = static_cast<GtkShell::State*>(g_object_get_data(G_OBJECT(indicator), kIndicatorState));
  GtkStatusIcon* icon = gtk_status_icon_new_from_file(app_indicator_get_icon(indicator));
  if (state == nullptr) return icon;
  gtk_status_icon_set_tooltip_text(icon, state->tooltip.c_str());
  g_signal_connect(icon, "activate", G_CALLBACK(+[](GtkStatusIcon*, gpointer data) {
                     const auto& state = *static_cast<GtkShell::State*>(data);
                     if (state.hooks.tray_icon) state.hooks.tray_icon(TrayIconEvent::LeftButtonReleased);
                   }),
                   state);
  g_signal_connect(icon, "popup-menu", G_CALLBACK(+[](GtkStatusIcon*, guint, guint, gpointer data) {
                     GtkMenu* menu = app_indicator_get_menu(APP_INDICATOR(data));
                     if (menu != nullptr) gtk_menu_popup_at_pointer(menu, nullptr);
                   }),
                   indicator);
  state->status_icon = icon;
  return icon;
}

void remove_fallback_icon(AppIndicator* indicator, GtkStatusIcon* icon) {
  if (auto* state = static_cast<GtkShell::State*>(g_object_get_data(G_OBJECT(indicator), kIndicatorState))) {
    state->status_icon = nullptr;
  }
  gtk_status_icon_set_visible(icon, FALSE);
  g_object_unref(icon);
}

G_GNUC_END_IGNORE_DEPRECATIONS

G_DEFINE_TYPE(ShellIndicator, shell_indicator, APP_INDICATOR_TYPE)

void shell_indicator_class_init(ShellIndicatorClass* klass) {
  AppIndicatorClass* indicator_class = APP_INDICATOR_CLASS(klass);
  indicator_class->fallback = fallback_icon;
  indicator_class->unfallback = remove_fallback_icon;
}

void shell_indicator_init(ShellIndicator*) {}

// The indicator answers only the StatusNotifier host's middle click (SecondaryActivate); a
// left click arrives as Activate, which it does not know, so hosts fell back to the menu.
// This filter of the session bus answers Activate on the indicator's object itself and
// reports the left click. Runs on the bus's worker thread.
GDBusMessage* answer_activate(GDBusConnection* bus, GDBusMessage* message, gboolean incoming, gpointer data) {
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
  const char* path = g_dbus_message_get_path(message);
  if (g_strcmp0(g_dbus_message_get_interface(message), "org.kde.StatusNotifierItem") != 0 ||
      g_strcmp0(g_dbus_message_get_member(message), "Activate") != 0 || path == nullptr ||
      !g_str_has_prefix(path, "/org/ayatana/NotificationItem/")) {
    return message;
  }
  GDBusMessage* reply = g_dbus_message_new_method_reply(message);
  (void)g_dbus_connection_send_message(bus, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
  g_object_unref(reply);
  g_object_unref(message);
  auto* state = static_cast<GtkShell::State*>(data);
  post_to_main_loop([state] {
    if (state->hooks.tray_icon) state->hooks.tray_icon(TrayIconEvent::LeftButtonReleased);
  });
  return nullptr;
}

}  // namespace

Status GtkShell::create_tray() {
  State& state = *state_;
  // The indicator takes its picture from a file: the window icon, written as a PNG.
  const std::filesystem::path folder = std::filesystem::path(g_get_user_runtime_dir()) / kAppIdentifier;
  if (auto made = platform::make_directories(folder); !made) {
    return fail("Failed to create the tray icon's folder " + folder.string() + ": " +
                platform::error_text(made.error()));
  }
  const std::filesystem::path icon_file = folder / kTrayIconFile;
  GdkPixbuf* icon = icon_pixbuf(state.context.default_window_icon);
  GError* error = nullptr;
  const gboolean saved = gdk_pixbuf_save(icon, icon_file.c_str(), "png", &error, nullptr);
  g_object_unref(icon);
  if (!saved) {
    std::string text = "Failed to write the tray icon " + icon_file.string() + ": " + error->message;
    g_error_free(error);
    return fail(text);
  }

  const std::string tray_id(kTrayId);
  state.indicator = APP_INDICATOR(g_object_new(shell_indicator_get_type(), "id", tray_id.c_str(), "category",
                                               "ApplicationStatus", "icon-name", icon_file.c_str(), nullptr));
  if (state.indicator == nullptr) return fail("Failed to create the tray icon");
  g_object_set_data(G_OBJECT(state.indicator), kIndicatorState, &state);
  state.tooltip = std::string(kTrayTooltip);
  app_indicator_set_title(state.indicator, state.tooltip.c_str());

  GtkWidget* menu = gtk_menu_new();
  for (const TrayMenuItem& entry : kTrayMenu) {
    const std::string text(entry.text);
    GtkWidget* item = gtk_menu_item_new_with_label(text.c_str());
    g_object_set_data_full(G_OBJECT(item), "item-id", g_strndup(entry.id.data(), entry.id.size()), g_free);
    g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* item, gpointer data) {
                       const State& state = *static_cast<State*>(data);
                       const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "item-id"));
                       if (state.hooks.tray_menu) state.hooks.tray_menu(id);
                     }),
                     &state);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    // A middle click on the indicator opens the window, as "Show" does.
    if (entry.id == "show") app_indicator_set_secondary_activate_target(state.indicator, item);
  }
  gtk_widget_show_all(menu);
  app_indicator_set_menu(state.indicator, GTK_MENU(menu));
  state.tray_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (state.tray_bus != nullptr) {
    state.activate_filter = g_dbus_connection_add_filter(state.tray_bus, answer_activate, &state, nullptr);
  }
  app_indicator_set_status(state.indicator, APP_INDICATOR_STATUS_ACTIVE);
  return {};
}

void GtkShell::request_exit(int status) {
  State* state = state_.get();
  state->on_main([state, status] {
    state->exit_status = status;
    if (state->app != nullptr) g_application_quit(G_APPLICATION(state->app));
  });
}

}  // namespace quarvelline
