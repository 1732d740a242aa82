/*
 * Hands out chunk buffers from a mutex-guarded free list, allocating only when that list is empty.
 */
#include "pipeline/copier/chunk_pool.h"

namespace quarvelline {

ChunkPool::ChunkPool() : shared_(std::make_shared<Shared>()) {}

std::shared_ptr<ChunkBuffer> ChunkPool::acquire() {
  std::unique_ptr<std::byte[]> storage;
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->free.empty()) {
      // The buffer returned last is reused first, with its old bytes still in it.
      storage = std::move(shared_->free.back());
      shared_->free.pop_back();
    } else {
      ++shared_->allocated;
    }
  }
  // Allocated outside the lock; no value-initialisation, the reader fills it.
  if (!storage) storage = std::make_unique_for_overwrite<std::byte[]>(kChunkSize);

  auto* buffer = new ChunkBuffer(std::move(storage));
  return std::shared_ptr<ChunkBuffer>(buffer, [shared = shared_](ChunkBuffer* done) {
    // Frees the ChunkBuffer object itself; only its storage goes back to the list, so the next
    // acquire wraps it anew with size 0.
    std::unique_ptr<ChunkBuffer> owned(done);
    std::lock_guard lock(shared->mutex);
    shared->free.push_back(std::move(owned->storage_));
  });
}

std::size_t ChunkPool::allocated() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->allocated;
}

}  // namespace quarvelline
