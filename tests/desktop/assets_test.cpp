#include "desktop/assets.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/frontend_assets.h"
#include "desktop/tools/asset_pack.h"
#include "support/temp_dir.h"

namespace quarvelline {
namespace {

using testing::TempDir;
using testing::write_file;

PackedAsset packed(std::string key, std::string bytes) {
  auto compressed = brotli_compress(bytes);
  EXPECT_TRUE(compressed) << compressed.error();
  return PackedAsset{std::move(key), *compressed, bytes.size()};
}

const std::string kFont("wOF2\0\0\x01\xff\x80 binary", 16);

AssetTable sample_table() {
  std::vector<PackedAsset> assets = {
      packed("/index.html", "<div id=\"root\"></div>"),
      packed("/assets/index-Ab1.js", "console.log(1)"),
      packed("/assets/index-Cd2.css", "body{}"),
      packed("/assets/b612-Ef3.woff2", kFont),
      packed("/docs.html", "docs"),
      packed("/guide/index.html", "guide"),
      packed("/caf\xc3\xa9.txt", "accent"),
  };
  auto table = make_asset_table(std::move(assets));
  EXPECT_TRUE(table) << table.error();
  return *table;
}

TEST(AssetKey, JoinsComponentsUnderTheRoot) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"},
      {"/", "/"},
      {"\\", "/"},
      {"index.html", "/index.html"},
      {"/index.html", "/index.html"},
      {"assets\\index-Ab1.js", "/assets/index-Ab1.js"},
      {"\\assets\\index-Ab1.js", "/assets/index-Ab1.js"},
      {"assets//x/", "/assets/x"},
      {"./assets/./x", "/assets/x"},
      {"../a/../b", "/../a/../b"},
      {"Index.HTML", "/Index.HTML"},
  };
  for (const auto& [path, key] : cases) EXPECT_EQ(asset_key(path), key) << path;
}

TEST(ServeAsset, FindsTheFileOrFallsBackToThePage) {
  const AssetTable table = sample_table();
  struct Case {
    const char* path;
    const char* key;
  };
  const Case cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/assets/index-Ab1.js", "/assets/index-Ab1.js"},
      {"assets/index-Ab1.js", "/assets/index-Ab1.js"},
      {"/assets/index-Ab1.js/", "/assets/index-Ab1.js"},
      {"//assets/index-Ab1.js", "/assets/index-Ab1.js"},
      {"/assets\\index-Ab1.js", "/assets/index-Ab1.js"},
      {"/assets%2Findex-Ab1.js", "/assets/index-Ab1.js"},
      {"%2Fassets%2findex-Ab1.js", "/assets/index-Ab1.js"},
      {"/caf%C3%A9.txt", "/caf\xc3\xa9.txt"},
      {"/docs", "/docs.html"},
      {"/guide", "/guide/index.html"},
      {"/guide/", "/guide/index.html"},
      // Names of views, deeper paths, a key in other letter case, broken escapes and bytes
      // that are no UTF-8 all get the page.
      {"/dashboard", "/index.html"},
      {"/a/b", "/index.html"},
      {"/INDEX.HTML", "/index.html"},
      {"/assets/INDEX-AB1.JS", "/index.html"},
      {"/%FF", "/index.html"},
      {"/caf%E9.txt", "/index.html"},
      {"/%zz%", "/index.html"},
      {"/assets/../docs.html", "/index.html"},
  };
  for (const Case& c : cases) {
    auto served = serve_asset(table, c.path);
    ASSERT_TRUE(served) << c.path << ": " << served.error();
    EXPECT_EQ(served->key, c.key) << c.path;
  }
}

TEST(ServeAsset, SendsTheDecompressedBytesWithTheirContentType) {
  const AssetTable table = sample_table();
  struct Case {
    const char* path;
    std::string body;
    const char* mime_type;
  };
  const Case cases[] = {
      {"/", "<div id=\"root\"></div>", "text/html; charset=utf-8"},
      {"/assets/index-Ab1.js", "console.log(1)", "text/javascript"},
      {"/assets/index-Cd2.css", "body{}", "text/css"},
      {"/assets/b612-Ef3.woff2", kFont, "font/woff2"},
      {"/caf%C3%A9.txt", "accent", "application/octet-stream"},
  };
  for (const Case& c : cases) {
    auto served = serve_asset(table, c.path);
    ASSERT_TRUE(served) << c.path;
    EXPECT_EQ(served->body, c.body) << c.path;
    EXPECT_EQ(served->mime_type, c.mime_type) << c.path;
  }
}

TEST(ServeAsset, ReportsADamagedEntryAndATableWithoutPage) {
  const std::string good = *brotli_compress("page");
  const std::vector<AssetEntry> damaged_cases[] = {
      {AssetEntry{"/index.html", "not brotli", 4}},
      {AssetEntry{"/index.html", good, 3}},  // the stream holds more than the table says
      {AssetEntry{"/index.html", good, 5}},  // and less
      {AssetEntry{"/index.html", std::string_view(good).substr(0, good.size() - 1), 4}},
  };
  for (const auto& entries : damaged_cases) {
    const AssetTable table(entries, *find_asset_seed({"/index.html"}));
    auto served = serve_asset(table, "/");
    ASSERT_FALSE(served);
    EXPECT_EQ(served.error(), "Damaged asset /index.html");
  }

  const AssetTable no_page({AssetEntry{"/app.js", good, 4}}, *find_asset_seed({"/app.js"}));
  EXPECT_FALSE(serve_asset(no_page, "/missing"));
  EXPECT_TRUE(serve_asset(no_page, "/app.js"));
}

TEST(AssetTable, PlacesEveryKeyOnItsOwnSlot) {
  std::vector<std::string> names;
  for (int i = 0; i < 200; ++i) names.push_back("/assets/file-" + std::to_string(i) + ".js");
  std::vector<std::string_view> keys(names.begin(), names.end());
  auto seed = find_asset_seed(keys);
  ASSERT_TRUE(seed) << seed.error();
  std::vector<AssetEntry> entries;
  for (std::string_view key : keys) entries.push_back(AssetEntry{key, "", 0});
  const AssetTable table(std::move(entries), *seed);
  for (std::string_view key : keys) {
    const AssetEntry* entry = table.find(key);
    ASSERT_NE(entry, nullptr) << key;
    EXPECT_EQ(entry->key, key);
  }
  EXPECT_EQ(table.find("/assets/file-200.js"), nullptr);
  EXPECT_EQ(table.find(""), nullptr);

  auto repeated = find_asset_seed({"/a", "/b", "/a"});
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error(), "Repeated asset key /a");
}

TEST(PackFolder, PacksEveryFileUnderItsKey) {
  TempDir dir;
  write_file(dir / "index.html", "<!doctype html>");
  write_file(dir / "assets/index-Q1.js", std::string(100000, 'x'));
  write_file(dir / "assets/fonts/b612.woff2", kFont);
  write_file(dir / "empty.txt", "");

  auto assets = pack_folder(dir.path());
  ASSERT_TRUE(assets) << assets.error();
  std::vector<std::string> keys;
  for (const PackedAsset& a : *assets) keys.push_back(a.key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"/assets/fonts/b612.woff2", "/assets/index-Q1.js", "/empty.txt", "/index.html"}));
  auto table = make_asset_table(*assets);
  ASSERT_TRUE(table);
  EXPECT_EQ(serve_asset(*table, "/assets/index-Q1.js")->body, std::string(100000, 'x'));
  EXPECT_LT(table->find("/assets/index-Q1.js")->content.size(), 1000u);
  EXPECT_EQ(serve_asset(*table, "/empty.txt")->body, "");
  EXPECT_EQ(serve_asset(*table, "/assets/fonts/b612.woff2")->body, kFont);
}

TEST(PackFolder, RefusesAFolderWithoutPage) {
  TempDir dir;
  write_file(dir / "assets/index.html", "not the page");
  auto no_page = pack_folder(dir.path());
  ASSERT_FALSE(no_page);
  EXPECT_EQ(no_page.error(), dir.path().string() + " has no index.html");
  EXPECT_FALSE(pack_folder(dir / "missing"));
}

// The table built into the program holds exactly the files of the folder it was packed
// from: the page's build output when there is one, else the page saying it is missing.
TEST(FrontendAssets, HoldsTheFilesItWasPackedFrom) {
  namespace fs = std::filesystem;
  const fs::path dist = QUARVELLINE_FRONTEND_DIST;
  const fs::path source = fs::is_directory(dist) ? dist : fs::path(QUARVELLINE_FRONTEND_FALLBACK);
  const AssetTable table = frontend_assets();

  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(source)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    const std::string key = asset_key(entry.path().lexically_relative(source).generic_string());
    const AssetEntry* found = table.find(key);
    ASSERT_NE(found, nullptr) << key;
    auto bytes = decompress_asset(*found);
    ASSERT_TRUE(bytes) << key;
    EXPECT_EQ(*bytes, testing::read_file(entry.path())) << key;
  }
  EXPECT_EQ(table.entries().size(), files);
  ASSERT_NE(table.find("/index.html"), nullptr);
  EXPECT_EQ(serve_asset(table, "/")->mime_type, "text/html; charset=utf-8");
}

}  // namespace
}  // namespace quarvelline
