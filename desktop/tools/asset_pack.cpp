/*
 * Packs a folder of files into Brotli-compressed assets and turns these into either a table usable
 * at once or C++ source text that builds one. pack_folder reads, compresses and checks the files
 * and returns them sorted by key. make_asset_table then searches for a seed over those keys, while
 * asset_table_source only prints the seed it is given, so the caller must pass one found for the
 * same assets.
 */
#include "desktop/tools/asset_pack.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <system_error>

#include <brotli/encode.h>
#include <fmt/format.h>

namespace quarvelline {
namespace fs = std::filesystem;
namespace {

Result<std::string> read_whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(fmt::format("Cannot open {}", path.string()));
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return fail(fmt::format("Cannot read {}", path.string()));
  return bytes;
}

// A C++ string literal for `text`; everything but plain printable ASCII is escaped in octal,
// which cannot run into the characters that follow.
std::string cpp_string_literal(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out += static_cast<char>(c);
    } else {
      // Three digits are the most an octal escape can take, so a newline followed by "7" becomes
      // \0127 and still reads as two characters.
      out += fmt::format("\\{:03o}", c);
    }
  }
  out += '"';
  return out;
}

}  // namespace

Result<std::string> brotli_compress(std::string_view bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
  // Passed in as the buffer's capacity and set by the encoder to the length it really used, which
  // the resize below relies on.
  std::size_t written = out.size();
  const bool ok = BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                                        reinterpret_cast<const std::uint8_t*>(bytes.data()), &written,
                                        reinterpret_cast<std::uint8_t*>(out.data()));
  if (!ok) return fail("Brotli compression failed");
  out.resize(written);
  return out;
}

Result<std::vector<PackedAsset>> pack_folder(const fs::path& root) {
  std::error_code ec;
  std::vector<PackedAsset> assets;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    // Kept apart from ec, so a failed type query skips that one entry and does not end the walk.
    std::error_code type_error;
    if (!it->is_regular_file(type_error)) continue;
    auto bytes = read_whole_file(it->path());
    if (!bytes) return fail(std::move(bytes.error()));
    auto compressed = brotli_compress(*bytes);
    if (!compressed) return fail(fmt::format("{}: {}", it->path().string(), compressed.error()));

    // For root "dist" and the file "dist/js/app.js", asset_key() receives "js/app.js", with
    // forward slashes on every platform.
    PackedAsset asset{asset_key(it->path().lexically_relative(root).generic_string()), std::move(*compressed),
                      bytes->size()};
    auto round_trip = decompress_asset(AssetEntry{asset.key, asset.compressed, asset.size});
    if (!round_trip || *round_trip != *bytes) {
      return fail(fmt::format("{}: the compressed stream does not give the file back", it->path().string()));
    }
    assets.push_back(std::move(asset));
  }
  // A failed step also ends the loop, so only ec tells a complete walk from a broken one.
  if (ec) return fail(fmt::format("Cannot read {}: {}", root.string(), ec.message()));

  // Directory order is unspecified; sorting gives the same files the same output on each run.
  std::sort(assets.begin(), assets.end(), [](const PackedAsset& a, const PackedAsset& b) { return a.key < b.key; });
  const bool has_page =
      std::any_of(assets.begin(), assets.end(), [](const PackedAsset& a) { return a.key == "/index.html"; });
  if (!has_page) return fail(fmt::format("{} has no index.html", root.string()));
  return assets;
}

Result<AssetTable> make_asset_table(std::vector<PackedAsset> assets) {
  // The strings settle in shared storage before the entries and keys are made from them, and the
  // table receives the same pointer to keep them alive.
  auto storage = std::make_shared<const std::vector<PackedAsset>>(std::move(assets));
  std::vector<AssetEntry> entries;
  std::vector<std::string_view> keys;
  for (const PackedAsset& asset : *storage) {
    entries.push_back(AssetEntry{asset.key, asset.compressed, asset.size});
    keys.push_back(asset.key);
  }
  auto seed = find_asset_seed(keys);
  if (!seed) return fail(std::move(seed.error()));
  return AssetTable(std::move(entries), *seed, std::move(storage));
}

std::string asset_table_source(const std::vector<PackedAsset>& assets, std::uint64_t seed, std::string_view origin) {
  std::string out = fmt::format(
      "// Generated at build time from {}; not to be edited.\n"
      "#include \"desktop/frontend_assets.h\"\n\n"
      "namespace quarvelline {{\nnamespace {{\n\n",
      origin);
  // The index names each array, and the second loop below refers to the arrays by the same index,
  // so both must walk the assets in the same order.
  for (std::size_t i = 0; i < assets.size(); ++i) {
    out += fmt::format("// {}\nconstexpr unsigned char kAsset{}[] = {{", cpp_string_literal(assets[i].key), i);
    const std::string& bytes = assets[i].compressed;
    for (std::size_t b = 0; b < bytes.size(); ++b) {
      out += b % 24 == 0 ? "\n    " : " ";
      // Through unsigned char a byte prints as 0 to 255; a negative number would not compile in
      // the generated braces.
      out += fmt::format("{},", static_cast<unsigned char>(bytes[b]));
    }
    out += "\n};\n\n";
  }
  out +=
      "std::string_view bytes(const unsigned char* data, std::size_t size) {\n"
      "  return {reinterpret_cast<const char*>(data), size};\n}\n\n"
      "}  // namespace\n\n"
      "AssetTable frontend_assets() {\n  return AssetTable(\n      {\n";
  for (std::size_t i = 0; i < assets.size(); ++i) {
    // The array has no terminating zero, so its sizeof is the compressed length; the last value is
    // the size before compression.
    out += fmt::format("          AssetEntry{{{}, bytes(kAsset{}, sizeof kAsset{}), {}}},\n",
                       cpp_string_literal(assets[i].key), i, i, assets[i].size);
  }
  out += fmt::format("      }},\n      {}u);\n}}\n\n}}  // namespace quarvelline\n", seed);
  return out;
}

}  // namespace quarvelline
