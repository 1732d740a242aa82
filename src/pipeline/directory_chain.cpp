/*
 * Walks from a directory up to the edge of its volume, and syncs each directory on that way.
 */
#include "pipeline/directory_chain.h"

namespace quarvelline {

std::vector<std::filesystem::path> directory_chain(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> chain = {dir};
  const auto volume = platform::stat(dir);
  if (!volume) return chain;
  // A relative path ends when no parent is left; the root ends the loop because it is its own
  // parent.
  for (auto current = dir; current.has_parent_path() && current.parent_path() != current;) {
    current = current.parent_path();
    const auto parent = platform::stat(current);
    if (!parent || parent->device != volume->device) break;
    chain.push_back(current);
  }
  return chain;
}

platform::IoResult<void> sync_directory_chain(const std::filesystem::path& dir) {
  for (const auto& each : directory_chain(dir)) {
    if (auto synced = platform::sync_directory(each); !synced) return synced;
  }
  return {};
}

}  // namespace quarvelline
