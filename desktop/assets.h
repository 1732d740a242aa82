// The front end's files, compiled into the program: a constant table from path key
// ("/index.html", "/assets/...") to a Brotli stream, placed by a perfect hash so that a
// lookup costs one hash and one comparison. serve_asset() answers a web view's request
// the way a single-page application wants: a path that names no file gets the page.
// The table is immutable; every function here is safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace quarvelline {

struct AssetEntry {
  std::string_view key;      // path key, see asset_key()
  std::string_view content;  // one complete Brotli stream
  std::size_t size = 0;      // bytes after decompression
};

class AssetTable {
 public:
  // `seed` must place every key on its own slot (see find_asset_seed()). `storage` keeps
  // the bytes the entries point into alive; the generated table points into static arrays
  // and passes none.
  AssetTable(std::vector<AssetEntry> entries, std::uint64_t seed, std::shared_ptr<const void> storage = nullptr);

  // The entry stored under exactly `key` (bytes compared, case counts), or nullptr.
  const AssetEntry* find(std::string_view key) const;

  // In index order.
  const std::vector<AssetEntry>& entries() const { return entries_; }
  std::uint64_t seed() const { return seed_; }

 private:
  std::vector<AssetEntry> entries_;
  std::vector<std::uint32_t> slots_;  // slot -> index into entries_, or kEmpty
  std::uint64_t seed_;
  std::shared_ptr<const void> storage_;
};

// The slot hash of the table: FNV-1a over the key, started from `seed`.
std::uint64_t asset_hash(std::string_view key, std::uint64_t seed);
// Number of slots for `count` keys.
std::size_t asset_slot_count(std::size_t count);
// The first seed that places every key on its own slot; fails on a repeated key.
[[nodiscard]] Result<std::uint64_t> find_asset_seed(const std::vector<std::string_view>& keys);

// The key of a path: its components ("/" and "\" both separate; empty and "." components
// drop out, ".." stays) joined by "/" after a leading "/". A relative path lies under the
// root: "index.html", "/index.html" and "\index.html" all give "/index.html"; "" gives "/".
std::string asset_key(std::string_view path);

// The decompressed content of an entry; fails only when the stored stream is damaged.
[[nodiscard]] Result<std::string> decompress_asset(const AssetEntry& entry);

// The content type sent for a key, by its extension ("text/javascript" for ".js").
std::string_view asset_mime_type(std::string_view key);

// The policy the shell serves every file with: the page runs only its own script and style
// sheet and loads only its own files; no inline script or style element, no eval, no
// frames, plugins or form targets.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; font-src 'self'; "
    "connect-src 'self'; object-src 'none'; frame-src 'none'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

struct ServedAsset {
  std::string key;  // the entry served
  std::string_view mime_type;
  std::string body;
};

// Answers a request for `request_path` (the URI's path, still percent-encoded): one
// trailing "/" is dropped, the path is percent-decoded (invalid UTF-8 becomes U+FFFD), ""
// becomes "index.html" and one leading "/" is dropped; then the first present of the
// path's key, the key of path + ".html", of path + "/index.html" and of "index.html" is
// served. The table must hold "/index.html"; fails only on a damaged entry.
[[nodiscard]] Result<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path);

}  // namespace quarvelline
