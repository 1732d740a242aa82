/*
 * Turns the list of import destinations into JSON text and back, and changes it on disk under a
 * lock file. Reading goes from bytes through a UTF-8 check and parse_registry to one entry at a
 * time; writing goes through registry_file_text to a temporary sibling that replaces the file.
 * update_saved_registry ties the two together: it locks, loads, merges, applies the caller's
 * change and saves, in that order. load and save take no lock themselves, so a read, change and
 * write that must be one step has to go through it. Entries are matched by registry_key, not by
 * their stored path text.
 */
#include "registry/manifest_registry.h"

#include <atomic>
#include <limits>
#include <span>
#include <system_error>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "platform/file.h"
#include "platform/process.h"
#include "platform/replace_file.h"
#include "util/json_text.h"
#include "util/log.h"
#include "util/path_key.h"
#include "util/stored_json.h"
#include "util/text.h"

namespace quarvelline {
namespace {

constexpr std::string_view kLogTarget = "quarvelline::registry";

// Recomputes the key of each entry it passes and gives the first match. The pointer leads into the
// vector, so it must be used before anything is added to `entries`.
RegistryEntry* find_entry(std::vector<RegistryEntry>& entries, const std::filesystem::path& root) {
  const std::string key = registry_key(root);
  for (auto& entry : entries) {
    if (registry_key(entry.destination_root) == key) return &entry;
  }
  return nullptr;
}

// ordered_json keeps keys in the order they are assigned, so these lines set the layout of the
// file. The key names must stay the same as those entry_from_json and volume_from_json ask for.
nlohmann::ordered_json entry_json(const RegistryEntry& entry) {
  nlohmann::ordered_json json;
  json["destination_root"] = entry.destination_root;
  json["last_import"] = entry.last_import;
  json["last_known_session_count"] = entry.last_known_session_count;
  json["hidden"] = entry.hidden;
  // An absent volume writes no key at all; volume_from_json takes a missing key and a null alike
  // as absent.
  if (entry.volume) {
    nlohmann::ordered_json volume;
    volume["mount_point"] = entry.volume->mount_point;
    volume["fs_type"] = entry.volume->fs_type;
    volume["uuid"] = entry.volume->uuid;
    json["volume"] = std::move(volume);
  }
  return json;
}

// An empty optional means there is no volume, an error means there is one that lacks a usable
// string. A volume is given only when all three strings were read, so half of one is never kept.
Result<std::optional<platform::VolumeIdentity>> volume_from_json(const json::Value& entry) {
  const json::Value* value = entry.find("volume");
  if (value == nullptr || value->kind == json::Kind::Null) return std::optional<platform::VolumeIdentity>();
  if (auto ok = stored_json::expect_record(*value, "volume"); !ok) return fail(ok.error());
  auto mount_point = stored_json::required_string(*value, "mount_point");
  if (!mount_point) return fail(mount_point.error());
  auto fs_type = stored_json::required_string(*value, "fs_type");
  if (!fs_type) return fail(fs_type.error());
  auto uuid = stored_json::required_string(*value, "uuid");
  if (!uuid) return fail(uuid.error());
  // The third field has no key in the file, so it comes back empty.
  return std::optional(platform::VolumeIdentity{std::move(*mount_point), std::move(*fs_type), "", std::move(*uuid)});
}

// A missing `hidden` counts as false, but a missing root, time or count fails the entry, and
// through parse_registry the whole file. `index` only serves to name an unreadable volume: the
// third entry's is noted as entries[2].volume.
Result<RegistryEntry> entry_from_json(const json::Value& value, std::size_t index, stored_json::IgnoredKeys* ignored) {
  if (auto ok = stored_json::expect_record(value, "registry entry"); !ok) return fail(ok.error());
  auto root = stored_json::required_string(value, "destination_root");
  if (!root) return fail(root.error());
  auto last_import = stored_json::required_string(value, "last_import");
  if (!last_import) return fail(last_import.error());
  auto count = stored_json::required_u32(value, "last_known_session_count");
  if (!count) return fail(count.error());
  auto hidden = stored_json::optional_bool(value, "hidden");
  if (!hidden) return fail(hidden.error());
  // Written by later versions only: a value that cannot be read costs the volume, not the
  // destination.
  auto volume = stored_json::or_absent(volume_from_json(value), fmt::format("entries[{}].volume", index), ignored);
  return RegistryEntry{std::move(*root), std::move(*last_import), *count, hidden->value_or(false), std::move(volume)};
}

Result<ManifestRegistry> parse_registry_bytes(const std::string& bytes, stored_json::IgnoredKeys* ignored) {
  if (!text::is_valid_utf8(bytes)) return fail("not UTF-8 text");
  return parse_registry(bytes, ignored);
}

// Adds to the whole name and keeps the extension: manifest_registry.json with ".lock" becomes
// manifest_registry.json.lock.
std::filesystem::path with_suffix(const std::filesystem::path& file, std::string_view suffix) {
  std::filesystem::path path = file;
  path += std::string(suffix);
  return path;
}

// Shared by temporary_sibling, which makes the names, and remove_stale_registry_temporaries, which
// looks for them. Leftovers made under another prefix would no longer be found.
std::string temporary_prefix(const std::filesystem::path& file) { return file.filename().string() + ".tmp-"; }

// Unique per save, also between processes: two saves never write one temporary file.
std::filesystem::path temporary_sibling(const std::filesystem::path& file) {
  // The process id tells processes apart and the atomic counter tells the saves of one process
  // apart, whichever thread they run on: process 4120 gives ".tmp-4120-0", then ".tmp-4120-1".
  static std::atomic<std::uint64_t> counter{0};
  return file.parent_path() /
         fmt::format("{}{}-{}", temporary_prefix(file), platform::process_id(), counter.fetch_add(1));
}

// Moves an unreadable registry file out of the way under the first free "<file>.bad-<n>",
// never replacing an earlier one. Gives where it went.
Result<std::filesystem::path> keep_aside(const std::filesystem::path& file) {
  // A taken name shows as file_exists from the rename itself and leads to the next number, so with
  // .bad-1 and .bad-2 present the file becomes .bad-3. Another error ends the search at once, and
  // so does number 999.
  for (int n = 1; n < 1000; ++n) {
    const auto aside = with_suffix(file, fmt::format(".bad-{}", n));
    auto moved = platform::rename_no_replace(file, aside);
    if (moved) return aside;
    if (moved.error() != std::errc::file_exists) return fail(platform::error_text(moved.error()));
  }
  return fail("no free name to keep it under");
}

// `warn` may be empty, as it is by default in load and update_saved_registry, and calling an empty
// std::function throws; the log gets the message either way.
void warn_user(const RegistryWarning& warn, const std::string& message) {
  log::warn(kLogTarget, message);
  if (warn) warn(message);
}

}  // namespace

std::string registry_key(const std::filesystem::path& root) {
  std::string text = path_to_string(root);
  while (!text.empty() && (text.back() == '\\' || text.back() == '/')) text.pop_back();
  return text::to_lower(text);
}

void ManifestRegistry::record_import(const std::filesystem::path& root, std::string_view timestamp,
                                     const std::optional<platform::VolumeIdentity>& volume) {
  std::optional<platform::VolumeIdentity> kept = volume;
  // entry_json does not write `source`, so it is dropped here too; otherwise the entry in memory
  // would hold something that is gone after a save and load.
  if (kept) kept->source.clear();
  // A known root keeps its first spelling, its place in the list and its `hidden` flag: a new
  // import does not unhide it.
  if (RegistryEntry* entry = find_entry(entries, root)) {
    entry->last_import = std::string(timestamp);
    // An import that comes without a volume leaves the earlier one in place.
    if (kept) entry->volume = std::move(kept);
    // At 4294967295 the count stays where it is, since one more would wrap it to 0.
    if (entry->last_known_session_count != std::numeric_limits<std::uint32_t>::max()) {
      ++entry->last_known_session_count;
    }
    return;
  }
  entries.push_back(RegistryEntry{
      .destination_root = path_to_string(root),
      .last_import = std::string(timestamp),
      .last_known_session_count = 1,
      .hidden = false,
      .volume = std::move(kept),
  });
}

// True means that an entry was found, even if its flag already had this value.
bool ManifestRegistry::set_hidden(const std::filesystem::path& root, bool hide) {
  RegistryEntry* entry = find_entry(entries, root);
  if (entry == nullptr) return false;
  entry->hidden = hide;
  return true;
}

Result<std::string> registry_file_text(const ManifestRegistry& registry) {
  // dump throws on a string that is not valid UTF-8; caught here, it becomes an error that save
  // can report.
  try {
    nlohmann::ordered_json json;
    json["version"] = registry.version;
    // Without this line an empty registry would have no "entries" key, which parse_registry
    // requires.
    json["entries"] = nlohmann::ordered_json::array();
    for (const auto& entry : registry.entries) json["entries"].push_back(entry_json(entry));
    return json.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
}

// All or nothing: the first entry that fails ends the reading, and those read before it are
// dropped.
Result<ManifestRegistry> parse_registry(std::string_view text, stored_json::IgnoredKeys* ignored) {
  auto root = json::parse(text);
  if (!root) return fail(root.error());
  if (auto ok = stored_json::expect_record(*root, "registry"); !ok) return fail(ok.error());
  auto version = stored_json::required_u32(*root, "version");
  if (!version) return fail(version.error());
  auto entries = stored_json::required(*root, "entries");
  if (!entries) return fail(entries.error());
  if (!(*entries)->is_array()) return fail("invalid type for `entries`, expected an array");

  ManifestRegistry registry;
  registry.version = *version;
  for (const auto& item : (*entries)->items) {
    // Each earlier item added exactly one entry, so the size before the push is this item's
    // position in the array.
    auto entry = entry_from_json(item, registry.entries.size(), ignored);
    if (!entry) return fail(entry.error());
    registry.entries.push_back(std::move(*entry));
  }
  return registry;
}

ManifestRegistry ManifestRegistry::load(const std::filesystem::path& file, const RegistryWarning& warn) {
  auto bytes = platform::read_file(file);
  // Only a missing file is an ordinary first start, without a warning; other read errors are
  // handled below like unreadable content.
  if (!bytes && bytes.error() == std::errc::no_such_file_or_directory) return ManifestRegistry{};
  stored_json::IgnoredKeys ignored;
  Result<ManifestRegistry> registry =
      bytes ? parse_registry_bytes(*bytes, &ignored) : fail(platform::error_text(bytes.error()));
  if (registry) {
    for (const auto& key : ignored) {
      warn_user(warn, fmt::format("Manifest registry {}: `{}` could not be read ({}); it counts as absent",
                                  path_to_string(file), key.key, key.error));
    }
    return std::move(*registry);
  }

  // Whatever is in the file is the only list of the user's destinations: an empty
  // registry saved over it would lose them for good.
  const std::string shown = path_to_string(file);
  auto aside = keep_aside(file);
  if (aside) {
    warn_user(warn, fmt::format("Manifest registry {} could not be read ({}); kept it as {} and started a new one",
                                shown, registry.error(), path_to_string(*aside)));
  } else {
    warn_user(warn, fmt::format("Manifest registry {} could not be read ({}) nor kept aside ({})", shown,
                                registry.error(), aside.error()));
  }
  return ManifestRegistry{};
}

Status ManifestRegistry::save(const std::filesystem::path& file) const {
  const std::filesystem::path parent = file.parent_path();
  if (!parent.empty()) {
    if (auto made = platform::make_directories(parent); !made) {
      return fail("Failed to create registry directory: " + platform::error_text(made.error()));
    }
  }
  // The text is complete before a temporary file is made, so a failure here leaves the registry on
  // disk untouched.
  auto text = registry_file_text(*this);
  if (!text) return fail("Failed to serialize registry: " + text.error());

  // The new content goes to a sibling first and is made durable before it replaces the
  // file, so a crash or a failed write never leaves a truncated registry.
  if (auto replaced = platform::replace_file(file, *text, temporary_sibling(file)); !replaced) {
    return fail("Failed to write registry: " + platform::error_text(replaced.error().error));
  }
  return {};
}

}  // namespace quarvelline

namespace quarvelline {

// On each path that returns, `change` runs once: on the merged registry under the lock, or through
// `unsaved` on the caller's copy, where its answer is ignored. The caller must keep other threads
// away from `registry` meanwhile.
Status update_saved_registry(ManifestRegistry& registry, const std::filesystem::path& file,
                             const std::function<bool(ManifestRegistry&)>& change, const RegistryWarning& warn) {
  // Without the file's lock the change is still made in memory, so the next save has it.
  const auto unsaved = [&](std::string error) {
    (void)change(registry);
    return fail(std::move(error));
  };
  const std::filesystem::path parent = file.parent_path();
  // Has to come before the lock, because the lock file lies in this folder and could not be
  // created without it.
  if (!parent.empty()) {
    if (auto made = platform::make_directories(parent); !made) {
      return unsaved("Failed to create registry directory: " + platform::error_text(made.error()));
    }
  }
  // The registry file itself is replaced by every save, so the lock lives on a file of its
  // own; it is released when `lock` closes.
  auto lock = platform::File::open_append(with_suffix(file, ".lock"));
  if (!lock) return unsaved("Failed to lock registry: " + platform::error_text(lock.error()));
  if (auto locked = lock->lock_exclusive(); !locked) {
    return unsaved("Failed to lock registry: " + platform::error_text(locked.error()));
  }

  // Loaded only once the lock is held: an update saved between an earlier read and the lock would
  // be overwritten.
  ManifestRegistry current = ManifestRegistry::load(file, warn);
  // For a root that both know, the entry on disk wins. With A and B on disk and B and C in memory
  // the result is A, B, C, with B as on disk. The moved-from entries vanish with the assignment
  // below.
  for (auto& entry : registry.entries) {
    if (find_entry(current.entries, entry.destination_root) == nullptr) current.entries.push_back(std::move(entry));
  }
  registry = std::move(current);
  // False skips the save and counts as success; the caller still has the content just loaded.
  if (!change(registry)) return {};
  return registry.save(file);
}

void remove_stale_registry_temporaries(const std::filesystem::path& file) {
  const std::filesystem::path parent = file.parent_path();
  (void)platform::remove_orphaned_temporaries(parent.empty() ? "." : parent, temporary_prefix(file));
}

}  // namespace quarvelline
