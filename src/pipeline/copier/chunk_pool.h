// Chunks are the immutable, reference-counted buffers of at most 1 MiB in which the copy
// engine hands one source read to every writer. ChunkPool recycles their memory: a chunk
// whose last reference is dropped returns its buffer to the pool instead of freeing it.
// acquire() and chunk release may happen on any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "pipeline/copier/file_hash.h"

namespace quarvelline {

class ChunkBuffer {
 public:
  explicit ChunkBuffer(std::unique_ptr<std::byte[]> storage) : storage_(std::move(storage)) {}

  // The whole writable room, kChunkSize bytes; only the filler uses it.
  std::span<std::byte> room() { return {storage_.get(), kChunkSize}; }
  void set_size(std::size_t size) { size_ = size; }

  std::span<const std::byte> bytes() const { return {storage_.get(), size_}; }
  std::size_t size() const { return size_; }

 private:
  friend class ChunkPool;
  std::unique_ptr<std::byte[]> storage_;
  std::size_t size_ = 0;
};

// What the writers receive: shared and read-only.
using Chunk = std::shared_ptr<const ChunkBuffer>;

class ChunkPool {
 public:
  ChunkPool();

  // An empty buffer of kChunkSize bytes, recycled when one is free. Convert it to a Chunk
  // once filled; its memory comes back here when the last reference goes.
  std::shared_ptr<ChunkBuffer> acquire();

  // Buffers allocated so far (recycled ones are not counted again).
  std::size_t allocated() const;

 private:
  struct Shared {
    std::mutex mutex;
    // Guarded by mutex
    std::vector<std::unique_ptr<std::byte[]>> free;
    std::size_t allocated = 0;
  };
  // Chunks keep the free list alive, so they may outlive the pool.
  std::shared_ptr<Shared> shared_;
};

}  // namespace quarvelline
