/*
 * Keeps the run's claims in a map keyed by comparable path, with flags for written and relied-on
 * files and a counter for pending comparisons. Case-blind roots have to be registered before paths
 * below them are claimed: keys already stored are not folded again, so later lookups would miss
 * them. For such roots a second map lists claims by folder, which same_file_claimed uses to
 * compare files on disk.
 */
#include "pipeline/destination_claims.h"

#include <algorithm>

#include "platform/file.h"
#include "util/text.h"

namespace quarvelline {

void DestinationClaims::ignore_case_under(const std::filesystem::path& root) { case_blind_roots_.push_back(root); }

std::filesystem::path DestinationClaims::comparable(const std::filesystem::path& path) const {
  if (!under_case_blind_root(path)) return path;
  return std::filesystem::path(text::fold_every_case(path.native()));
}

bool DestinationClaims::under_case_blind_root(const std::filesystem::path& path) const {
  for (const auto& root : case_blind_roots_) {
    if (path_starts_with(path, root)) return true;
  }
  return false;
}

void DestinationClaims::claim(const std::filesystem::path& path, Kind kind) {
  Entry& entry = entries_[key_of(path)];
  if (!entry.in_folder_list && under_case_blind_root(path)) {
    // The path is stored as spelled, not folded, because same_file_claimed passes it to stat. The
    // flag keeps repeated claims from listing it twice.
    claimed_in_folder_[key_of(path.parent_path())].push_back(path);
    entry.in_folder_list = true;
  }
  switch (kind) {
    case Kind::Written: entry.written = true; break;
    case Kind::ReliedOn: entry.relied_on = true; break;
    case Kind::Pending: ++entry.pending; break;
  }
}

void DestinationClaims::settle_pending(const std::filesystem::path& path) {
  const auto it = entries_.find(key_of(path));
  // The entry stays at zero pending, which is why claimed() tests the fields and not mere
  // presence.
  if (it != entries_.end() && it->second.pending > 0) --it->second.pending;
}

const DestinationClaims::Entry* DestinationClaims::find(const std::filesystem::path& path) const {
  const auto it = entries_.find(key_of(path));
  return it == entries_.end() ? nullptr : &it->second;
}

bool DestinationClaims::written(const std::filesystem::path& path) const {
  const Entry* entry = find(path);
  return entry != nullptr && entry->written;
}

bool DestinationClaims::claimed(const std::filesystem::path& path) const {
  const Entry* entry = find(path);
  return entry != nullptr && (entry->written || entry->relied_on || entry->pending > 0);
}

bool DestinationClaims::same_file_claimed(const std::filesystem::path& path) const {
  if (!under_case_blind_root(path)) return false;
  const auto folder = claimed_in_folder_.find(key_of(path.parent_path()));
  if (folder == claimed_in_folder_.end()) return false;
  const auto existing = platform::stat(path);
  if (!existing) return false;
  return std::any_of(folder->second.begin(), folder->second.end(), [&](const std::filesystem::path& claimed) {
    // A claimed file that is not on the disk yet fails here and counts as no match.
    const auto other = platform::stat(claimed);
    return other && other->device == existing->device && other->inode == existing->inode;
  });
}

}  // namespace quarvelline
