/*
 * Forwards the request to the platform layer and returns its status unchanged.
 */
#include "app/commands/launcher.h"

#include "platform/folder_opener.h"

namespace quarvelline {

Status DesktopLauncher::open_folder(const std::filesystem::path& folder) { return platform::open_folder(folder); }

}  // namespace quarvelline
