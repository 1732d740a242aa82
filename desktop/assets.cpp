/*
 * Finds, unpacks and serves compressed files held in memory. A request path is decoded and turned
 * into candidate keys, a key is hashed to a slot, and the first entry found is decompressed and
 * returned with its content type. The seed search, the constructor and the lookup share one hash
 * and one slot count, so a seed that passes the search gives the same collision-free placement
 * when the table is built and read.
 */
#include "desktop/assets.h"

#include <bit>
#include <cassert>
#include <limits>
#include <utility>

#include <brotli/decode.h>
#include <fmt/format.h>

#include "util/text.h"

namespace quarvelline {
namespace {

constexpr std::uint32_t kEmpty = std::numeric_limits<std::uint32_t>::max();

bool is_separator(char c) { return c == '/' || c == '\\'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%2F" becomes "/"; a "%" not followed by two hexadecimal digits stays as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        // Skips the two digits; the loop's own step passes the "%". The decoded byte is not looked
        // at again, so "%252F" gives "%2F" and not "/".
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::size_t slot_of(std::string_view key, std::uint64_t seed, std::size_t slot_count) {
  // The mask replaces a remainder and needs a power of two, which asset_slot_count() ensures: 3
  // keys give bit_ceil(9) = 16 slots and mask 15, no keys give 1 slot and mask 0.
  return static_cast<std::size_t>(asset_hash(key, seed) & (slot_count - 1));
}

// Fills `slots` for `keys` under `seed`; false when two keys share a slot.
bool place(const std::vector<std::string_view>& keys, std::uint64_t seed, std::vector<std::uint32_t>& slots) {
  // Starts with every slot free, so what a failed seed left behind cannot affect the next one.
  slots.assign(asset_slot_count(keys.size()), kEmpty);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    std::uint32_t& slot = slots[slot_of(keys[i], seed, slots.size())];
    if (slot != kEmpty) return false;
    slot = static_cast<std::uint32_t>(i);
  }
  return true;
}

std::vector<std::string_view> keys_of(const std::vector<AssetEntry>& entries) {
  std::vector<std::string_view> keys;
  keys.reserve(entries.size());
  for (const AssetEntry& entry : entries) keys.push_back(entry.key);
  return keys;
}

}  // namespace

std::uint64_t asset_hash(std::string_view key, std::uint64_t seed) {
  // Seed 0 keeps FNV's usual start value; another seed changes the start, so the same keys spread
  // differently.
  std::uint64_t h = 14695981039346656037ULL ^ (seed * 0x9E3779B97F4A7C15ULL);
  for (unsigned char c : key) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  // FNV's low bits mix poorly; fold the high half in, since the slot is taken from them.
  return h ^ (h >> 32);
}

// With n * n slots a random seed places n keys apart with a probability near 0.6, so the
// search is short for any size; the front end's dozen files take a few hundred bytes.
std::size_t asset_slot_count(std::size_t count) { return std::bit_ceil(std::max<std::size_t>(1, count * count)); }

Result<std::uint64_t> find_asset_seed(const std::vector<std::string_view>& keys) {
  std::vector<std::uint32_t> slots;
  // Only a repeated key makes every seed fail.
  for (std::uint64_t seed = 0; seed < 10'000; ++seed) {
    if (place(keys, seed, slots)) return seed;
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    for (std::size_t j = i + 1; j < keys.size(); ++j) {
      if (keys[i] == keys[j]) return fail(fmt::format("Repeated asset key {}", keys[i]));
    }
  }
  return fail("No seed places every asset key on its own slot");
}

AssetTable::AssetTable(std::vector<AssetEntry> entries, std::uint64_t seed, std::shared_ptr<const void> storage)
    : entries_(std::move(entries)), seed_(seed), storage_(std::move(storage)) {
  // The call stands outside the assert because it fills slots_, which find() needs in builds
  // without assertions too.
  [[maybe_unused]] const bool placed = place(keys_of(entries_), seed_, slots_);
  assert(placed && "the seed must place every key on its own slot");
}

const AssetEntry* AssetTable::find(std::string_view key) const {
  const std::uint32_t index = slots_[slot_of(key, seed_, slots_.size())];
  // A key that is not in the table still hashes to some slot, perhaps a taken one, so the full
  // comparison decides.
  if (index == kEmpty || entries_[index].key != key) return nullptr;
  return &entries_[index];
}

std::string asset_key(std::string_view path) {
  std::string key;
  std::size_t pos = 0;
  while (pos < path.size()) {
    if (is_separator(path[pos])) {
      ++pos;
      continue;
    }
    std::size_t end = pos;
    while (end < path.size() && !is_separator(path[end])) ++end;
    const std::string_view component = path.substr(pos, end - pos);
    pos = end;
    if (component == ".") continue;
    key += '/';
    key += component;
  }
  if (key.empty()) key = "/";
  return key;
}

Result<std::string> decompress_asset(const AssetEntry& entry) {
  std::string out(entry.size, '\0');
  // Goes in as the room in the buffer and comes back as the bytes written. A stream longer than
  // entry.size runs out of room and fails; a shorter one is caught by comparing the sizes.
  std::size_t decoded = out.size();
  const BrotliDecoderResult result =
      BrotliDecoderDecompress(entry.content.size(), reinterpret_cast<const std::uint8_t*>(entry.content.data()),
                              &decoded, reinterpret_cast<std::uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != entry.size) {
    return fail(fmt::format("Damaged asset {}", entry.key));
  }
  return out;
}

std::string_view asset_mime_type(std::string_view key) {
  struct Kind {
    std::string_view extension;
    std::string_view mime_type;
  };
  static constexpr Kind kinds[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".woff2", "font/woff2"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".json", "application/json"},
  };
  for (const Kind& kind : kinds) {
    // The dot is part of the suffix, so "/data.json" and "/a.mjs" do not match ".js". Case counts:
    // "/A.PNG" gets the fallback type.
    if (key.ends_with(kind.extension)) return kind.mime_type;
  }
  return "application/octet-stream";
}

Result<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path) {
  if (request_path.ends_with('/')) request_path.remove_suffix(1);
  std::string path = text::lossy_utf8(percent_decode(request_path));
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }

  // The order is the preference: "/about/" has become "about" here and tries "/about",
  // "/about.html", "/about/index.html" and last "/index.html".
  const std::string candidates[] = {asset_key(path), asset_key(path + ".html"), asset_key(path + "/index.html"),
                                    asset_key("index.html")};
  for (const std::string& key : candidates) {
    const AssetEntry* entry = table.find(key);
    if (entry == nullptr) continue;
    auto body = decompress_asset(*entry);
    if (!body) return fail(std::move(body.error()));
    // The type comes from the key that was found, not from the request, so "/about" answered by
    // "/index.html" is sent as HTML.
    return ServedAsset{key, asset_mime_type(key), std::move(*body)};
  }
  return fail("The front end has no /index.html");
}

}  // namespace quarvelline
