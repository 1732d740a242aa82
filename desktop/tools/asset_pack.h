// Build-time side of the asset table: reads a folder of front-end files, compresses each
// with Brotli and writes the C++ source that defines frontend_assets(). Used by the
// gen_assets tool and by tests; never linked into the application.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "desktop/assets.h"
#include "util/result.h"

namespace quarvelline {

struct PackedAsset {
  std::string key;         // asset_key() of the path relative to the folder
  std::string compressed;  // Brotli stream
  std::size_t size = 0;    // bytes before compression
};

// Brotli at its highest quality; the table is built once and served many times.
[[nodiscard]] Result<std::string> brotli_compress(std::string_view bytes);

// Every regular file below `root`, in key order. Fails when a file cannot be read or
// compressed, when the stream does not decompress to the file again, or when the folder
// has no "index.html" (the page every unknown path falls back to).
[[nodiscard]] Result<std::vector<PackedAsset>> pack_folder(const std::filesystem::path& root);

// A table that owns its packed assets.
[[nodiscard]] Result<AssetTable> make_asset_table(std::vector<PackedAsset> assets);

// The C++ source of frontend_assets() for these assets; `origin` is named in its header
// comment.
std::string asset_table_source(const std::vector<PackedAsset>& assets, std::uint64_t seed, std::string_view origin);

}  // namespace quarvelline
