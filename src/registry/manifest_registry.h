// The manifest registry: every destination root that has received an import, with the
// time of its latest import, its import count and whether the user hid it, kept in
// "manifest_registry.json". A plain value; callers share it behind SharedManifestRegistry.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/drives.h"
#include "util/result.h"
#include "util/stored_json.h"

namespace quarvelline {

struct RegistryEntry {
  std::string destination_root;  // as first recorded
  std::string last_import;       // RFC 3339 UTC
  std::uint32_t last_known_session_count = 0;
  bool hidden = false;
  // The volume the root was on at its last import (mount point, file system, UUID; the
  // device name is not kept, as it changes between plug-ins). Absent in older files.
  std::optional<platform::VolumeIdentity> volume{};

  friend bool operator==(const RegistryEntry&, const RegistryEntry&) = default;
};

// Receives a warning meant for the user (the application puts it in the activity log).
using RegistryWarning = std::function<void(const std::string& message)>;

struct ManifestRegistry {
  std::uint32_t version = 1;
  std::vector<RegistryEntry> entries;  // in the order first recorded

  // Never fails: a missing file gives a new, empty registry. A file that exists but cannot
  // be read as a registry is never replaced: it is renamed aside to "<file>.bad-<n>", `warn`
  // is told where, and the registry starts empty. An entry's `volume` that cannot be read
  // counts as absent, and `warn` is told which.
  static ManifestRegistry load(const std::filesystem::path& file, const RegistryWarning& warn = {});

  // Writes the pretty JSON form through a flushed temporary sibling of its own
  // ("<file>.tmp-<pid>-<n>") that is renamed over `file` (platform::replace_file), so a
  // failure never leaves a truncated registry behind and concurrent saves never share a
  // temporary file. Every failed step, the folder flush after the rename included, gives
  // "Failed to write registry: {error}".
  [[nodiscard]] Status save(const std::filesystem::path& file) const;

  // Updates the entry whose registry key equals the root's (time stamp, count + 1,
  // saturating, and the volume when one is given), or appends a new entry. Nothing is saved.
  void record_import(const std::filesystem::path& root, std::string_view timestamp,
                     const std::optional<platform::VolumeIdentity>& volume = std::nullopt);

  // Sets `hidden` of the matching entry; false when no entry matches. Nothing is saved.
  bool set_hidden(const std::filesystem::path& root, bool hidden);

  friend bool operator==(const ManifestRegistry&, const ManifestRegistry&) = default;
};

// The text by which two roots are one entry: the lossy path text without trailing "\" and
// "/", fully lower-cased. D:\Photos\ and d:\photos are one entry; D:/Photos and D:\Photos
// are not.
std::string registry_key(const std::filesystem::path& root);

// The registry file's text: pretty JSON, two-space indentation, no final newline.
[[nodiscard]] Result<std::string> registry_file_text(const ManifestRegistry& registry);
// Reads the file form; an error for anything that is not a valid registry, but an entry's
// `volume` that cannot be read counts as absent and is noted in `ignored`.
[[nodiscard]] Result<ManifestRegistry> parse_registry(std::string_view text,
                                                      stored_json::IgnoredKeys* ignored = nullptr);

// Changes the registry as it is on disk now and saves it, all under an exclusive lock on
// "<file>.lock", so that no other process or thread saving the same file loses an update:
// `registry` is first replaced by the file's content (keeping the entries only it knows,
// for instance of an earlier failed save), then `change` runs; when it answers true the
// result is saved. `registry` keeps the change whether or not it could be saved (without
// the lock it is made on `registry` as it was).
[[nodiscard]] Status update_saved_registry(ManifestRegistry& registry, const std::filesystem::path& file,
                                           const std::function<bool(ManifestRegistry&)>& change,
                                           const RegistryWarning& warn = {});

// Removes the temporary files of saves that a crash cut short (their process has ended).
void remove_stale_registry_temporaries(const std::filesystem::path& file);

// The registry as the application shares it between import tasks and commands.
struct SharedManifestRegistry {
  mutable std::shared_mutex mutex;
  ManifestRegistry registry;  // Guarded by mutex
};

}  // namespace quarvelline
