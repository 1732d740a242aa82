#include "desktop/shell/shell_state.h"

#include <filesystem>
#include <string>

#include "desktop/shell/system_tray.h"
#include "platform/file.h"

namespace quarvelline {
namespace {

constexpr const char* kTrayIconFile = "tray-icon.png";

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

bool GtkShell::tray_host_available() { return status_notifier_host_registered() || system_tray_present(); }

void GtkShell::State::set_tray_tooltip(const std::string& text) {
  tooltip = text;
  if (indicator != nullptr) app_indicator_set_title(indicator, text.c_str());
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (status_icon != nullptr) gtk_status_icon_set_tooltip_text(status_icon, text.c_str());
  G_GNUC_END_IGNORE_DEPRECATIONS
}

}  // namespace quarvelline
