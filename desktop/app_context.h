// The application context: the built-in, read-only description handed to the desktop
// shell at start-up: identity, the one window, where the page comes from, the updater's
// settings, the package information, the default window icon, the front end's asset
// table and the page's grants. Every value is a constant of the program; nothing is read
// from disk or from the user's configuration. Built once, then only read (any thread).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/assets.h"
#include "desktop/capabilities.h"

namespace quarvelline {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

// "MAJOR.MINOR.PATCH" with decimal numbers without leading zeros; nothing else.
constexpr std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  std::uint64_t parts[3] = {};
  std::size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    const std::size_t start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (parts[i] > (UINT64_MAX - 9) / 10) return std::nullopt;
      parts[i] = parts[i] * 10 + static_cast<std::uint64_t>(text[pos++] - '0');
    }
    if (pos == start || (text[start] == '0' && pos - start > 1)) return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  return SemanticVersion{parts[0], parts[1], parts[2]};
}

// How the shell creates a window. Settings the shell leaves to the system or the web view
// (position, maximum size, user agent, proxy, data folder, colour theme, developer tools
// ...) have no field: none of them is set.
struct WindowSettings {
  std::string label;
  std::string url;  // a page of the asset table
  std::string title;
  double width = 0;  // logical pixels of the content area
  double height = 0;
  double min_width = 0;  // the smallest content area; 0: none
  double min_height = 0;
  bool create = true;  // created by the shell at start-up
  bool center = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool focus = true;  // takes the focus when shown
  bool focusable = true;
  bool transparent = false;
  bool visible = true;
  bool decorations = true;  // system title bar and border
  bool shadow = true;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  bool drag_drop_enabled = false;  // the shell's own handling of dropped files
  bool incognito = false;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  bool use_https_scheme = false;
  bool javascript_enabled = true;
  bool allow_link_preview = true;
};

struct FrontendSettings {
  std::string dist_dir;  // the page's build output, packed into the asset table at build time
  std::string dev_url;   // where a development build loads the page from
};

// The self-updater's settings, the only plugin that has any.
struct UpdaterSettings {
  std::vector<std::string> endpoints;  // the update manifest's https address
  std::string pubkey;                  // base64 of the minisign public-key file
};

// No content security policy is declared and no tray icon: the page is served as stored,
// and the tray icon is made in code at set-up.
struct BuiltinConfig {
  std::string product_name;
  std::string version;
  std::string identifier;  // names the per-user application data folder
  std::vector<WindowSettings> windows;
  FrontendSettings frontend;
  std::vector<std::string> bundle_icons;  // packaging inputs; the program never reads them
  UpdaterSettings updater;
};

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// An RGBA image, 8 bits a channel, rows top to bottom.
struct Icon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint8_t> rgba;
};

struct AppContext {
  BuiltinConfig config;
  AssetTable assets;
  Icon default_window_icon;  // also the tray icon's picture
  PackageInfo package_info;
  Capabilities capabilities;
};

// The whole context around `assets` (normally frontend_assets()). Cannot fail.
AppContext build_app_context(AssetTable assets);

// The body of the start-up's context thread: build_app_context(), nothing more.
AppContext context_thread_body(AssetTable assets);

}  // namespace quarvelline
