/*
 * Decides whether a page may run a command. The grant table is built from a fixed list of areas
 * and operations and keyed by the full command name; check() looks a command up there and compares
 * the caller's origin and window label with the grants found. page_origin() sorts a page address
 * into local or remote, the distinction a CallSite carries into that check. A plugin command
 * without a matching grant is refused, while other commands depend on the origin alone.
 */
#include "desktop/capabilities.h"

#include <array>
#include <utility>

#include <fmt/format.h>

namespace quarvelline {
namespace {

struct Area {
  std::string_view name;
  std::vector<std::string_view> operations;
};

// The shell's default set of each area, the window's close, hide, show and focus, and the
// default sets of the launch-at-login, dialog, notification and updater plugins. Of
// process control only a restart is granted (never exit), so that an installed update
// can restart the application.
const std::vector<Area>& granted_areas() {
  static const std::vector<Area> areas = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "version", "shell_version"}},
      {"autostart", {"disable", "enable", "is_enabled"}},
      {"dialog", {"message", "open", "save"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"}},
      {"notification",
       {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active", "get_pending",
        "is_permission_granted", "list_channels", "notify", "permission_state", "register_action_types",
        "register_listener", "remove_active", "request_permission", "show"}},
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"process", {"restart"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
        "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"updater", {"check", "download", "download_and_install", "install"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"available_monitors",
        "close",
        "current_monitor",
        "cursor_position",
        "get_all_windows",
        "hide",
        "inner_position",
        "inner_size",
        "internal_toggle_maximize",
        "is_always_on_top",
        "is_closable",
        "is_decorated",
        "is_enabled",
        "is_focused",
        "is_fullscreen",
        "is_maximizable",
        "is_maximized",
        "is_minimizable",
        "is_minimized",
        "is_resizable",
        "is_visible",
        "monitor_from_point",
        "outer_position",
        "outer_size",
        "primary_monitor",
        "scale_factor",
        "set_focus",
        "show",
        "theme",
        "title"}},
  };
  return areas;
}

constexpr std::string_view kPluginPrefix = "plugin:";

// Folds only A to Z, so the result does not depend on the locale and other bytes must be equal
// exactly.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

Capabilities Capabilities::application() {
  // The pattern has no "*", so a window labelled "main2" gets nothing from these grants.
  const Grant main_window{{"main"}, PageOrigin::Local};
  std::unordered_map<std::string, std::vector<Grant>> grants;
  for (const Area& area : granted_areas()) {
    for (std::string_view operation : area.operations) {
      // The key must have the exact form check() looks up, for example "plugin:process|restart";
      // with any other spelling the command would be refused.
      grants[fmt::format("plugin:{}|{}", area.name, operation)].push_back(main_window);
    }
  }
  return Capabilities(std::move(grants));
}

Capabilities::Capabilities(std::unordered_map<std::string, std::vector<Grant>> grants) : grants_(std::move(grants)) {}

Status Capabilities::check(std::string_view command, const CallSite& site) const {
  auto refuse = [&] { return fail(fmt::format("Command {} not allowed by ACL", command)); };
  // A page from elsewhere (after a navigation the shell failed to stop, or in a frame)
  // must not reach the application's own commands either.
  if (site.origin != PageOrigin::Local) return refuse();
  // Must come before the lookup: the application's own names have no entry in the table built by
  // application() and would be refused there.
  if (!command.starts_with(kPluginPrefix)) return {};

  auto found = grants_.find(std::string(command));
  if (found == grants_.end()) return refuse();
  for (const Grant& grant : found->second) {
    // One matching grant is enough. The site is Local by now, so grants for Remote pages are
    // passed over.
    if (grant.origin != site.origin) continue;
    for (const std::string& pattern : grant.window_patterns) {
      if (matches_name_pattern(pattern, site.window_label)) return {};
    }
  }
  return refuse();
}

bool matches_name_pattern(std::string_view pattern, std::string_view name) {
  // Greedy matching with one back-track point: the last "*" seen.
  std::size_t p = 0, n = 0;
  // star is the last "*" met in the pattern, star_n the place in the name where the text after it
  // is being tried. For "a*c" against "abcc" the star first takes nothing, then "b", then "bc",
  // after which the final "c" ends both.
  std::size_t star = std::string_view::npos, star_n = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_n = n;
    } else if (p < pattern.size() && pattern[p] == name[n]) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos) {
      // Lets the star take one more character and retries the pattern after it. Earlier stars need
      // not be reopened, since the last one can absorb whatever they would have taken.
      p = star + 1;
      n = ++star_n;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Literal characters left over mean the name ended too early: "main*" matches "main", "main-x"
  // does not.
  return p == pattern.size();
}

PageOrigin page_origin(std::string_view page_uri, std::string_view dev_url) {
  const std::size_t colon = page_uri.find(':');
  if (colon != std::string_view::npos && equals_ignoring_ascii_case(page_uri.substr(0, colon), kAppScheme)) {
    return PageOrigin::Local;
  }
  while (dev_url.ends_with('/')) dev_url.remove_suffix(1);
  // The empty case has to be refused separately, because every address starts with an empty text;
  // a dev_url of slashes alone ends up here as well.
  if (dev_url.empty() || !page_uri.starts_with(dev_url)) return PageOrigin::Remote;
  // The development server's origin must end where dev_url ends: "http://localhost:5173"
  // admits ".../index.html" but not "http://localhost:51730" or "...:5173.example.com".
  const std::string_view rest = page_uri.substr(dev_url.size());
  if (rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#') return PageOrigin::Local;
  return PageOrigin::Remote;
}

}  // namespace quarvelline
