#include "pipeline/destination_claims.h"

#include "util/text.h"

namespace quarvelline {

void DestinationClaims::ignore_case_under(const std::filesystem::path& root) { case_blind_roots_.push_back(root); }

std::filesystem::path DestinationClaims::comparable(const std::filesystem::path& path) const {
  for (const auto& root : case_blind_roots_) {
    if (path_starts_with(path, root)) return std::filesystem::path(text::to_lower(text::lossy_utf8(path.native())));
  }
  return path;
}

void DestinationClaims::claim(const std::filesystem::path& path, Kind kind) {
  Entry& entry = entries_[key_of(path)];
  switch (kind) {
    case Kind::Written: entry.written = true; break;
    case Kind::ReliedOn: entry.relied_on = true; break;
    case Kind::Pending: ++entry.pending; break;
  }
}

void DestinationClaims::settle_pending(const std::filesystem::path& path) {
  const auto it = entries_.find(key_of(path));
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

}  // namespace quarvelline
