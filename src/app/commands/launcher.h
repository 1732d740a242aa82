// Launcher shows a folder in the desktop's file manager. DesktopLauncher starts the
// application that the desktop's settings name for folders (the choice xdg-open makes) and
// does not wait for it; with no such application it fails at once, so the page can say so.
// Tests replace it with a recording fake.
#pragma once

#include <filesystem>
#include <string>

#include "util/result.h"

namespace quarvelline {

class Launcher {
 public:
  virtual ~Launcher() = default;
  // Fails with a text for the user when the folder cannot be shown.
  [[nodiscard]] virtual Status open_folder(const std::filesystem::path& folder) = 0;
};

class DesktopLauncher final : public Launcher {
 public:
  // The started program inherits none of our open files; GLib reaps it from the main loop.
  [[nodiscard]] Status open_folder(const std::filesystem::path& folder) override;
};

}  // namespace quarvelline
