#include "pipeline/move_plan.h"

#include "platform/file.h"

namespace quarvelline {

bool same_fs(const std::filesystem::path& source, const std::filesystem::path& destination_root) {
  if (destination_root.empty()) return false;
  auto source_stat = platform::stat(source);
  if (!source_stat) return false;
  auto root_stat = platform::stat(platform::nearest_existing_ancestor(destination_root));
  if (!root_stat) return false;
  return source_stat->device == root_stat->device;
}

}  // namespace quarvelline
