/*
 * Turns scanned groups into an ordered list of moves for a single step, the first enabled one that
 * moves. Each file passing that step's filter gets a destination and a flag for sharing a device
 * with the root. Sorting waits until the list is complete, and one failed destination discards it
 * all.
 */
#include "pipeline/move_plan.h"

#include <algorithm>
#include <variant>

#include "platform/file.h"
#include "util/path_key.h"

namespace quarvelline {
namespace {

const CopyToDirectory* first_moving_step(const PipelineConfig& config) {
  for (const auto& step : config.steps) {
    const auto* copy = std::get_if<CopyToDirectory>(&step);
    if (copy != nullptr && copy->enabled && copy->transfer_mode == TransferMode::Move) return copy;
  }
  return nullptr;
}

}  // namespace

Result<std::vector<MoveOp>> build_move_plan(const std::vector<ShotGroup>& groups, const PipelineConfig& config,
                                            const MetadataReader& read) {
  const CopyToDirectory* step = first_moving_step(config);
  if (step == nullptr) return std::vector<MoveOp>{};

  std::vector<MoveOp> plan;
  for (const ShotGroup& group : groups) {
    for (const ScannedFile& file : group.files) {
      if (!filter_accepts(step->file_filter, file, group)) continue;
      auto destination = target_path_for(*step, group, file, read);
      if (!destination) return fail(destination.error());
      // The time comes from the group's first file, so a group's files tie on time and shot,
      // leaving path to order them. front() is valid because this loop only runs for a non-empty
      // group.
      plan.push_back({.source = file.path,
                      .destination = std::move(*destination),
                      .shot = group.base_name,
                      .size_bytes = file.size_bytes,
                      .captured_at = group.files.front().modified,
                      .same_fs = same_fs(file.path, step->destination_root),
                      .duplicate_strategy = step->duplicate_strategy});
    }
  }
  std::ranges::stable_sort(plan, [&](const MoveOp& a, const MoveOp& b) {
    if (auto order = compare_capture_times(config.time_priority, a.captured_at, b.captured_at); order != 0) {
      return order < 0;
    }
    if (a.shot != b.shot) return a.shot < b.shot;
    return compare_paths(a.source, b.source) < 0;
  });
  return plan;
}

bool same_fs(const std::filesystem::path& source, const std::filesystem::path& destination_root) {
  if (destination_root.empty()) return false;
  auto source_stat = platform::stat(source);
  if (!source_stat) return false;
  // The root may not exist yet, so its nearest existing ancestor supplies the device id.
  auto root_stat = platform::stat(platform::nearest_existing_ancestor(destination_root));
  if (!root_stat) return false;
  // Equal ids don't guarantee a rename: move_one still falls back to copying on a cross-device
  // error.
  return source_stat->device == root_stat->device;
}

}  // namespace quarvelline
