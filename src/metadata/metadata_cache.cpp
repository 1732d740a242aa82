#include "metadata/metadata_cache.h"

namespace quarvelline {

MediaMetadata MetadataCache::read(const std::filesystem::path& path) {
  {
    std::lock_guard lock(mutex_);
    if (const auto it = entries_.find(path.native()); it != entries_.end()) return it->second;
  }
  // Read outside the lock: a slow file must not hold up other threads' lookups. Two threads
  // asking for one new file may both read it; the results are equal.
  MediaMetadata metadata = read_(path);
  std::lock_guard lock(mutex_);
  return entries_.try_emplace(path.native(), std::move(metadata)).first->second;
}

void MetadataCache::forget(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  entries_.erase(path.native());
}

}  // namespace quarvelline
