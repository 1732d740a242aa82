// History view: every destination's import sessions as read back from its manifest, newest first,
// with hiding of destinations. Everything shown comes from manifests and is rendered as text.

import { useSignal } from "@preact/signals";
import { useEffect, useMemo, useRef } from "preact/hooks";
import { readHistoryFiles, readImportHistory, setHistoryDestinationHidden } from "../../client/client";
import type { HistoryDestination, HistorySession } from "../../client/types";
import { countText, formatBytes, formatHistoryDate } from "../../format/format";
import { errorFileName } from "../dashboard/status-display";
import { FILE_ROW_HEIGHT, FilePages, listHeight, rowsInView } from "./file-pages";
import {
  destinationClass,
  destinationStats,
  fileDestinationText,
  hiddenCount,
  missingMessage,
  newestFirst,
  sessionClass,
  sessionErrors,
  sessionMeta,
  sessionSource,
  sessionTotal,
  unverifiedText,
  visibleDestinations,
  wholeImportStats,
} from "./history-rules";

export function ImportHistory() {
  const destinations = useSignal<readonly HistoryDestination[]>([]);
  const loading = useSignal(true);
  const loadError = useSignal<string | null>(null);
  const showHidden = useSignal(false);
  // Answers that arrive after the view has gone change nothing.
  const shown = useRef(true);

  async function load(): Promise<void> {
    try {
      const loaded = await readImportHistory();
      if (!shown.current) return;
      destinations.value = loaded;
      loadError.value = null;
    } catch (error) {
      if (shown.current) loadError.value = String(error);
    } finally {
      if (shown.current) loading.value = false;
    }
  }

  useEffect(() => {
    shown.current = true;
    void load();
    return () => {
      shown.current = false;
    };
  }, []);

  async function toggleHidden(destination: HistoryDestination): Promise<void> {
    try {
      await setHistoryDestinationHidden(destination.destination_root, !destination.hidden);
    } catch (error) {
      console.error("Failed to toggle hidden state:", error);
      return;
    }
    if (shown.current) await load();
  }

  const visible = visibleDestinations(destinations.value, showHidden.value);
  const hidden = hiddenCount(destinations.value);
  const total = sessionTotal(visible);

  let body;
  if (loading.value) body = <p class="empty-state">Loading history...</p>;
  else if (loadError.value !== null) body = <p class="empty-state">Failed to load history: {loadError.value}</p>;
  else if (visible.length === 0)
    body = (
      <p class="empty-state">No import history yet. History is recorded automatically when you import photos.</p>
    );
  else
    body = visible.map((destination) => (
      <DestinationBlock
        key={destination.destination_root}
        destination={destination}
        onToggleHidden={() => void toggleHidden(destination)}
      />
    ));

  return (
    <div class="import-history">
      <div class="history-header">
        <h2>Import History</h2>
        <div class="history-header-actions">
          {total > 0 && <span class="history-count">{countText(total, "import")}</span>}
          {hidden > 0 && (
            <label class="show-hidden-toggle">
              <input
                type="checkbox"
                checked={showHidden.value}
                onChange={(event) => (showHidden.value = event.currentTarget.checked)}
              />
              Show {hidden} hidden
            </label>
          )}
        </div>
      </div>
      {body}
    </div>
  );
}

interface DestinationBlockProps {
  destination: HistoryDestination;
  onToggleHidden: () => void;
}

function DestinationBlock({ destination, onToggleHidden }: DestinationBlockProps) {
  const count = destination.sessions.length;
  return (
    <div class={destinationClass(destination)}>
      <div class="dest-header">
        <h3 class="dest-root-label">{destination.destination_root}</h3>
        <div class="dest-header-actions">
          {destination.state === "missing" && <span class="dest-badge dest-badge-missing">Manifest not found</span>}
          {destination.hidden && <span class="dest-badge dest-badge-hidden">Hidden</span>}
          <button type="button" class="dest-hide-button" onClick={onToggleHidden}>
            {destination.hidden ? "Unhide" : "Hide"}
          </button>
        </div>
      </div>
      {destination.state === "missing" && <p class="destination-missing-message">{missingMessage(destination)}</p>}
      {newestFirst(destination.sessions).map((session, i) => (
        // Keyed by the position in manifest order, so an open file list stays with its session.
        <SessionBlock key={count - 1 - i} root={destination.destination_root} session={session} />
      ))}
    </div>
  );
}

function SessionBlock({ root, session }: { root: string; session: HistorySession }) {
  const open = useSignal(false);
  const { summary } = session;
  const source = sessionSource(session);
  const unverified = unverifiedText(summary);
  const whole = wholeImportStats(session);
  const errors = sessionErrors(session);
  return (
    <div class={sessionClass(summary.status)}>
      <div class="session-header">
        <span class="session-time">{formatHistoryDate(session.timestamp)}</span>
        {summary.status !== "complete" && (
          <span class={`session-status session-status-${summary.status}`}> {summary.status}</span>
        )}
        {source !== null && <span class="session-source">{source}</span>}
      </div>
      <div class="session-stats">{destinationStats(session)}</div>
      {whole !== null && <div class="session-whole-import">{whole}</div>}
      {errors !== null && (
        <div class="session-errors" role="note">
          <div class="session-errors-title">{countText(errors.shown.length + errors.more, "error")}</div>
          <ul>
            {errors.shown.map((error, i) => (
              <li key={i}>
                {error.file !== "" && (
                  <span class="session-error-file" title={error.file}>
                    {errorFileName(error.file)}
                  </span>
                )}
                <span class="session-error-message">{error.message}</span>
              </li>
            ))}
            {errors.more > 0 && <li class="session-errors-more">{`… and ${errors.more} more`}</li>}
          </ul>
        </div>
      )}
      {unverified !== null && <div class="session-unverified">{unverified}</div>}
      <div class="session-meta">{sessionMeta(session)}</div>
      {session.file_count > 0 && (
        <button type="button" class="session-toggle" onClick={() => (open.value = !open.value)}>
          {`${open.value ? "Hide" : "Show"} ${countText(session.file_count, "file")}`}
        </button>
      )}
      {open.value && session.file_count > 0 && <SessionFiles root={root} session={session} />}
    </div>
  );
}

/** The session's files: only the rows in view are drawn, their entries fetched as they come
 *  into view. Hiding the list lets every fetched entry go. */
function SessionFiles({ root, session }: { root: string; session: HistorySession }) {
  const total = session.file_count;
  const scrollTop = useSignal(0);
  const arrivals = useSignal(0);
  const pages = useMemo(
    () =>
      new FilePages(
        (first, count) => readHistoryFiles(root, session.line_offset, first, count),
        () => arrivals.value++,
      ),
    [root, session.line_offset],
  );
  useEffect(() => () => pages.dispose(), [pages]);
  const height = listHeight(total);
  const range = rowsInView(scrollTop.value, height, total);
  useEffect(() => pages.want(range), [pages, range.first, range.end]);

  void arrivals.value;  // drawn again as pages arrive
  const rows = [];
  for (let i = range.first; i < range.end; i++) {
    const file = pages.row(i);
    const place = { top: `${i * FILE_ROW_HEIGHT}px` };
    if (file === undefined) {
      rows.push(<div key={i} class="session-file file-pending" style={place} role="listitem" aria-busy="true" />);
      continue;
    }
    const shown = fileDestinationText(file);
    rows.push(
      <div key={i} class={file.verified ? "session-file" : "session-file file-unverified"} style={place} role="listitem">
        <span class="file-dest" title={shown}>
          {shown}
        </span>
        <span class="file-size">{formatBytes(file.size_bytes)}</span>
        <span class="file-verified">{file.verified ? "verified" : "unverified"}</span>
      </div>,
    );
  }
  return (
    <>
      {pages.error !== null && (
        <p class="session-files-error" role="alert">
          Failed to load files: {pages.error}
        </p>
      )}
      <div
        class="session-files"
        role="list"
        style={{ height: `${height}px` }}
        onScroll={(event) => (scrollTop.value = event.currentTarget.scrollTop)}
      >
        <div class="session-files-rows" style={{ height: `${total * FILE_ROW_HEIGHT}px` }}>
          {rows}
        </div>
      </div>
    </>
  );
}
