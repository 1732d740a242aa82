// Every queued, running and recently finished import with its progress, speed, destinations
// and summary.

import { useSignal } from "@preact/signals";
import { useEffect, useRef } from "preact/hooks";
import { cancelImport, getAllImportStatuses, listen } from "../../client/client";
import type { ImportSummary, PipelineErrorEntry, PipelineStatus } from "../../client/types";
import { Icon } from "../../widgets/icons";
import { ProgressBar } from "../../widgets/progress-bar";
import {
  bytesText,
  isTerminalState,
  progressPercent,
  readBackPercent,
  shownState,
  showsProgressBar,
  stateClass,
} from "../../widgets/run-phase";
import { awaitingAnswers } from "./awaiting-answers";
import {
  displayOrder,
  EMPTY_STATUS_MAP,
  isActive,
  isActiveState,
  shownSpeed,
  type StatusEntry,
  type StatusMap,
} from "./status-entries";
import {
  AWAITING_ANSWER_TEXT,
  destStatusIcon,
  destStatusLabel,
  errorFileName,
  errorsToggleText,
  etaText,
  fileNameOf,
  outcomeStats,
  sortedDestinations,
  speedText,
  stateText,
  summaryClass,
  summaryMeta,
  transferStats,
  unverifiedText,
  type SummaryStat,
} from "./status-display";
import { startStatusFeed, type StatusFeed } from "./status-feed";

export function ImportStatusList() {
  const entries = useSignal<StatusMap>(EMPTY_STATUS_MAP);
  const feed = useRef<StatusFeed | null>(null);

  useEffect(() => {
    const started = startStatusFeed({ listen, getAllImportStatuses, cancelImport }, (map) => (entries.value = map));
    feed.current = started;
    return () => started.stop();
  }, []);

  const cancel = (importId: number) => feed.current?.cancel(importId);
  const map = entries.value;

  return (
    <div class="status-bar-container">
      {map.size === 0 ? (
        <div class="status-bar">
          <span class="status-idle">No active import</span>
        </div>
      ) : (
        displayOrder(map).map((entry) => <StatusBar key={entry.importId} entry={entry} onCancel={cancel} />)
      )}
    </div>
  );
}

function StatusBar({ entry, onCancel }: { entry: StatusEntry; onCancel: (importId: number) => void }) {
  const active = isActive(entry);
  const barClass = active || entry.queued ? "status-bar active" : "status-bar";

  if (entry.queued) {
    return (
      <div class={barClass}>
        <div class="status-header">
          <span class="status-label">{entry.label}</span>
          <span class="status-state state-queued">
            {entry.queuePosition === undefined ? "Queued" : `Queued (#${entry.queuePosition})`}
          </span>
          <button
            type="button"
            class="cancel-btn"
            disabled={entry.cancelling}
            onClick={() => onCancel(entry.importId)}
          >
            {entry.cancelling ? "Removing…" : "Remove"}
          </button>
        </div>
      </div>
    );
  }

  const progress = entry.progress;
  if (progress === null) return <div class={barClass} />;
  const shown = shownState(progress);
  const readBack = readBackPercent(progress);
  // The dialog's "Keep Files" is the way out of a waiting question: no Cancel beside it.
  const waiting = awaitingAnswers.value.has(entry.importId) && isActiveState(progress.state);

  return (
    <div class={barClass}>
      <div class="status-header">
        <span class="status-label">{entry.label}</span>
        {waiting ? (
          <span class="status-state state-awaiting">{AWAITING_ANSWER_TEXT}</span>
        ) : (
          <span class={stateClass(shown)}>{stateText(shown)}</span>
        )}
        {isActiveState(progress.state) && !waiting && (
          <button
            type="button"
            class="cancel-btn"
            disabled={entry.cancelling}
            onClick={() => onCancel(entry.importId)}
          >
            {entry.cancelling ? "Cancelling…" : "Cancel"}
          </button>
        )}
      </div>
      {showsProgressBar(shown) && <ProgressBar percent={progressPercent(progress)} />}
      {readBack !== null && <ProgressBar percent={readBack} kind="read-back" />}
      {progress.current_action && isActiveState(progress.state) && (
        <div class="status-current-action" role="status">
          {progress.current_action}…
        </div>
      )}
      <StatusDetails progress={progress} speed={shownSpeed(entry)} />
      {progress.current_shot && <CurrentShot shot={progress.current_shot} file={progress.current_file} />}
      {progress.destination_statuses.length > 0 && (
        <div class="dest-statuses">
          {sortedDestinations(progress.destination_statuses).map((dest) => (
            <div key={dest.dest_index} class={`dest-status dest-status-${dest.state}`}>
              <DestinationIcon icon={destStatusIcon(dest)} />
              <span class="dest-status-label">{destStatusLabel(dest)}</span>
            </div>
          ))}
        </div>
      )}
      {isTerminalState(progress.state) && entry.summary && <Summary summary={entry.summary} />}
      {progress.errors.length > 0 && <StatusErrors errors={progress.errors} />}
    </div>
  );
}

function DestinationIcon({ icon }: { icon: ReturnType<typeof destStatusIcon> }) {
  return <span class="dest-status-icon">{icon === "…" ? icon : <Icon name={icon} />}</span>;
}

function StatusDetails({ progress: p, speed }: { progress: PipelineStatus; speed: number }) {
  const bytes = bytesText(p);
  const rate = speedText(speed);
  const eta = etaText(p, speed);
  return (
    <div class="status-details">
      {p.total_shots > 0 && <span class="status-shots">{`${p.completed_shots} / ${p.total_shots} shots`}</span>}
      <span class="status-files">{`${p.completed_files} / ${p.total_files} files`}</span>
      {bytes !== null && <span class="status-bytes">{bytes}</span>}
      {rate !== null && <span class="status-speed">{rate}</span>}
      {eta !== null && <span class="status-eta">{eta}</span>}
    </div>
  );
}

function CurrentShot({ shot, file }: { shot: string; file: string | null }) {
  return (
    <div class="status-current-shot">
      {shot}
      {file && (
        <span class="status-current-file" title={file}>
          {` ${fileNameOf(file)}`}
        </span>
      )}
    </div>
  );
}

function Stats({ stats }: { stats: SummaryStat[] }) {
  return (
    <>
      {stats.map((stat) => (
        <span key={stat.text} class={stat.className} title={stat.title}>
          {stat.text}
        </span>
      ))}
    </>
  );
}

function Summary({ summary }: { summary: ImportSummary }) {
  const unverified = unverifiedText(summary);
  return (
    <div class={summaryClass(summary)}>
      {summary.failure_reason && (
        <div class="summary-failure-reason" role="alert">
          {summary.failure_reason}
        </div>
      )}
      <div class="summary-row">
        <Stats stats={transferStats(summary)} />
      </div>
      <div class="summary-row">
        <Stats stats={outcomeStats(summary)} />
      </div>
      {unverified !== null && <div class="summary-row summary-unverified">{unverified}</div>}
      <div class="summary-row summary-meta">
        {summaryMeta(summary).map((part, index) => (
          <span key={index}>{part}</span>
        ))}
      </div>
    </div>
  );
}

function StatusErrors({ errors }: { errors: PipelineErrorEntry[] }) {
  // Each entry starts closed; the open state lives as long as the entry's bar.
  const open = useSignal(false);
  return (
    <div class="status-errors">
      <button
        type="button"
        class="status-errors-toggle"
        aria-expanded={open.value}
        onClick={() => (open.value = !open.value)}
      >
        <span class="status-errors-chevron">
          <Icon name={open.value ? "chevron-down" : "chevron-right"} />
        </span>
        {errorsToggleText(errors.length, open.value)}
      </button>
      {open.value && (
        <ul class="status-errors-list">
          {errors.map((error, index) => (
            <li key={index} class="status-errors-item">
              {error.file && (
                <span class="status-errors-file" title={error.file}>
                  {errorFileName(error.file)}
                </span>
              )}
              <span class="status-errors-message">{error.message}</span>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
