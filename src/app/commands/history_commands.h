// The commands behind the History view: "read_import_history" lists every destination the
// application knows (the registry's entries and the configured roots whose manifest records
// sessions) with the sessions of its manifest, each without its file entries;
// "read_history_files" gives one session's entries a part at a time;
// "set_history_destination_hidden" sets a registry entry's hidden flag and saves the
// registry. The two readers run on task threads, so reading a large manifest never holds up
// the window; they hold no lock while they read. "set_history_destination_hidden" runs on
// the main thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "registry/history.h"
#include "registry/manifest_registry.h"
#include "util/result.h"

namespace quarvelline {

struct AppConfig;
struct RegistryPath;
struct SharedConfig;

namespace commands {

// Copies the configuration and the registry's entries, each under its own lock, then reads
// every manifest holding none. Replies with the HistoryDestination array.
[[nodiscard]] Result<nlohmann::ordered_json> read_import_history(SharedConfig& config,
                                                                 SharedManifestRegistry& registry);

// Every registry entry in registry order ("missing" when its manifest gave no session), then
// each configured root not known by its history key whose manifest has sessions; stably
// sorted by the bytes of `destination_root`. Cannot fail.
std::vector<HistoryDestination> collect_import_history(const AppConfig& config,
                                                       const std::vector<RegistryEntry>& entries);

// Appends `root` trimmed of white space, unless it is blank or its history key equals that
// of a root already in `roots`.
void push_unique_root(std::vector<std::string>& roots, std::string_view root);

// The history key: white space trimmed, trailing '\' and '/' removed, Unicode lower-cased.
// Inner separators are kept as written.
std::string trim_trailing_separators(std::string_view root);

// File entries `first` to `first + count` of the session whose line begins at `line_offset`
// in the manifest of `root` (as "read_import_history" gave them), in their manifest form.
// Replies with the array, shorter at the end of the list; fails when the manifest cannot be
// read or no session begins there.
[[nodiscard]] Result<nlohmann::ordered_json> read_history_files(std::string_view root, std::uint64_t line_offset,
                                                                std::uint64_t first, std::uint64_t count);

// Finds the entry by registry key (not trimmed), sets its flag and saves the registry while
// holding its lock. "No registry entry for destination: {root}" when none matches; a failed
// save leaves the flag changed in memory. Replies null.
[[nodiscard]] Result<nlohmann::ordered_json> set_history_destination_hidden(std::string_view root, bool hidden,
                                                                            SharedManifestRegistry& registry,
                                                                            const RegistryPath& registry_path);

}  // namespace commands
}  // namespace quarvelline
