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

// What the registration starts at login.
enum class AutostartState {
  Off,      // nothing: no entry, or one that the desktop's startup settings switched off
  Enabled,  // this program
  Foreign,  // another program, such as this one at a path it no longer has
};

// The launch-at-login service; errors are texts for the activity log.
class Autostart {
 public:
  virtual ~Autostart() = default;
  [[nodiscard]] virtual Result<AutostartState> state() = 0;
  // Registers this program, replacing whatever was registered.
  [[nodiscard]] virtual Status enable() = 0;
  // Removes the registration.
  [[nodiscard]] virtual Status disable() = 0;
};

inline constexpr std::string_view kAutostartFileName = "com.quarvelline.app.desktop";

// The entry is read the way the desktop reads it: "Hidden=true" or
// "X-GNOME-Autostart-enabled=false" switch it off, and its Exec line's program (looked up
// on PATH when it has no '/') must be this executable. Enabling writes the entry (replacing
// an older one) with `Exec` set to the executable and no arguments; disabling deletes it.
class XdgAutostart final : public Autostart {
 public:
  XdgAutostart(std::filesystem::path entry_file, std::filesystem::path executable);

  // The entry in $XDG_CONFIG_HOME/autostart (default ~/.config/autostart) for this program:
  // `installed_program` when that is the running executable (also after a package upgrade
  // replaced the file), else the running executable. Fails when neither the folder nor the
  // executable can be resolved.
  [[nodiscard]] static Result<XdgAutostart> for_current_user(const std::filesystem::path& installed_program = {});

  [[nodiscard]] Result<AutostartState> state() override;
  [[nodiscard]] Status enable() override;
  [[nodiscard]] Status disable() override;

  const std::filesystem::path& entry_file() const { return entry_file_; }
  const std::filesystem::path& executable() const { return executable_; }

 private:
  const std::filesystem::path entry_file_;  // Constant after construction
  const std::filesystem::path executable_;  // Constant after construction
};

// The desktop entry's text for `executable` (absolute). Fails for a path with a line break,
// which a desktop entry cannot hold.
[[nodiscard]] Result<std::string> autostart_entry_text(const std::filesystem::path& executable);

// The program of a desktop entry's Exec value as written in the file: the first argument
// with the string escapes and the quoting undone; empty when there is none.
std::string exec_program(std::string_view exec_value);

// Makes launch at login match `start_on_boot` (Enabled when set, Off when not), writing one
// activity entry when it cannot read the state or changes it (or fails to). Never fails.
void sync_autostart(Autostart& autostart, bool start_on_boot, ActivityLog& activity);

}  // namespace quarvelline
