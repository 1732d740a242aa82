// The move plan: one MoveOp per file that the first enabled moving step takes, in the
// order the run moves them, and whether each move can be a rename on one volume.
// Pure planning apart from metadata reads and stat calls; callable from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "config/config.h"
#include "pipeline/copy_plan.h"
#include "scan/shot_group.h"
#include "util/result.h"

namespace quarvelline {

struct MoveOp {
  CompactPath source;
  CompactPath destination;
  std::string shot;
  std::uint64_t size_bytes = 0;
  CaptureTime captured_at;
  bool same_fs = false;  // true: the run moves by rename
  DuplicateStrategy duplicate_strategy = DuplicateStrategy::OverwriteIfTimeMatches;

  friend bool operator==(const MoveOp&, const MoveOp&) = default;
};

// Plans the first enabled moving step; empty when there is none. Fails with the
// template's error text, and then no partial plan is returned.
[[nodiscard]] Result<std::vector<MoveOp>> build_move_plan(const std::vector<ShotGroup>& groups,
                                                          const PipelineConfig& config,
                                                          const MetadataReader& read = extract_metadata);

// True when `source` and the nearest existing ancestor of `destination_root` lie on the
// same volume (equal device ids). False whenever either cannot be stat'ed, so an
// uncertain move takes the copy, verify and delete road.
bool same_fs(const std::filesystem::path& source, const std::filesystem::path& destination_root);

}  // namespace quarvelline
