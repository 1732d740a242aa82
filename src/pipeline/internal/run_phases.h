// The phases of one run between the plans and the deletion, each in its own file. Called
// from the run's thread only, in this order: copy_one for every copy operation, then
// verify_copies once the writers and the inline verifier have ended, then move_one for
// every move operation.
#pragma once

#include <vector>

#include "pipeline/internal/run_state.h"

namespace quarvelline {

struct CopyOp;
struct MoveOp;

// Decides what each target of `op` gets (a copy, a duplicate name, the file already there,
// a comparison after the copy phase), holds those paths against other imports and hands
// the copies to the writers.
OpEnd copy_one(RunState& run, WriterPool& pool, ProgressReporter& copying_reporter, const CopyOp& op);

// Applies the inline verifier's results that came since the last call to the records of
// their copies. Called after each copy operation, and by verify_copies.
void take_inline_results(RunState& run);

enum class VerificationEnd { Finished, Cancelled };

// Proves every copy of the copy phase: takes back the records of copies a failed writer
// never made, applies the inline verifier's results, settles the deferred comparisons and
// reads back what the inline verifier did not. Once finished, sets each destination's state.
VerificationEnd verify_copies(RunState& run, const std::vector<WriterFailure>& reports);

// Moves one file: by rename on one file system, else by copy, read-back and deletion.
OpEnd move_one(RunState& run, const MoveOp& op);

}  // namespace quarvelline
