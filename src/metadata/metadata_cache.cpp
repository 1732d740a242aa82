#include "metadata/metadata_cache.h"

#include <cassert>
#include <optional>

#include "metadata/internal_wire.h"

namespace quarvelline {

MediaMetadata MetadataCache::read(const std::filesystem::path& path) {
  {
    std::lock_guard lock(mutex_);
    if (const auto it = entries_.find(path.native()); it != entries_.end()) {
      std::optional<MediaMetadata> kept = metadata_internal::decode_metadata(it->second);
      assert(kept && "an entry holds what encode_metadata wrote");
      return std::move(*kept);
    }
  }
  // Read outside the lock: a slow file must not hold up other threads' lookups. Two threads
  // asking for one new file may both read it; the results are equal.
  MediaMetadata metadata = read_(path);
  std::string encoded = metadata_internal::encode_metadata(metadata);
  encoded.shrink_to_fit();
  std::lock_guard lock(mutex_);
  const auto [it, inserted] = entries_.try_emplace(path.native(), std::move(encoded));
  if (inserted) return metadata;
  // Another thread read it first: every caller gets the one record kept.
  return metadata_internal::decode_metadata(it->second).value();
}

void MetadataCache::forget(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  entries_.erase(path.native());
}

}  // namespace quarvelline
