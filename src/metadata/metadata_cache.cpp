#include "metadata/metadata_cache.h"

namespace quarvelline {

MediaMetadata MetadataCache::read(const std::filesystem::path& path) {
  {
    std::lock_guard lock(mutex_);
    if (const auto it = entries_.find(path.native()); it != entries_.end()) return it->second;
  }
  // Read outside the lock: a slow file must not hold up other threads' lookups. Two threads
  // asking for one new file may both read it; the results are equal.
  MetadataRead read = read_(path);
  std::lock_guard lock(mutex_);
  if (read.failure) failures_.try_emplace(path.native(), std::move(*read.failure));
  return entries_.try_emplace(path.native(), std::move(read.metadata)).first->second;
}

std::vector<MetadataFailure> MetadataCache::failures() const {
  std::lock_guard lock(mutex_);
  std::vector<MetadataFailure> out;
  out.reserve(failures_.size());
  for (const auto& [file, reason] : failures_) out.push_back(MetadataFailure{file, reason});
  return out;
}

}  // namespace quarvelline
