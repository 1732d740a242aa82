// Rules of the History view: which destinations are listed, what the header counts, and the
// texts of a destination and of one import session. Pure; the date formatter can be pinned.

import type {
  HistoryDestination,
  HistorySession,
  ImportSummary,
  ManifestFileEntry,
  PipelineErrorEntry,
  SummaryStatus,
} from "../../client/types";
import { countText, formatBytes, formatHistoryDate, formatSessionDuration } from "../../format/format";

type FormatDate = (timestamp: string) => string;

export function visibleDestinations(
  destinations: readonly HistoryDestination[],
  showHidden: boolean,
): readonly HistoryDestination[] {
  return showHidden ? destinations : destinations.filter((destination) => !destination.hidden);
}

export function hiddenCount(destinations: readonly HistoryDestination[]): number {
  return destinations.filter((destination) => destination.hidden).length;
}

/** The number of imports of the destinations listed: an import that wrote to several of them
 *  left a line in each, with its source and its summary alike. */
export function sessionTotal(visible: readonly HistoryDestination[]): number {
  const imports = new Set<string>();
  for (const destination of visible) {
    for (const session of destination.sessions) imports.add(JSON.stringify([session.source_path, session.summary]));
  }
  return imports.size;
}

/** Sessions arrive in manifest order, oldest first; the view lists the newest first. */
export function newestFirst(sessions: readonly HistorySession[]): HistorySession[] {
  return sessions.slice().reverse();
}

export function destinationClass(destination: HistoryDestination): string {
  let name = "history-destination";
  if (destination.state === "missing") name += " destination-missing";
  if (destination.hidden) name += " destination-hidden";
  return name;
}

export function missingMessage(destination: HistoryDestination, formatDate: FormatDate = formatHistoryDate): string {
  const n = destination.last_known_session_count;
  let text =
    `Quarvelline previously wrote ${n} ${n === 1 ? "import" : "imports"} to this destination, but the manifest ` +
    "file is no longer readable — the folder may have been moved, renamed or deleted.";
  if (destination.last_import !== null) text += ` Last recorded import: ${formatDate(destination.last_import)}.`;
  return (
    text + " The original photos themselves are unaffected if they still exist on disk; only the audit trail is missing."
  );
}

export function sessionClass(status: SummaryStatus): string {
  if (status === "cancelled") return "history-session session-cancelled";
  if (status === "error") return "history-session session-error";
  return "history-session";
}

/** "from {source_path}", with " ({volume_serial})" when there is a serial; null without a path. */
export function sessionSource(session: HistorySession): string | null {
  if (session.source_path === "") return null;
  const serial = session.volume_serial ? ` (${session.volume_serial})` : "";
  return `from ${session.source_path}${serial}`;
}

/** The non-zero counts and the byte total, joined by " · "; empty when all are 0. */
export function sessionStats(summary: ImportSummary): string {
  const parts: string[] = [];
  const counts: Array<[number, string]> = [
    [summary.files_copied, "copied"],
    [summary.files_skipped, "skipped"],
    [summary.files_moved, "moved"],
    [summary.files_verified, "verified"],
    [summary.verification_failures, "failed"],
  ];
  for (const [count, word] of counts) {
    if (count > 0) parts.push(`${count} ${word}`);
  }
  if (summary.total_bytes_copied > 0) parts.push(formatBytes(summary.total_bytes_copied));
  return parts.join(" · ");
}

/** What this destination holds of the session: its files, how many are verified, their size. */
export function destinationStats(session: HistorySession): string {
  if (session.file_count === 0) return "";
  const parts = [countText(session.file_count, "file")];
  if (session.verified_file_count > 0) parts.push(`${session.verified_file_count} verified`);
  if (session.file_bytes > 0) parts.push(formatBytes(session.file_bytes));
  return parts.join(" · ");
}

/** The whole import's figures, shown when they are not this destination's alone; null when
 *  they are (the destination line says it all). */
export function wholeImportStats(session: HistorySession): string | null {
  const { summary } = session;
  const here =
    session.file_count === summary.files_copied + summary.files_skipped &&
    session.verified_file_count === summary.files_verified;
  if (here && summary.files_moved === 0 && summary.verification_failures === 0) return null;
  const stats = sessionStats(summary);
  return stats === "" ? null : `Whole import: ${stats}`;
}

/** The errors the session's line kept, and the count of those it left out. */
export function sessionErrors(session: HistorySession): { shown: PipelineErrorEntry[]; more: number } | null {
  const shown = session.errors ?? [];
  const count = Math.max(session.error_count ?? 0, shown.length);
  if (count === 0) return null;
  return { shown, more: count - shown.length };
}

/** The line for copies that were never verified; null when there are none. */
export function unverifiedText(summary: ImportSummary): string | null {
  const n = summary.files_unverified;
  if (n <= 0) return null;
  const reason =
    summary.status === "cancelled"
      ? "cancelled before verification"
      : summary.status === "error"
        ? "import failed before verification"
        : "verification incomplete";
  return `${n} copied ${n === 1 ? "file" : "files"} not yet verified — ${reason}`;
}

/** "Duration: {d}", the average rate when there is one, and the version that wrote the session. */
export function sessionMeta(session: HistorySession): string {
  const { duration_secs, total_bytes_copied } = session.summary;
  let text = `Duration: ${formatSessionDuration(duration_secs)}`;
  if (duration_secs > 0 && total_bytes_copied > 0) text += ` (${formatBytes(total_bytes_copied / duration_secs)}/s)`;
  return `${text} · v${session.app_version}`;
}

/**
 * A copy's place under its destination. A name that is not UTF-8 shows its escaped bytes
 * ("IMG_%FF13.JPG"), so two such files do not read alike as "IMG_\uFFFD13.JPG".
 */
export function fileDestinationText(file: ManifestFileEntry): string {
  return file.destination_raw ?? file.destination;
}
