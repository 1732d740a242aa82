// MetadataCache reads each file's metadata once per run: a source is read for its group, its
// target paths, its content key and its duplicate decisions, and a crafted file then costs
// one bounded read instead of several. It keeps the reads that failed, so the run can say
// which files lack their date and camera, and why. Only for files that do not change during
// the run (the sources). Any thread may call read() at once.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "metadata/metadata.h"

namespace quarvelline {

// A file whose metadata read failed, and why.
struct MetadataFailure {
  std::filesystem::path file;
  std::string reason;

  friend bool operator==(const MetadataFailure&, const MetadataFailure&) = default;
};

class MetadataCache {
 public:
  using Source = std::function<MetadataRead(const std::filesystem::path&)>;
  using Reader = std::function<MediaMetadata(const std::filesystem::path&)>;

  explicit MetadataCache(Source read = read_metadata) : read_(std::move(read)) {}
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
  // The files read so far whose read failed, ordered by their path's bytes.
  std::vector<MetadataFailure> failures() const;

 private:
  const Source read_;  // constant after construction
  mutable std::mutex mutex_;
  // Path bytes -> the record in its wire form (metadata_internal), a few dozen bytes where a
  // MediaMetadata takes over 400: a run keeps one per card file. Guarded by mutex_.
  std::unordered_map<std::string, std::string> entries_;
  // The records the wire form cannot carry (a reader's text that is not UTF-8 or too long),
  // kept whole. Guarded by mutex_.
  std::unordered_map<std::string, MediaMetadata> whole_entries_;
  std::map<std::string, std::string> failures_;  // path bytes -> reason; guarded by mutex_
};

}  // namespace quarvelline
