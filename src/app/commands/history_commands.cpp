/*
 * Builds the list of import destinations with their past sessions, and hides or shows single
 * entries. Reading copies the configuration and the registry entries, gathers the roots of enabled
 * copy steps, reads the manifests and turns the sorted result into JSON. A configured root counts
 * as already known when trim_trailing_separators gives it the same key as an earlier root or a
 * registry entry. Hiding changes the registry in memory and saves it under the exclusive lock.
 */
#include "app/commands/history_commands.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "app/managed_state.h"
#include "config/config.h"
#include "pipeline/manifest.h"
#include "registry/history_sessions.h"
#include "util/log.h"
#include "util/text.h"

namespace quarvelline::commands {

namespace {

constexpr std::string_view kLogTarget = "quarvelline::commands::history";

std::filesystem::path as_path(std::string_view text) { return std::filesystem::path(std::string(text)); }

// Adds to the caller's list, so a folder used by several pipelines enters once, in the spelling
// met first.
void push_enabled_roots(const PipelineConfig& pipeline, std::vector<std::string>& roots) {
  for (const PipelineStep& step : pipeline.steps) {
    const auto* copy = std::get_if<CopyToDirectory>(&step);
    if (copy == nullptr || !copy->enabled) continue;
    push_unique_root(roots, copy->destination_root);
  }
}

// The enabled copy steps' roots of the import pipeline, the organize pipeline and every
// profile, whatever each pipeline's own enabled flag says.
std::vector<std::string> configured_roots(const AppConfig& config) {
  std::vector<std::string> roots;
  push_enabled_roots(config.auto_import, roots);
  push_enabled_roots(config.organize, roots);
  for (const Profile& profile : config.profiles) push_enabled_roots(profile.config, roots);
  return roots;
}

// A manifest that cannot be read is logged and then treated like one without sessions: the
// destination comes out Missing, yet keeps the hidden flag, session count and last import recorded
// in the registry.
HistoryDestination from_registry_entry(const RegistryEntry& entry) {
  HistoryDestination destination;
  destination.destination_root = entry.destination_root;
  destination.hidden = entry.hidden;
  destination.last_known_session_count = entry.last_known_session_count;
  destination.last_import = entry.last_import;
  auto sessions = read_history_sessions(as_path(entry.destination_root));
  if (!sessions) {
    log::warn(kLogTarget, "Failed to read manifest (treating as missing)",
              {{"root", entry.destination_root}, {"error", sessions.error()}});
  } else {
    destination.sessions = std::move(*sessions);
  }
  destination.state = destination.sessions.empty() ? DestinationPresence::Missing : DestinationPresence::Present;
  return destination;
}

}  // namespace

// White space goes first, so " /Media/Photos/ " becomes "/media/photos", but a space before the
// last slash stays. A root of separators only gives the empty key. The result is for comparing;
// lower-cased, it may not name the folder on disk.
std::string trim_trailing_separators(std::string_view root) {
  std::string_view trimmed = text::trim(root);
  while (!trimmed.empty() && (trimmed.back() == '\\' || trimmed.back() == '/')) trimmed.remove_suffix(1);
  return text::to_lower(trimmed);
}

// Stores the text with its case and trailing separators; only the comparison uses the key. After
// "/mnt/Photos/", a later "/mnt/photos" is dropped and the list still holds "/mnt/Photos/".
void push_unique_root(std::vector<std::string>& roots, std::string_view root) {
  const std::string_view trimmed = text::trim(root);
  if (trimmed.empty()) return;
  const std::string key = trim_trailing_separators(trimmed);
  const auto same_key = [&](const std::string& known) { return trim_trailing_separators(known) == key; };
  if (std::any_of(roots.begin(), roots.end(), same_key)) return;
  roots.emplace_back(trimmed);
}

std::vector<HistoryDestination> collect_import_history(const AppConfig& config,
                                                       const std::vector<RegistryEntry>& entries) {
  const std::vector<std::string> roots = configured_roots(config);
  std::set<std::string> seen;
  std::vector<HistoryDestination> history;
  // Registry entries are all kept, even two with the same key; `seen` only holds back configured
  // roots.
  for (const RegistryEntry& entry : entries) {
    seen.insert(trim_trailing_separators(entry.destination_root));
    history.push_back(from_registry_entry(entry));
  }
  // configured_roots has already removed duplicates, so `seen` needs no additions here.
  for (const std::string& root : roots) {
    if (seen.contains(trim_trailing_separators(root))) continue;
    auto sessions = read_history_sessions(as_path(root));
    // With no registry entry there is nothing to show but sessions, so an unreadable or empty
    // manifest drops the root, without a log line.
    if (!sessions || sessions->empty()) continue;
    HistoryDestination destination;
    destination.destination_root = root;
    destination.state = DestinationPresence::Present;
    destination.sessions = std::move(*sessions);
    history.push_back(std::move(destination));
  }
  // std::string compares its bytes as unsigned char, which is UTF-8 code point order.
  std::stable_sort(history.begin(), history.end(), [](const HistoryDestination& a, const HistoryDestination& b) {
    // Upper case sorts before lower case: "/Z" comes before "/a".
    return a.destination_root < b.destination_root;
  });
  return history;
}

Result<nlohmann::ordered_json> read_import_history(SharedConfig& config, SharedManifestRegistry& registry) {
  // Copies, so that no lock is held while the manifests are read: a save or an import that
  // starts meanwhile does not wait for a large manifest.
  const AppConfig configured = [&] {
    std::lock_guard config_lock(config.mutex);
    return config.config;
  }();
  const std::vector<RegistryEntry> entries = [&] {
    std::shared_lock registry_lock(registry.mutex);
    return registry.registry.entries;
  }();
  const std::vector<HistoryDestination> history = collect_import_history(configured, entries);
  nlohmann::ordered_json reply = nlohmann::ordered_json::array();
  for (const HistoryDestination& destination : history) reply.push_back(destination.serialize());
  return reply;
}

Result<nlohmann::ordered_json> read_history_files(std::string_view root, std::uint64_t line_offset, std::uint64_t first,
                                                  std::uint64_t count) {
  auto files = read_session_files(as_path(root), line_offset, first, count);
  if (!files) return fail(files.error());
  // The entries in the manifest's own JSON form.
  ImportSession listing;
  // A session holding nothing but these files, so that import_session_to_json shapes the entries.
  listing.files = std::move(*files);
  return std::move(import_session_to_json(listing)["files"]);
}

Result<nlohmann::ordered_json> set_history_destination_hidden(std::string_view root, bool hidden,
                                                              SharedManifestRegistry& registry,
                                                              const RegistryPath& registry_path) {
  std::unique_lock lock(registry.mutex);
  bool found = false;
  // Assigns and returns in one step: update_saved_registry gets the result, and `found` keeps it
  // for the checks below.
  const auto hide = [&](ManifestRegistry& current) { return found = current.set_hidden(as_path(root), hidden); };
  auto saved = update_saved_registry(registry.registry, registry_path.path, hide);
  // When the entry is unknown and the save fails too, the save's error is the one returned.
  if (!found && saved) return fail(fmt::format("No registry entry for destination: {}", root));
  if (!saved) return fail(saved.error());
  return nullptr;
}

}  // namespace quarvelline::commands
