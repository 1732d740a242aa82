// BLAKE3 hashing of whole files, the proof behind every copy: a file's hash, the same with
// the identity of the file read, and the same read from the device after the file's cached
// pages are dropped. Stateless; any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <system_error>

#include <tl/expected.hpp>

#include "platform/file.h"

namespace quarvelline {

// Files are read, hashed and handed over in chunks of this size.
inline constexpr std::size_t kChunkSize = 1024 * 1024;

// Incremental BLAKE3 with the 32-byte default output written as 64 lower-case hex digits.
class ContentHasher {
 public:
  ContentHasher();
  ~ContentHasher();
  ContentHasher(ContentHasher&&) noexcept;
  ContentHasher& operator=(ContentHasher&&) noexcept;

  void update(std::span<const std::byte> data);
  // The digest of everything added so far (the hasher may go on).
  std::string hex_digest() const;

 private:
  struct State;  // the BLAKE3 hasher, kept out of this header
  std::unique_ptr<State> state_;
};

// Called after every chunk hashed with its size; false stops the hashing.
using HashProgress = std::function<bool(std::uint64_t chunk_bytes)>;

struct HashError {
  enum class Kind {
    Io,           // opening or reading failed
    Interrupted,  // the progress callback asked to stop
  };
  Kind kind = Kind::Io;
  std::error_code error;
  std::string message;  // the system's error text, or "hash cancelled by caller"

  friend bool operator==(const HashError&, const HashError&) = default;
};

// A file's hash and what the file was when it had been read to its end.
struct HashedFile {
  std::string hash;
  platform::FileIdentity identity;

  friend bool operator==(const HashedFile&, const HashedFile&) = default;
};

// The hash text of the file's whole content. An empty file calls `on_chunk` never.
[[nodiscard]] tl::expected<std::string, HashError> hash_file(const std::filesystem::path& path,
                                                             const HashProgress& on_chunk);
// hash_file with a callback that never stops.
[[nodiscard]] tl::expected<std::string, HashError> hash_file(const std::filesystem::path& path);
// hash_file, with the identity of the file read (the status of its open descriptor after
// the last chunk).
[[nodiscard]] tl::expected<HashedFile, HashError> hash_file_as_read(const std::filesystem::path& path,
                                                                    const HashProgress& on_chunk);
[[nodiscard]] tl::expected<HashedFile, HashError> hash_file_as_read(const std::filesystem::path& path);

// Drops the cached pages of a durable file, so the next read comes from the device.
void drop_cached_pages(const std::filesystem::path& path);

// hash_file_as_read of a durable copy after its cached pages are dropped: the hash proves
// what is on the device, not what the page cache remembers.
[[nodiscard]] tl::expected<HashedFile, HashError> hash_from_device(
    const std::filesystem::path& path, const HashProgress& on_chunk = [](std::uint64_t) { return true; });

}  // namespace quarvelline
