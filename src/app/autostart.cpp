#include "app/autostart.h"

#include <cstdlib>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "activity/activity_log.h"
#include "config/config.h"
#include "platform/file.h"

namespace quarvelline {

namespace {

// Characters that make the desktop-entry rules require a quoted Exec argument.
constexpr std::string_view kReservedExecChars = " \t\"'\\><~|&;$*?#()`";

// One Exec argument, quoted when needed; then the string-value escaping, which doubles
// every backslash the quoting produced; '%' starts a field code, so it is doubled.
std::string exec_argument(std::string_view text) {
  std::string quoted;
  const bool needs_quotes = text.find_first_of(kReservedExecChars) != std::string_view::npos;
  if (needs_quotes) quoted += '"';
  for (const char c : text) {
    if (needs_quotes && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted += '\\';
    quoted += c;
  }
  if (needs_quotes) quoted += '"';

  std::string value;
  for (const char c : quoted) {
    if (c == '\\') value += '\\';
    if (c == '%') value += '%';
    value += c;
  }
  return value;
}

std::string error_text(const std::error_code& error) { return platform::error_text(error); }

}  // namespace

XdgAutostart::XdgAutostart(std::filesystem::path entry_file, std::filesystem::path executable)
    : entry_file_(std::move(entry_file)), executable_(std::move(executable)) {}

Result<XdgAutostart> XdgAutostart::for_current_user() {
  std::filesystem::path config_home;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/') {
    config_home = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
    config_home = std::filesystem::path(home) / ".config";
  } else {
    return fail("Failed to resolve the autostart folder: neither XDG_CONFIG_HOME nor HOME is set");
  }
  std::error_code error;
  std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return fail(fmt::format("Failed to resolve the executable path: {}", error_text(error)));
  return XdgAutostart(config_home / "autostart" / kAutostartFileName, std::move(executable));
}

Result<bool> XdgAutostart::is_enabled() {
  std::error_code error;
  const bool exists = std::filesystem::exists(entry_file_, error);
  if (error) return fail(error_text(error));
  return exists;
}

Status XdgAutostart::enable() {
  auto text = autostart_entry_text(executable_);
  if (!text) return fail(text.error());
  std::error_code error;
  std::filesystem::create_directories(entry_file_.parent_path(), error);
  if (error) return fail(error_text(error));
  return write_file_atomically(entry_file_, *text, "autostart entry");
}

Status XdgAutostart::disable() {
  std::error_code error;
  std::filesystem::remove(entry_file_, error);
  if (error) return fail(error_text(error));
  return {};
}

Result<std::string> autostart_entry_text(const std::filesystem::path& executable) {
  const std::string& path = executable.native();
  if (path.find_first_of("\r\n") != std::string::npos) {
    return fail("the executable path contains a line break");
  }
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Quarvelline\n"
      "Exec={}\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      exec_argument(path));
}

void sync_autostart(Autostart& autostart, bool start_on_boot, ActivityLog& activity) {
  const Result<bool> enabled = autostart.is_enabled();
  if (!enabled) {
    activity.log(ActivityLevel::Warn, ActivityCategory::General,
                 fmt::format("Could not read autostart state: {}", enabled.error()));
    return;
  }
  if (*enabled == start_on_boot) return;

  const Status changed = start_on_boot ? autostart.enable() : autostart.disable();
  if (!changed) {
    activity.log(ActivityLevel::Error, ActivityCategory::General,
                 fmt::format("Failed to {} autostart: {}", start_on_boot ? "enable" : "disable", changed.error()));
    return;
  }
  activity.log(ActivityLevel::Info, ActivityCategory::ConfigChanged,
               start_on_boot ? "Autostart enabled: Quarvelline will launch on login" : "Autostart disabled");
}

}  // namespace quarvelline
