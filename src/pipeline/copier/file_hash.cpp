/*
 * Reads a file chunk by chunk in one loop, hash_file_as_read, which feeds a BLAKE3 hasher and
 * reports each chunk to a callback. The other hashing functions all end in that loop, and differ
 * in discarding the identity, supplying a callback that never stops or dropping cached pages
 * first. Failures come back as HashError values, and a hash is returned only once the end of the
 * file was reached.
 */
#include "pipeline/copier/file_hash.h"

#include <utility>

#include <blake3.h>

namespace quarvelline {
namespace {

constexpr std::string_view kHashCancelled = "hash cancelled by caller";

HashError io_failure(const std::error_code& error) {
  return HashError{HashError::Kind::Io, error, platform::error_text(error)};
}

}  // namespace

struct ContentHasher::State {
  blake3_hasher hasher;
};

ContentHasher::ContentHasher() : state_(std::make_unique<State>()) { blake3_hasher_init(&state_->hasher); }
// Defined here because unique_ptr needs the complete State to delete it.
ContentHasher::~ContentHasher() = default;
ContentHasher::ContentHasher(ContentHasher&&) noexcept = default;
// A moved-from hasher has a null state_, so it may only be destroyed or assigned to.
ContentHasher& ContentHasher::operator=(ContentHasher&&) noexcept = default;

void ContentHasher::update(std::span<const std::byte> data) {
  blake3_hasher_update(&state_->hasher, data.data(), data.size());
}

std::string ContentHasher::hex_digest() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::uint8_t digest[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&state_->hasher, digest, BLAKE3_OUT_LEN);
  std::string text;
  text.reserve(2 * BLAKE3_OUT_LEN);
  for (std::uint8_t byte : digest) {
    // High half first: byte 0x0A becomes "0a".
    text += kHex[byte >> 4];
    text += kHex[byte & 0xF];
  }
  return text;
}

tl::expected<HashedFile, HashError> hash_file_as_read(const std::filesystem::path& path, const HashProgress& on_chunk) {
  auto input = platform::File::open_read(path);
  if (!input) return tl::unexpected(io_failure(input.error()));
  auto buffer = std::make_unique_for_overwrite<std::byte[]>(kChunkSize);
  ContentHasher hasher;
  while (true) {
    auto got = input->read(std::span(buffer.get(), kChunkSize));
    if (!got) return tl::unexpected(io_failure(got.error()));
    if (*got == 0) break;
    hasher.update(std::span<const std::byte>(buffer.get(), *got));
    // Asked after the chunk is hashed, so a stop at the last chunk still gives Interrupted, not a
    // hash.
    if (!on_chunk(*got)) {
      return tl::unexpected(HashError{HashError::Kind::Interrupted, std::make_error_code(std::errc::interrupted),
                                      std::string(kHashCancelled)});
    }
  }
  // Asks the open file, not the path, which may name another file by now.
  auto read_as = input->stat();
  if (!read_as) return tl::unexpected(io_failure(read_as.error()));
  return HashedFile{hasher.hex_digest(), platform::identity_of(*read_as)};
}

tl::expected<HashedFile, HashError> hash_file_as_read(const std::filesystem::path& path) {
  return hash_file_as_read(path, [](std::uint64_t) { return true; });
}

tl::expected<std::string, HashError> hash_file(const std::filesystem::path& path, const HashProgress& on_chunk) {
  return hash_file_as_read(path, on_chunk).map([](HashedFile&& hashed) { return std::move(hashed.hash); });
}

tl::expected<std::string, HashError> hash_file(const std::filesystem::path& path) {
  return hash_file(path, [](std::uint64_t) { return true; });
}

void drop_cached_pages(const std::filesystem::path& path) {
  // Best effort: a failed open is ignored here, and hash_from_device reports it when it opens the
  // file itself.
  if (auto file = platform::File::open_read(path)) file->drop_cache();
}

tl::expected<HashedFile, HashError> hash_from_device(const std::filesystem::path& path, const HashProgress& on_chunk) {
  drop_cached_pages(path);
  return hash_file_as_read(path, on_chunk);
}

}  // namespace quarvelline
