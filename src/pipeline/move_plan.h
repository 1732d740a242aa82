// The move plan: one MoveOp per file that the first enabled moving step takes, in the
// order the run moves them, and whether each move can be a rename on one volume.
// Pure planning apart from metadata reads and stat calls; callable from any thread.
#pragma once

#include <filesystem>

namespace quarvelline {

// True when `source` and the nearest existing ancestor of `destination_root` lie on the
// same volume (equal device ids). False whenever either cannot be stat'ed, so an
// uncertain move takes the copy, verify and delete road.
bool same_fs(const std::filesystem::path& source, const std::filesystem::path& destination_root);

}  // namespace quarvelline
