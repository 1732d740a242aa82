#include "metadata/metadata_cache.h"

#include <optional>

#include "metadata/internal_wire.h"

namespace quarvelline {

namespace {

std::optional<MediaMetadata> decode(const std::string& encoded) {
  std::optional<MetadataRead> read = metadata_internal::decode_metadata(encoded);
  if (!read) return std::nullopt;
  return std::move(read->metadata);
}

}  // namespace

MediaMetadata MetadataCache::read(const std::filesystem::path& path) {
  {
    std::lock_guard lock(mutex_);
    if (const auto it = entries_.find(path.native()); it != entries_.end()) return decode(it->second).value();
    if (const auto it = whole_entries_.find(path.native()); it != whole_entries_.end()) return it->second;
  }
  // Read outside the lock: a slow file must not hold up other threads' lookups. Two threads
  // asking for one new file may both read it; the results are equal.
  MetadataRead read = read_(path);
  std::string encoded = metadata_internal::encode_metadata(MetadataRead{read.metadata, std::nullopt});
  encoded.shrink_to_fit();
  const bool compact = decode(encoded).has_value();
  std::lock_guard lock(mutex_);
  if (read.failure) failures_.try_emplace(path.native(), std::move(*read.failure));
  if (!compact) return whole_entries_.try_emplace(path.native(), std::move(read.metadata)).first->second;
  const auto [it, inserted] = entries_.try_emplace(path.native(), std::move(encoded));
  if (inserted) return std::move(read.metadata);
  // Another thread read it first: every caller gets the one record kept.
  return decode(it->second).value();
}

void MetadataCache::forget(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  entries_.erase(path.native());
  whole_entries_.erase(path.native());
}

std::vector<MetadataFailure> MetadataCache::failures() const {
  std::lock_guard lock(mutex_);
  std::vector<MetadataFailure> out;
  out.reserve(failures_.size());
  for (const auto& [file, reason] : failures_) out.push_back(MetadataFailure{file, reason});
  return out;
}

}  // namespace quarvelline
