/*
 * Hashes a string held in memory with a single update and returns the digest as hex text.
 */
#include "engine_test_helpers.h"

#include <cstdio>
#include <cstdlib>

#include "pipeline/copier/file_hash.h"

namespace quarvelline::testing {

std::string hash_of(const std::string& content) {
  ContentHasher hasher;
  hasher.update(std::as_bytes(std::span(content.data(), content.size())));
  return hasher.hex_digest();
}

}  // namespace quarvelline::testing
