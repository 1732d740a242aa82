#include "desktop/shell/shell_state.h"

#include <string>

#include <libnotify/notify.h>

#include <nlohmann/json.hpp>

#include "import_manager/ui_sink.h"
#include "platform/file.h"

namespace quarvelline {
namespace {

// A file name from GTK as UTF-8 text, invalid bytes replaced by U+FFFD.
std::string utf8_path(const char* filename) {
  gchar* valid = g_utf8_make_valid(filename, -1);
  std::string text(valid);
  g_free(valid);
  return text;
}

}  // namespace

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

void GtkShell::State::show_notification(const Notification& notification) {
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

}  // namespace quarvelline
