// The desktop's own applications: showing a folder in the file manager the desktop's
// settings name for folders (the choice xdg-open makes). Any thread may call it.
#pragma once

#include <filesystem>
#include <string_view>

#include "util/result.h"

namespace quarvelline::platform {

inline constexpr std::string_view kNoFolderOpener = "no application is set up to open folders";

// Starts the folder application on `folder` and does not wait for it; the started program
// inherits none of our open files and GLib reaps it from the main loop. Fails with
// kNoFolderOpener when no application is set up for folders, else with the launcher's text.
[[nodiscard]] Status open_folder(const std::filesystem::path& folder);

}  // namespace quarvelline::platform
