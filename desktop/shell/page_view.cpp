/*
 * Builds the one window and its web view, answers the page's requests for files from the context's
 * assets, and routes the messages the page sends. create_window() has to run before load_page(),
 * which first moves the view off screen if the window is hidden. The page's painted message or a
 * timeout then brings the view back; offscreen and present_wait record how far this has come.
 * Messages arrive in on_user_message(), which answers each through a responder, while events
 * travel the other way as scripts run by drain_events().
 */
#include "desktop/shell/shell_state.h"

#include <cassert>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <libsoup/soup.h>

#include <nlohmann/json.hpp>

#include "desktop/shell/page_messages.h"
#include "desktop/shell/reply_relay.h"
#include "util/log.h"

namespace quarvelline {
namespace {

constexpr std::string_view kLogTarget = "quarvelline::shell";
constexpr std::string_view kPluginPrefix = "plugin:";
// The messages of the page bridge's extension (page_bridge_extension.cpp): the sending
// frame's address, whether it is the main frame, and the message text; the reply is the
// envelope text.
constexpr const char* kPageMessage = "quarvelline-page-message";
constexpr const char* kPageMessageType = "(sbs)";
constexpr const char* kPageReply = "quarvelline-page-reply";
// How long a window asked to show waits for the page's first frames before it shows anyway.
constexpr unsigned kFirstFramesWaitMilliseconds = 1500;

// The page is appended after a fixed host and slash, so index.html becomes the scheme followed by
// ://app/index.html. A page given with a leading slash would get two.
std::string app_uri(std::string_view page) {
  std::string uri(kAppScheme);
  uri += "://app/";
  uri += page;
  return uri;
}

// The result points into the context's own list and is not owned by the caller. The first window
// labelled main wins; without one the result is null, which create_window() asserts against.
const WindowSettings* main_window_settings(const AppContext& context) {
  for (const WindowSettings& window : context.config.windows) {
    if (window.label == "main") return &window;
  }
  return nullptr;
}

// Answers one request for a file under the application's scheme. A missing path is looked up as
// the empty path, and a failed lookup ends the request with an error, which the page sees as a
// failed load.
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
  // The size is read before the body is moved out, because the moved-from string no longer tells
  // it.
  const gsize size = served->body.size();
  // GBytes does not copy the data, so the string lives on the heap and is deleted by the free
  // function when the last reference to the bytes goes. WebKit may still be reading the stream
  // after this function has returned.
  auto* body = new std::string(std::move(served->body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), size, [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  const std::string mime(served->mime_type);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The policy goes out with each asset served here, so a page gets it without having to carry it
  // in its own markup.
  const std::string policy(kContentSecurityPolicy);
  soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // These drop only the references held here; the request, the response and the stream keep what
  // they still need.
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

// A null view tells WebKit that no window was created, so a script's window.open() gets nothing.
GtkWidget* refuse_new_window(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// Back, Forward, Stop and Reload have no place in a one-page application.
gboolean trim_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
  // The loop walks a copy because webkit_context_menu_remove() changes the menu's own list, which
  // would pull the current node from under it. The copy is shallow, so only its nodes are freed
  // afterwards.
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
  // FALSE lets WebKit show the menu that is left; TRUE would suppress it.
  return FALSE;
}

}  // namespace

// Sets up the web context first, then the view, then the window around it. The extension folder
// and the scheme have to be in place before the page loads, since the page comes through that
// scheme and its messages through that extension. The handlers get this as a bare pointer, so the
// State must outlive the view, the window and the context's use of them.
void GtkShell::State::create_window() {
  const WindowSettings* settings = main_window_settings(context);
  assert(settings != nullptr && "the context describes the window main");

  WebKitWebContext* web_context = webkit_web_context_get_default();
  webkit_web_context_set_web_extensions_directory(web_context, options.web_extension_dir.c_str());
  const std::string scheme(kAppScheme);
  webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), serve_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  // Secure makes WebKit treat the scheme like https, so the page is not held to be insecure
  // content; CORS-enabled lets cross-origin requests to the scheme be made under the CORS rules.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  if (options.automation) {
    webkit_web_context_set_automation_allowed(web_context, TRUE);
    g_signal_connect(web_context, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
                       State& state = *static_cast<State*>(data);
                       WebKitApplicationInfo* info = webkit_application_info_new();
                       webkit_application_info_set_name(info, state.context.config.product_name.c_str());
                       // A version that does not parse is left out, and the session still gets the
                       // application's name.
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
                                          // The view is read when the driver asks, not when the
                                          // handler is connected, at which point it has not been
                                          // created yet.
                                          return static_cast<State*>(data)->view;
                                        }),
                                        data);
                     }),
                     this);
  }

  // Both properties can be set only at construction, hence g_object_new() with properties instead
  // of a plain constructor followed by setters.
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
  // A committed load replaces the document, and with it whatever the old page had subscribed. This
  // also happens on the first load and on the reload after the page's process ended, so each new
  // page has to report ready for itself.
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
  // TRUE keeps the window, FALSE lets GTK go on and destroy it. With no hook set, a close request
  // therefore destroys the window.
  g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     const State& state = *static_cast<State*>(data);
                     return state.hooks.window_event && state.hooks.window_event(WindowEvent::CloseRequested);
                   }),
                   this);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  // The minimum is requested on the view, and the window cannot be made smaller than its content
  // asks for. With 400 by 0, only the width gets a minimum from here.
  if (settings->min_width > 0 || settings->min_height > 0) {
    gtk_widget_set_size_request(GTK_WIDGET(view), static_cast<int>(settings->min_width),
                                static_cast<int>(settings->min_height));
  }
  // The view is marked visible even when the window stays hidden, so it appears as soon as the
  // window around it does.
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
  // Removing the view drops the container's reference, which could be the last one; this extra
  // reference carries the view over to its new parent.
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
  // The view has already left the off-screen window, so destroying that window does not take it
  // along. The pointer is cleared as well, because present_window() and page_painted() read null
  // as the view being in place.
  G_GNUC_END_IGNORE_DEPRECATIONS
  gtk_widget_destroy(std::exchange(offscreen, nullptr));
}

// The move off screen comes before the load, so that the first frames are painted in a mapped
// view. A window that is already visible keeps its view, and offscreen stays null.
void GtkShell::State::load_page() {
  const WindowSettings* settings = main_window_settings(context);
  if (!gtk_widget_get_visible(window)) paint_off_screen();
  webkit_web_view_load_uri(view, app_uri(settings->url).c_str());
}

void GtkShell::State::drain_events() {
  // Each event becomes a script of its own, in the order take() returned them. No callback is
  // passed, so a script that fails in the page goes unnoticed here.
  for (const PageEvent& event : events->take()) {
    const std::string script = event_script(event.name, event.payload_json);
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }
}

void GtkShell::State::present_window() {
  if (window == nullptr) return;
  if (offscreen == nullptr) {
    gtk_window_present(GTK_WINDOW(window));
    return;
  }
  // A second request joins the wait already running and does not extend it: asked at 0 and again
  // at 1000 milliseconds, the window still shows at 1500 at the latest.
  if (present_wait != 0) return;
  present_wait = g_timeout_add(
      kFirstFramesWaitMilliseconds,
      [](gpointer data) -> gboolean {
        auto& state = *static_cast<State*>(data);
        // Returning G_SOURCE_REMOVE ends this source, so its id is cleared here; otherwise
        // hide_window() or page_painted() could later try to remove a source that is gone.
        state.present_wait = 0;
        state.take_view_into_window();
        gtk_window_present(GTK_WINDOW(state.window));
        return G_SOURCE_REMOVE;
      },
      this);
}

void GtkShell::State::hide_window() {
  if (window == nullptr) return;
  // Only the wait is cancelled. The view stays off screen until the page has painted, and clearing
  // the id lets a later present_window() start a new wait.
  if (present_wait != 0) g_source_remove(std::exchange(present_wait, 0));
  gtk_widget_hide(window);
}

void GtkShell::State::page_painted() {
  // Null here means that the view was never off screen, or that the timeout or an earlier report
  // already moved it. Otherwise it moves even if nobody has asked for the window, so that a later
  // request can show it without waiting.
  if (offscreen == nullptr) return;
  take_view_into_window();
  if (present_wait == 0) return;
  g_source_remove(std::exchange(present_wait, 0));
  gtk_window_present(GTK_WINDOW(window));
}

bool GtkShell::State::window_on_screen() const {
  if (window == nullptr || !gtk_widget_get_mapped(window)) return false;
  GdkWindow* gdk_window = gtk_widget_get_window(window);
  // A minimised window can still count as mapped, so the window state is checked too.
  return gdk_window != nullptr && (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_ICONIFIED) == 0;
}

gboolean GtkShell::State::on_user_message(WebKitUserMessage* message) {
  if (g_strcmp0(webkit_user_message_get_name(message), kPageMessage) != 0) return FALSE;
  // The answer may come long after this handler has returned, so the message is kept alive until
  // the reply is sent. Each call of the responder releases that reference, so every path must
  // answer exactly once.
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
  // The & forms borrow the strings from the message's parameters, so they are valid only while the
  // message lives and must be used before answering. This format has to stay in step with
  // kPageMessageType.
  g_variant_get(parameters, "(&sb&s)", &frame_uri, &main_frame, &text);
  PageMessage page_message = parse_page_message(text);
  if (const auto* bad = std::get_if<BadMessage>(&page_message)) {
    respond(Reply::rejection(bad->error));
    return TRUE;
  }

  // Judged by the frame that sent the message, as it was when it sent it.
  const CallSite site{"main", page_origin(frame_uri)};
  if (std::holds_alternative<ReadyMessage>(page_message)) {
    // Origin alone is not enough: a frame embedded in the page can have the same origin, yet it
    // does not speak for the page itself.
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
  // The check stands before the routing, so plugin commands and the application's own commands
  // both pass through it.
  if (Status allowed = context.capabilities.check(invoke.cmd, site); !allowed) {
    respond(Reply::rejection(allowed.error()));
    return TRUE;
  }
  if (invoke.cmd.starts_with(kPluginPrefix)) {
    handle_plugin(invoke.cmd, invoke.args, respond);
    return TRUE;
  }
  // The answer is noted and the command still goes on to the hook below. An importId of 7 is
  // noted; -7 or "7" is not, but the command is passed on all the same. This has to come before
  // args is moved away.
  if (invoke.cmd == "confirm_delete") {
    if (const auto id = invoke.args.find("importId"); id != invoke.args.end() && id->is_number_unsigned()) {
      events->confirmation_answered(id->get<std::uint64_t>());
    }
  }
  hooks.invoke(invoke.cmd, std::move(invoke.args), respond);
  return TRUE;
}

}  // namespace quarvelline
