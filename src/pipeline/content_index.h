// ContentIndex remembers, for the life of the process, every copy that a run made and
// verified, keyed by what identifies the source file and by the destination's position.
// Shared by every run; lookup() and insert() may be called from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory_resource>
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
  // `upstream` gives the index its memory, in large blocks.
  explicit ContentIndex(std::pmr::memory_resource* upstream = std::pmr::new_delete_resource()) : memory_(upstream) {}
  ContentIndex(const ContentIndex&) = delete;
  ContentIndex& operator=(const ContentIndex&) = delete;

  std::optional<ContentEntry> lookup(const ContentKey& key, std::uint64_t dest_index) const;
  // Stores the entry, replacing the one under the same key and dest_index.
  void insert(const ContentKey& key, std::uint64_t dest_index, ContentEntry entry);

 private:
  struct Stored {
    std::pmr::string destination;
    std::pmr::string blake3_hash;
    std::uint64_t size_bytes = 0;
  };

  mutable std::mutex mutex_;
  // The entries live in memory of their own, taken in large blocks. Filled from the general
  // heap at the end of a run, the index would hold on to pages all over the memory the run
  // then frees, and that memory could not go back to the system. Guarded by mutex_.
  std::pmr::unsynchronized_pool_resource memory_;
  // Key: the entry's destination index and content key as bytes. Guarded by mutex_.
  std::pmr::unordered_map<std::pmr::string, Stored> entries_{&memory_};
};

}  // namespace quarvelline
