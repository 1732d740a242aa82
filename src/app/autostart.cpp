/*
 * Turns the start_on_boot setting into a desktop-entry file and reads such a file back.
 * autostart_entry_text writes the text through exec_argument and string_value; state parses it
 * with desktop_entry_keys and exec_program, which undoes the escaping exec_argument applied, so a
 * change on one side needs the matching change on the other. The program found is then compared by
 * path or by file identity. sync_autostart reads the state first and writes or deletes the entry
 * only when it differs from the setting.
 */
#include "app/autostart.h"

#include <map>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "activity/activity_log.h"
#include "config/config.h"
#include "platform/file.h"
#include "platform/process.h"
#include "util/text.h"

namespace quarvelline {

namespace {

// Characters that make the desktop-entry rules require a quoted Exec argument.
constexpr std::string_view kReservedExecChars = " \t\"'\\><~|&;$*?#()`";

// One Exec argument, quoted when needed; then the string-value escaping, which doubles
// every backslash the quoting produced; '%' starts a field code, so it is doubled.
std::string exec_argument(std::string_view text) {
  // Worked case: /opt/a$b is first quoted to "/opt/a\$b", then written as "/opt/a\\$b". A path
  // without reserved characters stays bare, and 50% becomes 50%%.
  std::string quoted;
  const bool needs_quotes = text.find_first_of(kReservedExecChars) != std::string_view::npos;
  if (needs_quotes) quoted += '"';
  for (const char c : text) {
    if (needs_quotes && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted += '\\';
    quoted += c;
  }
  if (needs_quotes) quoted += '"';

  std::string value;
  // The second pass must run over the finished quoted text; doubling backslashes earlier would
  // leave the ones added by quoting single.
  for (const char c : quoted) {
    if (c == '\\') value += '\\';
    if (c == '%') value += '%';
    value += c;
  }
  return value;
}

// A desktop-entry string value: a backslash is doubled, a leading blank spelt \s.
std::string string_value(std::string_view text) {
  std::string value;
  for (const char c : text) {
    if (c == '\\') value += '\\';
    value += c;
  }
  // Only the first blank needs this, because a reader trims the value. It comes after the loop,
  // which would otherwise double the new backslash.
  if (value.starts_with(' ')) value.replace(0, 1, "\\s");
  return value;
}

// The keys of the [Desktop Entry] group, values with their string escapes still in place.
std::map<std::string, std::string, std::less<>> desktop_entry_keys(std::string_view text) {
  std::map<std::string, std::string, std::less<>> keys;
  bool in_group = false;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text::trim(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // Any other group header switches reading off, so an Exec key in a later group cannot be
      // taken for the entry's own.
      in_group = line == "[Desktop Entry]";
      continue;
    }
    const std::size_t eq = line.find('=');
    if (!in_group || eq == std::string_view::npos) continue;
    // emplace keeps the first value when a key is repeated. The split is at the first '=', so
    // "Exec=env A=b" yields the value "env A=b".
    keys.emplace(std::string(text::trim(line.substr(0, eq))), std::string(text::trim(line.substr(eq + 1))));
  }
  return keys;
}

bool key_is(const std::map<std::string, std::string, std::less<>>& keys, std::string_view key, std::string_view value) {
  const auto it = keys.find(key);
  // Only the file's value is lowered, so callers must pass value in lower case; a missing key
  // never matches.
  return it != keys.end() && text::to_lower(it->second) == value;
}

// A program named without a '/' is looked up on PATH, as the session does.
std::filesystem::path program_path(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const std::string search = platform::environment_variable("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  std::string_view rest = search;
  while (true) {
    const std::size_t colon = rest.find(':');
    // An empty PATH part makes the candidate just the program name, which is relative to the
    // current folder. With "/a:/b" the tries are /a/x, then /b/x.
    const std::filesystem::path candidate = std::filesystem::path(std::string(rest.substr(0, colon))) / program;
    if (platform::is_executable(candidate)) return candidate;
    if (colon == std::string_view::npos) return program;
    rest.remove_prefix(colon + 1);
  }
}

bool same_program(const std::filesystem::path& a, const std::filesystem::path& b) {
  // Equal paths match even when the file is gone. Otherwise device and inode decide, so two names
  // of one file count as the same program; a failed stat means no match.
  if (a == b) return true;
  const auto first = platform::stat(a);
  const auto second = platform::stat(b);
  return first && second && first->device == second->device && first->inode == second->inode;
}

}  // namespace

XdgAutostart::XdgAutostart(std::filesystem::path entry_file, std::filesystem::path executable)
    : entry_file_(std::move(entry_file)), executable_(std::move(executable)) {}

Result<XdgAutostart> XdgAutostart::for_current_user(const std::filesystem::path& installed_program) {
  std::filesystem::path config_home;
  if (const auto xdg = platform::environment_variable("XDG_CONFIG_HOME"); xdg && xdg->starts_with('/')) {
    config_home = *xdg;
  } else if (const auto home = platform::environment_variable("HOME"); home && home->starts_with('/')) {
    config_home = std::filesystem::path(*home) / ".config";
  } else {
    return fail("Failed to resolve the autostart folder: neither XDG_CONFIG_HOME nor HOME is set");
  }
  auto running = platform::running_program();
  if (!running) {
    return fail(fmt::format("Failed to resolve the executable path: {}", platform::error_text(running.error())));
  }
  std::filesystem::path executable = std::move(*running);
  if (!installed_program.empty() && same_program(installed_program, executable)) executable = installed_program;
  return XdgAutostart(config_home / "autostart" / kAutostartFileName, std::move(executable));
}

Result<AutostartState> XdgAutostart::state() {
  auto text = platform::read_file(entry_file_);
  if (!text) {
    // A missing file is a normal Off; other read errors are passed on, so they are not mistaken
    // for a removed entry.
    if (text.error() == std::errc::no_such_file_or_directory) return AutostartState::Off;
    return fail(platform::error_text(text.error()));
  }
  const auto keys = desktop_entry_keys(*text);
  if (key_is(keys, "Hidden", "true") || key_is(keys, "X-GNOME-Autostart-enabled", "false")) {
    return AutostartState::Off;
  }
  const auto exec = keys.find("Exec");
  // No Exec key, or an empty one, leaves program empty and ends in Foreign, which makes
  // sync_autostart rewrite or delete the entry.
  const std::string program = exec == keys.end() ? std::string() : exec_program(exec->second);
  if (!program.empty() && same_program(program_path(program), executable_)) return AutostartState::Enabled;
  return AutostartState::Foreign;
}

Status XdgAutostart::enable() {
  // The text is made first, so a path that an entry cannot hold fails before anything on disk
  // changes.
  auto text = autostart_entry_text(executable_);
  if (!text) return fail(text.error());
  if (auto made = platform::make_directories(entry_file_.parent_path()); !made) {
    return fail(platform::error_text(made.error()));
  }
  return write_file_atomically(entry_file_, *text, "autostart entry");
}

Status XdgAutostart::disable() {
  // An entry that is not there is as good as removed.
  auto removed = platform::remove_file(entry_file_);
  if (!removed && removed.error() != std::errc::no_such_file_or_directory) {
    return fail(platform::error_text(removed.error()));
  }
  return {};
}

Result<std::string> autostart_entry_text(const std::filesystem::path& executable) {
  const std::string& path = executable.native();
  // A line break would end the value early and let the rest of the path be read as a separate
  // line.
  if (path.find_first_of("\r\n") != std::string::npos) {
    return fail("the executable path contains a line break");
  }
  // TryExec lets the desktop skip the entry once the program is gone (the package removed),
  // instead of failing to start it at every login.
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Quarvelline\n"
      "TryExec={}\n"
      "Exec={}\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      string_value(path), exec_argument(path));
}

std::string exec_program(std::string_view exec_value) {
  // The string escapes of every desktop-entry value first.
  std::string value;
  // The order is the reverse of exec_argument: "/opt/a\\$b" --x becomes "/opt/a\$b" --x here, and
  // the quote loop below then yields /opt/a$b.
  for (std::size_t i = 0; i < exec_value.size(); ++i) {
    if (exec_value[i] != '\\' || i + 1 == exec_value.size()) {
      value += exec_value[i];
      continue;
    }
    const char next = exec_value[++i];
    switch (next) {
      case 's': value += ' '; break;
      case 'n': value += '\n'; break;
      case 't': value += '\t'; break;
      case 'r': value += '\r'; break;
      case '\\': value += '\\'; break;
      default:
        value += '\\';
        value += next;
        break;
    }
  }
  // Then the first argument, quoted or not; "%%" is a literal '%'.
  std::size_t pos = value.find_first_not_of(' ');
  if (pos == std::string::npos) return {};
  std::string program;
  if (value[pos] == '"') {
    for (++pos; pos < value.size() && value[pos] != '"'; ++pos) {
      if (value[pos] == '\\' && pos + 1 < value.size()) ++pos;
      program += value[pos];
    }
  } else {
    // Without a blank, find gives npos; the huge count left after subtracting pos is cut to the
    // string's length by substr.
    program = value.substr(pos, value.find(' ', pos) - pos);
  }
  std::string unescaped;
  // "a%%b" gives "a%b". A single '%' stays as it is, so a field code is not expanded.
  for (std::size_t i = 0; i < program.size(); ++i) {
    unescaped += program[i];
    if (program[i] == '%' && i + 1 < program.size() && program[i + 1] == '%') ++i;
  }
  return unescaped;
}

void sync_autostart(Autostart& autostart, bool start_on_boot, ActivityLog& activity) {
  const Result<AutostartState> state = autostart.state();
  if (!state) {
    activity.log(ActivityLevel::Warn, ActivityCategory::General,
                 fmt::format("Could not read autostart state: {}", state.error()));
    return;
  }
  // Foreign equals neither wanted state, so it is replaced when the setting is on and deleted when
  // it is off. A match returns without an activity entry, which keeps ordinary start-ups quiet.
  if (*state == (start_on_boot ? AutostartState::Enabled : AutostartState::Off)) return;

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
