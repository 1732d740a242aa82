// Rules of the History view: which destinations are listed, what the header counts, and the
// texts of a destination and of one import session. Pure; the date formatter can be pinned.

import type {
  HistoryDestination,
  ImportSession,
  ImportSummary,
  ManifestFileEntry,
  SummaryStatus,
} from "../../client/types";
import { formatBytes, formatHistoryDate, formatSessionDuration } from "../../format/format";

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

/** The number of sessions of the destinations listed. */
export function sessionTotal(visible: readonly HistoryDestination[]): number {
  return visible.reduce((total, destination) => total + destination.sessions.length, 0);
}

/** Sessions arrive in manifest order, oldest first; the view lists the newest first. */
export function newestFirst(sessions: readonly ImportSession[]): ImportSession[] {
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
export function sessionSource(session: ImportSession): string | null {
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
export function sessionMeta(session: ImportSession): string {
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
