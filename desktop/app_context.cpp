#include "desktop/app_context.h"

#include <array>
#include <utility>

#include "desktop/build_settings.h"

namespace quarvelline {
namespace {

constexpr std::string_view kVersion = "0.8.2";
static_assert(parse_semantic_version(kVersion).has_value());

constexpr std::uint32_t kIconSide = 32;

// A 32 by 32 opaque square of dark slate, #2D3748.
constexpr std::array<std::uint8_t, kIconSide * kIconSide * 4> make_default_icon() {
  std::array<std::uint8_t, kIconSide * kIconSide * 4> pixels{};
  for (std::size_t i = 0; i < pixels.size(); i += 4) {
    pixels[i] = 45;
    pixels[i + 1] = 55;
    pixels[i + 2] = 72;
    pixels[i + 3] = 255;
  }
  return pixels;
}
constexpr auto kDefaultIcon = make_default_icon();

WindowSettings main_window() {
  WindowSettings window;
  window.label = "main";
  window.url = "index.html";
  window.title = "Quarvelline";
  window.width = 1000;
  window.height = 720;
  // Smaller, the Settings header (with Save) and History's lines no longer fit beside the
  // sidebar.
  window.min_width = 760;
  window.min_height = 520;
  // Created hidden: set-up shows it while the first-run tour is not completed, the tray
  // afterwards.
  window.visible = false;
  return window;
}

}  // namespace

AppContext build_app_context(AssetTable assets) {
  BuiltinConfig config;
  config.product_name = "Quarvelline";
  config.version = std::string(kVersion);
  config.identifier = "com.quarvelline.app";
  config.windows = {main_window()};
  config.frontend = FrontendSettings{"../dist", "http://localhost:5173"};
  config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                         "icons/icon.ico"};
  config.updater =
      UpdaterSettings{{std::string(build_settings::kUpdateEndpoint)}, std::string(build_settings::kUpdaterPubkey)};

  PackageInfo package{config.product_name, *parse_semantic_version(kVersion), "",
                      "Automatic photo import and organization for photographers", "quarvelline"};

  return AppContext{std::move(config), std::move(assets), Icon{kIconSide, kIconSide, kDefaultIcon}, std::move(package),
                    Capabilities::application()};
}

AppContext context_thread_body(AssetTable assets) { return build_app_context(std::move(assets)); }

}  // namespace quarvelline
