#include "desktop/app_context.h"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "desktop/tools/asset_pack.h"

namespace quarvelline {
namespace {

std::string base64_decode(std::string_view text) {
  const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    const std::size_t value = alphabet.find(c);
    if (value == std::string_view::npos) return "<not base64>";
    buffer = (buffer << 6) | static_cast<unsigned>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xff));
    }
  }
  return out;
}

AssetTable one_page_table() {
  auto table = make_asset_table({PackedAsset{"/index.html", *brotli_compress("page"), 4}});
  EXPECT_TRUE(table);
  return *table;
}

TEST(AppContext, DeclaresTheApplicationAndItsHiddenMainWindow) {
  const AppContext context = build_app_context(one_page_table());
  EXPECT_EQ(context.config.product_name, "Quarvelline");
  EXPECT_EQ(context.config.version, "0.8.2");
  EXPECT_EQ(context.config.identifier, "com.quarvelline.app");
  EXPECT_EQ(context.package_info.version, (SemanticVersion{0, 8, 2}));
  EXPECT_EQ(context.package_info.description, "Automatic photo import and organization for photographers");
  EXPECT_EQ(context.package_info.package_name, "quarvelline");

  ASSERT_EQ(context.config.windows.size(), 1u);
  const WindowSettings& main = context.config.windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.url, "index.html");
  EXPECT_EQ(main.title, "Quarvelline");
  EXPECT_EQ(main.width, 1000);
  EXPECT_EQ(main.height, 720);
  EXPECT_EQ(main.min_width, 760);
  EXPECT_EQ(main.min_height, 520);
  EXPECT_FALSE(main.visible);
  EXPECT_FALSE(main.center);
  EXPECT_TRUE(main.resizable && main.maximizable && main.minimizable && main.closable && main.decorations);
  EXPECT_FALSE(main.drag_drop_enabled);
  EXPECT_FALSE(main.zoom_hotkeys_enabled);
  EXPECT_TRUE(main.javascript_enabled);

  // The window's pages pass the grants: the asset table answers the window's page.
  EXPECT_TRUE(context.capabilities.check("plugin:app|version", CallSite{main.label, PageOrigin::Local}));
  EXPECT_EQ(serve_asset(context.assets, main.url)->body, "page");
}

TEST(AppContext, DefaultIconIsAnOpaqueDarkSlateSquare) {
  const Icon icon = build_app_context(one_page_table()).default_window_icon;
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  ASSERT_EQ(icon.rgba.size(), 4096u);
  for (std::size_t i = 0; i < icon.rgba.size(); i += 4) {
    ASSERT_EQ(icon.rgba[i], 45);
    ASSERT_EQ(icon.rgba[i + 1], 55);
    ASSERT_EQ(icon.rgba[i + 2], 72);
    ASSERT_EQ(icon.rgba[i + 3], 255);
  }
}

TEST(AppContext, UpdaterAsksOneHttpsManifestAndKnowsAMinisignPublicKey) {
  const UpdaterSettings updater = context_thread_body(one_page_table()).config.updater;
  ASSERT_EQ(updater.endpoints.size(), 1u);
  EXPECT_TRUE(updater.endpoints[0].starts_with("https://")) << updater.endpoints[0];
  EXPECT_TRUE(updater.endpoints[0].ends_with("/latest.json")) << updater.endpoints[0];

  ASSERT_EQ(updater.pubkey.size(), 152u);
  // The key file: an untrusted comment line, then base64 of "Ed", the 8-byte key id and
  // the 32-byte Ed25519 key.
  const std::string file = base64_decode(updater.pubkey);
  ASSERT_TRUE(file.starts_with("untrusted comment: ")) << file;
  const std::size_t line_end = file.find('\n');
  ASSERT_NE(line_end, std::string::npos);
  std::string key_line = file.substr(line_end + 1);
  while (!key_line.empty() && (key_line.back() == '\n' || key_line.back() == '\r')) key_line.pop_back();
  const std::string key = base64_decode(key_line);
  ASSERT_EQ(key.size(), 42u);
  EXPECT_EQ(key.substr(0, 2), "Ed");
}

TEST(SemanticVersion, ParsesOnlyThreeDecimalNumbers) {
  EXPECT_EQ(parse_semantic_version("0.8.2"), (SemanticVersion{0, 8, 2}));
  EXPECT_EQ(parse_semantic_version("10.0.123"), (SemanticVersion{10, 0, 123}));
  for (const char* bad :
       {"", "0.8", "0.8.2.1", "0.8.", ".8.2", "01.8.2", "0.8.2-beta", "a.b.c", " 0.8.2", "99999999999999999999.0.0"}) {
    EXPECT_FALSE(parse_semantic_version(bad)) << bad;
  }
}

}  // namespace
}  // namespace quarvelline
