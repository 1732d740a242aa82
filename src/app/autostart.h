// Launch at login and its keeping in step with the `start_on_boot` setting. XdgAutostart
// registers the program as an XDG autostart entry, a ".desktop" file in
// $XDG_CONFIG_HOME/autostart. Members may be called from any thread, one call at a time.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.h"

namespace quarvelline {

class ActivityLog;

// The launch-at-login service; errors are texts for the activity log.
class Autostart {
 public:
  virtual ~Autostart() = default;
  [[nodiscard]] virtual Result<bool> is_enabled() = 0;
  [[nodiscard]] virtual Status enable() = 0;
  [[nodiscard]] virtual Status disable() = 0;
};

inline constexpr std::string_view kAutostartFileName = "com.quarvelline.app.desktop";

// Enabled means the entry file exists. Enabling writes it (replacing an older one) with
// `Exec` set to the executable and no arguments; disabling deletes it.
class XdgAutostart final : public Autostart {
 public:
  XdgAutostart(std::filesystem::path entry_file, std::filesystem::path executable);

  // The entry in $XDG_CONFIG_HOME/autostart (default ~/.config/autostart) for the running
  // executable; fails when neither the folder nor the executable can be resolved.
  [[nodiscard]] static Result<XdgAutostart> for_current_user();

  [[nodiscard]] Result<bool> is_enabled() override;
  [[nodiscard]] Status enable() override;
  [[nodiscard]] Status disable() override;

  const std::filesystem::path& entry_file() const { return entry_file_; }

 private:
  const std::filesystem::path entry_file_;  // Constant after construction
  const std::filesystem::path executable_;  // Constant after construction
};

// The desktop entry's text for `executable` (absolute). Fails for a path with a line break,
// which a desktop entry cannot hold.
[[nodiscard]] Result<std::string> autostart_entry_text(const std::filesystem::path& executable);

// Makes launch at login match `start_on_boot`, writing one activity entry when it reads
// the state wrongly or changes it (or fails to). Never fails.
void sync_autostart(Autostart& autostart, bool start_on_boot, ActivityLog& activity);

}  // namespace quarvelline
