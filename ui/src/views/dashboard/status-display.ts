// What one status bar shows beside the figures every run display shares (run-phase.ts): its
// state text, speed, remaining time, destination rows and the summary of a finished import.

import type {
  DestinationStatus,
  ImportSummary,
  PipelineStateName,
  PipelineStatus,
} from "../../client/types";
import { countText, formatBytes, formatDuration } from "../../format/format";
import { progressBytes, runStateText, shownState } from "../../widgets/run-phase";

/** The state line of an import whose delete question waits for the user. */
export const AWAITING_ANSWER_TEXT = "Waiting for your answer";

/** A run's state line, where a finished run is an import. */
export function stateText(state: PipelineStateName): string {
  return state === "Complete" ? "Import complete" : runStateText(state);
}

export function speedText(speed: number): string | null {
  return speed > 0 ? `${formatBytes(speed)}/s` : null;
}

/** "~{time} left" while copying or verifying has bytes to go at a known speed. */
export function etaText(p: PipelineStatus, speed: number): string | null {
  if (speed <= 0) return null;
  const shown = shownState(p);
  if (shown !== "Copying" && shown !== "Verifying") return null;
  const pair = progressBytes(p);
  const remaining = pair === null ? 0 : pair[1] - pair[0];
  if (remaining <= 0) return null;
  return `~${formatDuration(remaining / speed)} left`;
}

/** The text after the last slash or backslash. */
export function fileNameOf(path: string): string {
  return path.slice(Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\")) + 1);
}

/** A check for a ready destination, a cross for a failed one, an ellipsis while it is in work. */
export function destStatusIcon(d: DestinationStatus): "check" | "cross" | "…" {
  if (d.state === "ready") return "check";
  if (d.state === "error") return "cross";
  return "…";
}

/** Destination rows in destination order, whatever order the status lists them in. */
export function sortedDestinations(statuses: readonly DestinationStatus[]): DestinationStatus[] {
  return [...statuses].sort((a, b) => a.dest_index - b.dest_index);
}

export function destStatusLabel(d: DestinationStatus): string {
  const n = d.dest_index + 1;
  if (d.state === "ready") return `Destination ${n}: Ready for editing (${countText(d.verified_files, "file")} verified)`;
  // The first error there says what the user can mend (a full disk, a folder that cannot be
  // written); a status without it is one from before the error was known.
  if (d.state === "error") return `Destination ${n}: ${d.error ?? "Verification error"}`;
  return `Destination ${n}: Verifying…`;
}

export function summaryClass(summary: ImportSummary): string {
  if (summary.status === "cancelled") return "status-summary summary-cancelled";
  if (summary.status === "error") return "status-summary summary-error";
  return "status-summary";
}

export interface SummaryStat {
  text: string;
  className: string;
  title?: string;
}

/** Copied (always), skipped and moved. */
export function transferStats(s: ImportSummary): SummaryStat[] {
  const stats = [{ text: `${s.files_copied} copied`, className: "summary-stat" }];
  if (s.files_skipped > 0) stats.push({ text: `${s.files_skipped} skipped`, className: "summary-stat" });
  if (s.files_moved > 0) stats.push({ text: `${s.files_moved} moved`, className: "summary-stat" });
  return stats;
}

/** Verified, verification failures, deletions and files left on the source, each only when
 *  there are any. */
export function outcomeStats(s: ImportSummary): SummaryStat[] {
  const stats: SummaryStat[] = [];
  if (s.files_verified > 0) stats.push({ text: `${s.files_verified} verified`, className: "summary-stat summary-ok" });
  if (s.verification_failures > 0) {
    stats.push({ text: countText(s.verification_failures, "verification failure"), className: "summary-stat summary-fail" });
  }
  if (s.files_deleted > 0) {
    stats.push({ text: `${s.files_deleted} deleted from source`, className: "summary-stat" });
  }
  const left = s.files_not_imported ?? 0;
  if (left > 0) {
    stats.push({
      text: `${countText(left, "file")} not imported`,
      className: "summary-stat summary-left",
      title: "Left on the source: no destination takes these file types. The Activity log names them.",
    });
  }
  return stats;
}

function unverifiedReason(status: ImportSummary["status"]): string {
  if (status === "cancelled") return "cancelled before verification";
  if (status === "error") return "import failed before verification";
  return "verification incomplete";
}

export function unverifiedText(s: ImportSummary): string | null {
  const n = s.files_unverified;
  if (n <= 0) return null;
  return `${n} copied ${n === 1 ? "file" : "files"} not yet verified — ${unverifiedReason(s.status)}. Re-import to verify.`;
}

/** Bytes copied, duration and, when both are known, the average rate. */
export function summaryMeta(s: ImportSummary): string[] {
  const parts = [formatBytes(s.total_bytes_copied), formatDuration(s.duration_secs)];
  if (s.duration_secs > 0 && s.total_bytes_copied > 0) {
    parts.push(`${formatBytes(s.total_bytes_copied / s.duration_secs)}/s avg`);
  }
  return parts;
}

export function errorsToggleText(count: number, open: boolean): string {
  return `${countText(count, "error")} — ${open ? "hide details" : "show details"}`;
}

/** The file an error names, shown by its name; the whole text when it ends in a separator. */
export function errorFileName(path: string): string {
  return fileNameOf(path) || path;
}
