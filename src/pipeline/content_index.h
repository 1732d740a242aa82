// ContentIndex remembers, for the life of the process, every copy that a run made and
// verified, keyed by what identifies the source file and by the destination's position.
// Shared by every run; lookup() and insert() may be called from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "metadata/metadata.h"
#include "util/compact_path.h"

namespace quarvelline {

struct ContentKey {
  // The source's metadata has a non-blank camera serial and a capture time.
  struct Strong {
    std::string camera_serial;  // untrimmed
    LocalDateTime date_time;
    std::uint64_t size_bytes = 0;
    friend bool operator==(const Strong&, const Strong&) = default;
  };
  // Otherwise: the source's file name.
  struct Weak {
    std::string file_name;  // lossy UTF-8; empty when the path has no file name
    std::uint64_t size_bytes = 0;
    friend bool operator==(const Weak&, const Weak&) = default;
  };

  std::variant<Strong, Weak> form;

  // Never fails: metadata that could not be read gives a weak key.
  static ContentKey for_file(const std::filesystem::path& source, std::uint64_t size_bytes,
                             const MediaMetadata& metadata);

  friend bool operator==(const ContentKey&, const ContentKey&) = default;
};

struct ContentEntry {
  CompactPath destination;  // the verified copy
  std::string blake3_hash;  // hash of the source bytes copied
  std::uint64_t size_bytes = 0;

  friend bool operator==(const ContentEntry&, const ContentEntry&) = default;
};

class ContentIndex {
 public:
  std::optional<ContentEntry> lookup(const ContentKey& key, std::uint64_t dest_index) const;
  // Stores the entry, replacing the one under the same key and dest_index.
  void insert(const ContentKey& key, std::uint64_t dest_index, ContentEntry entry);

 private:
  struct Slot {
    ContentKey key;
    std::uint64_t dest_index = 0;
    friend bool operator==(const Slot&, const Slot&) = default;
  };
  struct SlotHash {
    std::size_t operator()(const Slot& slot) const;
  };

  mutable std::mutex mutex_;
  std::unordered_map<Slot, ContentEntry, SlotHash> entries_;  // Guarded by mutex_
};

}  // namespace quarvelline
