// The duplicate strategies as one table: what a copy or a move does with a destination
// where a file already is. Pure functions of what the run found; any thread may call them.
#pragma once

#include "config/config.h"

namespace quarvelline {

struct MediaMetadata;

enum class SizeMatch { Same, Different };

// Same: both capture times known and equal, the camera serials equal or unknown on a side.
// Different: both times known, and the times or the serials differ. Unknown: a time missing.
enum class ShotMatch { Same, Different, Unknown };

// Whether this run wrote the file there, relies on it or still has to compare it: such a
// file is never replaced by the run.
enum class RunClaim { None, Claimed };

enum class TargetAction {
  // Same size: the contents are compared after the copy phase, so the copies of the other
  // files are not held up (copies only).
  Defer,
  // The file there is relied on as the copy when it holds the source's content; otherwise
  // the source is written beside it under a duplicate name.
  RelyOrDuplicate,
  // The same, but a different file there is replaced.
  RelyOrOverwrite,
  // Written beside it under a duplicate name without comparing.
  Duplicate,
  // Written over it without comparing.
  Overwrite,
};

struct TargetDecision {
  TargetAction action = TargetAction::Duplicate;
  // For Defer: the strategy that settles a difference the comparison finds.
  DuplicateStrategy deferred_as = DuplicateStrategy::PreserveBoth;

  friend bool operator==(const TargetDecision&, const TargetDecision&) = default;
};

// True for the actions that may replace the file there.
inline bool replaces(TargetAction action) {
  return action == TargetAction::Overwrite || action == TargetAction::RelyOrOverwrite;
}

// True when the decision looks at the capture of the file there (reading it costs a
// metadata read, so callers pass ShotMatch::Unknown otherwise).
bool decision_needs_shot(DuplicateStrategy strategy);

ShotMatch compare_shots(const MediaMetadata& source, const MediaMetadata& existing);

TargetDecision decide_copy_target(DuplicateStrategy strategy, SizeMatch size, ShotMatch shot, RunClaim claim);

// Moves never defer: the source has to be read for the move anyway.
TargetDecision decide_move_target(DuplicateStrategy strategy, ShotMatch shot, RunClaim claim);

}  // namespace quarvelline
