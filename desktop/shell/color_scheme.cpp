/*
 * Sets GTK's dark-theme preference from the desktop and updates it on later changes. An
 * asynchronous read of the settings portal picks the source: after a reply its change signal is
 * subscribed to, while a missing session bus or a failed read leads to GNOME's setting instead, so
 * the two are not followed together. The reply and the changes arrive through the GLib main loop,
 * after the entry function has returned.
 */
#include "desktop/shell/color_scheme.h"

#include <cstdlib>
#include <optional>

#include <gio/gio.h>
#include <gtk/gtk.h>

namespace quarvelline {
namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettingsInterface = "org.freedesktop.portal.Settings";
constexpr const char* kAppearance = "org.freedesktop.appearance";
constexpr const char* kColorScheme = "color-scheme";
constexpr const char* kGnomeInterface = "org.gnome.desktop.interface";
// The portal's colour scheme: 0 no preference, 1 prefer dark, 2 prefer light. GNOME's enum
// uses the same numbers ('default', 'prefer-dark', 'prefer-light').
constexpr guint32 kPreferDark = 1;
constexpr int kPortalMilliseconds = 2000;

void apply(bool dark) {
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
}

// The number inside a setting's value; the older Read wraps it in one more variant.
std::optional<guint32> scheme_number(GVariant* value) {
  // Takes its own reference so that each pass can release the layer it leaves while the caller
  // keeps value. A number wrapped twice is unwrapped twice; a type other than uint32 gives
  // nothing, and the callers then leave the theme as it is.
  GVariant* inner = g_variant_ref(value);
  while (g_variant_is_of_type(inner, G_VARIANT_TYPE_VARIANT)) {
    GVariant* next = g_variant_get_variant(inner);
    g_variant_unref(inner);
    inner = next;
  }
  std::optional<guint32> number;
  if (g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) number = g_variant_get_uint32(inner);
  g_variant_unref(inner);
  return number;
}

void follow_gnome_setting() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (source == nullptr) return;
  // GLib ends the process when a schema or key that is not installed is used, so both are checked
  // before the settings object is made.
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, kGnomeInterface, TRUE);
  if (schema == nullptr) return;
  const bool has_key = g_settings_schema_has_key(schema, kColorScheme);
  g_settings_schema_unref(schema);
  if (!has_key) return;
  GSettings* settings = g_settings_new(kGnomeInterface);  // kept for the life of the process
  // One function serves the present value and later changes; the plus sign turns the lambda into
  // the plain function pointer that G_CALLBACK can cast.
  auto update = +[](GSettings* changed, const char*, gpointer) {
    apply(g_settings_get_enum(changed, kColorScheme) == static_cast<gint>(kPreferDark));
  };
  update(settings, kColorScheme, nullptr);
  g_signal_connect(settings, "changed::color-scheme", G_CALLBACK(update), nullptr);
}

void on_setting_changed(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
                        gpointer) {
  const char* name_space = nullptr;
  const char* key = nullptr;
  GVariant* value = nullptr;
  // "&s" borrows the text from parameters, while "v" hands over a new reference, released at the
  // end whether or not the setting matched.
  g_variant_get(parameters, "(&s&sv)", &name_space, &key, &value);
  // The subscription filters by namespace only, so changes to other keys in it arrive here too.
  if (g_strcmp0(name_space, kAppearance) == 0 && g_strcmp0(key, kColorScheme) == 0) {
    if (const auto number = scheme_number(value)) apply(*number == kPreferDark);
  }
  g_variant_unref(value);
}

void on_portal_read(GObject* source, GAsyncResult* result, gpointer) {
  auto* bus = G_DBUS_CONNECTION(source);
  // A null reply covers an absent portal, an error and the two-second timeout alike.
  GVariant* reply = g_dbus_connection_call_finish(bus, result, nullptr);
  if (reply == nullptr) {
    follow_gnome_setting();
    return;
  }
  GVariant* value = g_variant_get_child_value(reply, 0);
  if (const auto number = scheme_number(value)) apply(*number == kPreferDark);
  g_variant_unref(value);
  g_variant_unref(reply);
  g_dbus_connection_signal_subscribe(bus, kPortalName, kSettingsInterface, "SettingChanged", kPortalPath, kAppearance,
                                     G_DBUS_SIGNAL_FLAGS_NONE, on_setting_changed, nullptr, nullptr);
}

}  // namespace

void follow_desktop_color_scheme() {
  // An empty GTK_THEME counts as unset.
  if (const char* theme = std::getenv("GTK_THEME"); theme != nullptr && *theme != '\0') return;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);  // the shared connection
  if (bus == nullptr) {
    follow_gnome_setting();
    return;
  }
  // "Read" is the portal's oldest form and answers wherever a portal runs.
  g_dbus_connection_call(bus, kPortalName, kPortalPath, kSettingsInterface, "Read",
                         g_variant_new("(ss)", kAppearance, kColorScheme), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NONE, kPortalMilliseconds, nullptr, on_portal_read, nullptr);
}

}  // namespace quarvelline
