// The two checks a run makes between planning and copying: every file an enabled filter
// takes is planned, and every receiving volume has room. They change nothing; callable
// from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include "config/config.h"
#include "pipeline/copy_plan.h"
#include "pipeline/move_plan.h"
#include "platform/file.h"
#include "scan/shot_group.h"
#include "util/result.h"

namespace quarvelline {

// Fails with "Safety check failed: ..." naming the files that an enabled step's filter
// takes but neither plan carries.
[[nodiscard]] Status check_plan_coverage(const std::vector<ShotGroup>& groups, const std::vector<CopyOp>& copy_plan,
                                         const std::vector<MoveOp>& move_plan, const PipelineConfig& config);

// The volume below an existing directory: its device, free bytes and block size.
using VolumeProbe = std::function<platform::IoResult<platform::VolumeSpace>(const std::filesystem::path&)>;

// Finds each target's probe location (the nearest existing directory above it), sums the
// sizes of the targets per volume, each file rounded up to whole blocks, and fails with
// "Insufficient disk space: ..." where a volume's total exceeds its free bytes, naming the
// deepest folder that holds all of that volume's locations. A location whose volume cannot
// be read is passed over. Messages are in path order. Only what will be written needs room:
// a target of `copies` that already holds a regular file of its source's size (most likely
// the copy an earlier import made, on a re-run after a full disk) is left out; should it
// differ after all, the copy engine reports the full disk when it writes. The targets of
// `moves` (cross-device moves, as copies) all count.
[[nodiscard]] Status check_disk_space(const std::vector<CopyOp>& copies,
                                      const VolumeProbe& probe = platform::volume_space,
                                      const std::vector<CopyOp>& moves = {});

// The directory whose volume check_disk_space measures for a target path.
std::filesystem::path probe_location(const std::filesystem::path& destination);

}  // namespace quarvelline
