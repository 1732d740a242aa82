// The folder opener through GIO's application registry.
#include "platform/folder_opener.h"

#include <gio/gio.h>

#include <string>

namespace quarvelline::platform {

namespace {

// Opens a folder in the desktop's default application for directories, looked up by this content
// type, and reports a missing application or a failed launch as a failed Status.
constexpr const char* kFolderType = "inode/directory";

}  // namespace

Status open_folder(const std::filesystem::path& folder) {
  GAppInfo* opener = g_app_info_get_default_for_type(kFolderType, FALSE);
  if (opener == nullptr) return fail(std::string(kNoFolderOpener));

  GFile* file = g_file_new_for_path(folder.c_str());
  // A one-element list on the stack, so only the file needs releasing and g_list_free must not be
  // called.
  GList files{file, nullptr, nullptr};
  GError* error = nullptr;
  const bool launched = g_app_info_launch(opener, &files, nullptr, &error) != FALSE;
  std::string text = error != nullptr ? std::string(error->message) : std::string();
  if (error != nullptr) g_error_free(error);
  g_object_unref(file);
  g_object_unref(opener);
  if (!launched) return fail(std::move(text));
  return {};
}

}  // namespace quarvelline::platform
