// What one status bar shows: state texts, the percentage, byte counts, remaining time,
// destination rows and the summary of a finished import.

import type {
  DestinationStatus,
  ImportSummary,
  PipelineStateName,
  PipelineStatus,
} from "../../client/types";
import { formatBytes, formatDuration } from "../../format/format";

const STATE_TEXT: Record<PipelineStateName, string> = {
  Idle: "Ready",
  Scanning: "Scanning...",
  Copying: "Copying...",
  Verifying: "Verifying...",
  Moving: "Moving...",
  Cleaning: "Cleaning up...",
  Complete: "Import complete",
  Cancelled: "Cancelled",
  Error: "Error",
};

export function stateText(state: PipelineStateName): string {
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

/** Whole-number percentage: of the verified bytes while verifying (when known), else of the
 *  source bytes copied. */
export function progressPercent(p: PipelineStatus): number {
  if (p.state === "Verifying" && p.total_verify_bytes > 0) {
    return Math.round((p.verified_bytes / p.total_verify_bytes) * 100);
  }
  if (p.total_bytes === 0) return 0;
  return Math.round((p.copied_bytes / p.total_bytes) * 100);
}

export function bytesText(p: PipelineStatus): string | null {
  if (p.state === "Verifying") {
    return p.total_verify_bytes > 0 ? `${formatBytes(p.verified_bytes)} / ${formatBytes(p.total_verify_bytes)}` : null;
  }
  return p.total_bytes > 0 ? `${formatBytes(p.copied_bytes)} / ${formatBytes(p.total_bytes)}` : null;
}

export function speedText(speed: number): string | null {
  return speed > 0 ? `${formatBytes(speed)}/s` : null;
}

/** "~{time} left" while copying or verifying has bytes to go at a known speed. */
export function etaText(p: PipelineStatus, speed: number): string | null {
  if (speed <= 0) return null;
  let remaining = 0;
  if (p.state === "Copying") remaining = p.total_bytes - p.copied_bytes;
  else if (p.state === "Verifying") remaining = p.total_verify_bytes - p.verified_bytes;
  if (remaining <= 0) return null;
  return `~${formatDuration(remaining / speed)} left`;
}

/** The text after the last slash or backslash. */
export function fileNameOf(path: string): string {
  return path.slice(Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\")) + 1);
}

export function destStatusIcon(d: DestinationStatus): string {
  if (d.state === "ready") return "✓";
  if (d.state === "error") return "✗";
  return "…";
}

export function destStatusLabel(d: DestinationStatus): string {
  const n = d.dest_index + 1;
  if (d.state === "ready") return `Destination ${n}: Ready for editing (${d.verified_files} files verified)`;
  if (d.state === "error") return `Destination ${n}: Verification error`;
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
}

/** Copied (always), skipped and moved. */
export function transferStats(s: ImportSummary): SummaryStat[] {
  const stats = [{ text: `${s.files_copied} copied`, className: "summary-stat" }];
  if (s.files_skipped > 0) stats.push({ text: `${s.files_skipped} skipped`, className: "summary-stat" });
  if (s.files_moved > 0) stats.push({ text: `${s.files_moved} moved`, className: "summary-stat" });
  return stats;
}

/** Verified, verification failures and deletions, each only when there are any. */
export function outcomeStats(s: ImportSummary): SummaryStat[] {
  const stats: SummaryStat[] = [];
  if (s.files_verified > 0) stats.push({ text: `${s.files_verified} verified`, className: "summary-stat summary-ok" });
  if (s.verification_failures > 0) {
    stats.push({ text: `${s.verification_failures} verification failures`, className: "summary-stat summary-fail" });
  }
  if (s.files_deleted > 0) {
    stats.push({ text: `${s.files_deleted} deleted from source`, className: "summary-stat" });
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
  return `${count} error${count === 1 ? "" : "s"} — ${open ? "hide details" : "show details"}`;
}

/** The file an error names, shown by its name; the whole text when it ends in a separator. */
export function errorFileName(path: string): string {
  return fileNameOf(path) || path;
}
