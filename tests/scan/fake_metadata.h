// Metadata stand-in for scan tests: fixed records keyed by path, a count of reads.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "metadata/metadata.h"
#include "scan/shot_group.h"
#include "support/photos.h"

namespace quarvelline::testing {

class FakeMetadata {
 public:
  void set(const std::filesystem::path& path, MediaMetadata metadata) { records_[path.native()] = std::move(metadata); }
  void set_date(const std::filesystem::path& path, LocalDateTime when) {
    MediaMetadata m;
    m.date_time = when;
    set(path, m);
  }

  // Files without a record give the names only, as a file without metadata does.
  MetadataReader reader() {
    return [this](const std::filesystem::path& path) {
      std::lock_guard lock(mutex_);  // the card scan reads on several threads
      ++reads;
      read_paths.push_back(path);
      auto it = records_.find(path.native());
      MediaMetadata m = it == records_.end() ? MediaMetadata{} : it->second;
      const FileNameParts parts = split_file_name(path);
      m.original_filename = parts.stem;
      m.original_extension = parts.extension;
      return m;
    };
  }

  int reads = 0;
  std::vector<std::filesystem::path> read_paths;

 private:
  std::mutex mutex_;
  std::map<std::string, MediaMetadata> records_;
};

}  // namespace quarvelline::testing
