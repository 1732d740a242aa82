// MetadataCache reads each file's metadata once per run: a source is read for its group, its
// target paths, its content key and its duplicate decisions, and a crafted file then costs
// one bounded read instead of several. Only for files that do not change during the run
// (the sources). Any thread may call read() at once.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "metadata/metadata.h"

namespace quarvelline {

class MetadataCache {
 public:
  using Reader = std::function<MediaMetadata(const std::filesystem::path&)>;

  explicit MetadataCache(Reader read = extract_metadata) : read_(std::move(read)) {}
  MetadataCache(const MetadataCache&) = delete;
  MetadataCache& operator=(const MetadataCache&) = delete;

  // The metadata of `path` (by its bytes), read on the first call.
  MediaMetadata read(const std::filesystem::path& path);
  // Lets the entry of `path` go once nothing will ask for it again; a later read() reads
  // the file afresh.
  void forget(const std::filesystem::path& path);
  // read() as a function object; it refers to this cache, which must outlive it.
  Reader reader() {
    return [this](const std::filesystem::path& path) { return read(path); };
  }

 private:
  const Reader read_;  // constant after construction
  std::mutex mutex_;
  // Path bytes -> the record in its wire form (metadata_internal), a few dozen bytes where a
  // MediaMetadata takes over 400: a run keeps one per card file. Guarded by mutex_.
  std::unordered_map<std::string, std::string> entries_;
};

}  // namespace quarvelline
