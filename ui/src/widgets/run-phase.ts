// What a progress display shows of a run's status, shared by the Dashboard and the Organize view.
//
// While a run copies, its verifier reads every copy back as soon as the copy is written
// (`verified_bytes` of `total_verify_bytes`). Once every file has been copied, that read-back is
// all that is left of the phase, so it is shown as verifying, with its own figures, although the
// run still reports `Copying`. While copying goes on, the read-back is shown beside the copy.

import type { PipelineStateName, PipelineStatus } from "../client/types";
import { formatBytes } from "../format/format";

type Counters = Pick<
  PipelineStatus,
  "state" | "total_files" | "completed_files" | "total_bytes" | "copied_bytes" | "total_verify_bytes" | "verified_bytes"
>;

function readBackPending(p: Counters): boolean {
  return p.total_verify_bytes > 0 && p.verified_bytes < p.total_verify_bytes;
}

/** Every file has had its turn: copied, skipped or failed counts do not matter here, only that
 *  the source side is through (a failed file leaves the byte count short, not the file count). */
function copyingDone(p: Counters): boolean {
  return p.completed_files >= p.total_files || p.copied_bytes >= p.total_bytes;
}

/** The state a display names: `Verifying` for a copy phase that only waits for its read-back. */
export function shownState(p: Counters): PipelineStateName {
  if (p.state === "Copying" && readBackPending(p) && copyingDone(p)) return "Verifying";
  return p.state;
}

const STATE_TEXT: Readonly<Record<PipelineStateName, string>> = {
  Idle: "Ready",
  Scanning: "Scanning...",
  Copying: "Copying...",
  Verifying: "Verifying...",
  Moving: "Moving...",
  Cleaning: "Cleaning up...",
  Complete: "Complete",
  Cancelled: "Cancelled",
  Error: "Error",
};

/** The words of a run's state line. */
export function runStateText(state: PipelineStateName): string {
  return STATE_TEXT[state];
}

export function stateClass(state: PipelineStateName): string {
  return `status-state state-${state.toLowerCase()}`;
}

export function isTerminalState(state: PipelineStateName): boolean {
  return state === "Complete" || state === "Cancelled" || state === "Error";
}

export function showsProgressBar(state: PipelineStateName): boolean {
  return state === "Copying" || state === "Verifying";
}

function percentOf(done: number, total: number): number {
  if (total <= 0) return 0;
  return Math.round((Math.min(done, total) / total) * 100);
}

/** The done and total bytes of the shown phase: the read-back while verifying (null while its
 *  total is unknown), else the source bytes copied (null when there are none to copy). */
export function progressBytes(p: Counters): [done: number, total: number] | null {
  if (shownState(p) === "Verifying") {
    return p.total_verify_bytes > 0 ? [p.verified_bytes, p.total_verify_bytes] : null;
  }
  return p.total_bytes > 0 ? [p.copied_bytes, p.total_bytes] : null;
}

/** The shown phase's bytes as "done / total", or null when they are not known. */
export function bytesText(p: Counters): string | null {
  const pair = progressBytes(p);
  return pair === null ? null : `${formatBytes(pair[0])} / ${formatBytes(pair[1])}`;
}

/** Whole-number percentage of the shown phase: of the bytes read back while verifying (when
 *  their total is known), else of the source bytes copied; 0 when there is nothing to count. */
export function progressPercent(p: Counters): number {
  if (shownState(p) === "Verifying" && p.total_verify_bytes > 0) {
    return percentOf(p.verified_bytes, p.total_verify_bytes);
  }
  return percentOf(p.copied_bytes, p.total_bytes);
}

/** The read-back's percentage while copying goes on beside it; null when there is none to show. */
export function readBackPercent(p: Counters): number | null {
  if (shownState(p) !== "Copying" || p.total_verify_bytes <= 0) return null;
  return percentOf(p.verified_bytes, p.total_verify_bytes);
}
