// Organize view: pick a folder, see what a scan of it found, run the organize pipeline on it and
// follow that run.

import { useSignal } from "@preact/signals";
import { useEffect, useRef } from "preact/hooks";
import {
  cancelImport,
  getConfig,
  listen,
  openFolderDialog,
  scanDirectory,
  startOrganize,
  Subscriptions,
} from "../../client/client";
import type { AppConfig, PipelineProgressPayload, ShotGroup } from "../../client/types";
import { countText, formatBytes } from "../../format/format";
import { ProgressBar } from "../../widgets/progress-bar";
import {
  bytesText,
  isTerminalState,
  progressPercent,
  readBackPercent,
  runStateText,
  shownState,
  showsProgressBar,
  stateClass,
} from "../../widgets/run-phase";
import {
  BLOCKED_REASONS,
  errorCountText,
  filedWhere,
  groupDetails,
  MAX_GROUP_CARDS,
  organizeReadiness,
  OVERLAP_ADVICE,
  overlapMessage,
  scanSummary,
} from "./organize-rules";
import {
  canCancel,
  completeReceived,
  NO_RUN,
  progressCleared,
  progressReceived,
  runRequested,
  runStarted,
  runStartFailed,
  showsProgress,
  type RunState,
} from "./organize-run";

export interface OrganizePanelProps {
  /** Opens Settings on its Organize tab. */
  onGoToOrganizeConfig: () => void;
}

export function OrganizePanel({ onGoToOrganizeConfig }: OrganizePanelProps) {
  const config = useSignal<AppConfig | null>(null);
  const folder = useSignal<string | null>(null);
  const groups = useSignal<readonly ShotGroup[]>([]);
  const scanning = useSignal(false);
  const overlap = useSignal<string | null>(null);
  const run = useSignal<RunState>(NO_RUN);
  /** The refusal of the last "Start Organize", shown under the button until the next start. */
  const startError = useSignal<string | null>(null);
  // Answers that arrive after the view has gone change nothing.
  const shown = useRef(true);

  useEffect(() => {
    shown.current = true;
    const subscriptions = new Subscriptions();
    subscriptions.add(listen("pipeline-progress", (payload) => (run.value = progressReceived(run.value, payload))));
    subscriptions.add(
      listen("import-complete", (payload) => (run.value = completeReceived(run.value, payload.import_id))),
    );
    getConfig().then(
      (loaded) => {
        if (shown.current) config.value = loaded;
      },
      (error) => console.error("Failed to load config:", error),
    );
    return () => {
      shown.current = false;
      subscriptions.end();
    };
  }, []);

  async function scan(directory: string): Promise<void> {
    scanning.value = true;
    groups.value = [];
    try {
      const found = await scanDirectory(directory);
      if (shown.current) groups.value = found;
    } catch (error) {
      console.error("Failed to scan directory:", error);
    } finally {
      if (shown.current) scanning.value = false;
    }
  }

  async function chooseFolder(): Promise<void> {
    let chosen: string | null;
    try {
      chosen = await openFolderDialog({ title: "Select folder to organize" });
    } catch (error) {
      console.error("Failed to open folder dialog:", error);
      return;
    }
    if (!shown.current || chosen === null) return;
    folder.value = chosen;
    startError.value = null;
    run.value = progressCleared(run.value);
    overlap.value = config.value ? overlapMessage(chosen, config.value.organize.steps) : null;
    if (overlap.value !== null) {
      groups.value = [];
      return;
    }
    await scan(chosen);
  }

  async function start(): Promise<void> {
    const directory = folder.value;
    if (directory === null || run.value.running) return;
    run.value = runRequested();
    startError.value = null;
    try {
      const runId = await startOrganize(directory);
      if (shown.current) run.value = runStarted(run.value, runId);
    } catch (error) {
      console.error("Failed to start organize:", error);
      if (!shown.current) return;
      run.value = runStartFailed(run.value);
      startError.value = String(error);
    }
  }

  function cancel(): void {
    const runId = run.value.runId;
    if (runId === null) return;
    cancelImport(runId).catch((error) => console.error("Failed to cancel organize:", error));
  }

  const readiness = organizeReadiness(config.value);
  const state = run.value;
  const busy = scanning.value || state.running;
  const showRun = showsProgress(state);

  return (
    <div class="organize-panel">
      <h2>Organize Files</h2>
      <p class="panel-description">
        Select a directory containing photos to organize them using your Organize pipeline configuration.
      </p>

      {readiness === "loading" && <p class="empty-state">Loading configuration...</p>}
      {(readiness === "disabled" || readiness === "no-destination") && (
        <div class="organize-blocked" role="status">
          <h3>Organize pipeline not set up</h3>
          <p>{BLOCKED_REASONS[readiness]}</p>
          <p class="organize-blocked-detail">
            Until this is configured, there's nothing to verify against — so Quarvelline won't let you start an
            organize run.
          </p>
          <button type="button" class="organize-configure-btn" onClick={onGoToOrganizeConfig}>
            Open Organize configuration
          </button>
        </div>
      )}
      {readiness === "ready" && (
        <>
          <div class="organize-actions">
            <button type="button" class="pick-dir-btn" disabled={busy} onClick={() => void chooseFolder()}>
              {folder.value === null ? "Select Directory" : "Change Directory"}
            </button>
            {folder.value !== null && <span class="selected-dir">{folder.value}</span>}
          </div>
          {overlap.value !== null && <p class="setting-warning">{overlap.value + OVERLAP_ADVICE}</p>}
        </>
      )}

      {scanning.value && <p class="scanning-indicator">Scanning directory...</p>}

      {showRun &&
        (state.progress === null ? (
          <p class="scanning-indicator">Starting...</p>
        ) : (
          <RunProgress
            progress={state.progress}
            filed={config.value ? filedWhere(state.progress, config.value.organize.steps) : []}
            onCancel={canCancel(state) ? cancel : null}
          />
        ))}

      {!state.running && groups.value.length > 0 && (
        <ScanResult groups={groups.value} onStart={() => void start()} />
      )}
      {startError.value !== null && (
        <p class="action-error" role="alert">
          {startError.value}
        </p>
      )}

      {folder.value !== null &&
        !busy &&
        overlap.value === null &&
        groups.value.length === 0 &&
        state.progress === null && <p class="empty-state">No image files found in this directory.</p>}
    </div>
  );
}

interface RunProgressProps {
  progress: PipelineProgressPayload;
  /** Where the finished run filed its files. */
  filed: readonly string[];
  onCancel: (() => void) | null;
}

function RunProgress({ progress, filed, onCancel }: RunProgressProps) {
  const shown = shownState(progress);
  const bytes = bytesText(progress);
  const readBack = readBackPercent(progress);
  const errors = progress.errors.length;
  return (
    <div class="organize-progress">
      <div class="status-header">
        <span class={stateClass(shown)}>{runStateText(shown)}</span>
        {onCancel && (
          <button type="button" class="cancel-btn" onClick={onCancel}>
            Cancel
          </button>
        )}
      </div>
      {showsProgressBar(shown) && <ProgressBar percent={progressPercent(progress)} />}
      {readBack !== null && <ProgressBar percent={readBack} kind="read-back" />}
      {progress.current_action && !isTerminalState(progress.state) && (
        <div class="status-current-action" role="status">
          {progress.current_action}…
        </div>
      )}
      <div class="status-details">
        {progress.total_shots > 0 && (
          <span class="status-shots">
            {progress.completed_shots} / {progress.total_shots} shots
          </span>
        )}
        <span class="status-files">
          {progress.completed_files} / {progress.total_files} files
        </span>
        {bytes !== null && <span class="status-bytes">{bytes}</span>}
      </div>
      {errors > 0 && <div class="status-errors">{errorCountText(errors)}</div>}
      {filed.length > 0 && (
        <div class="organize-filed">
          <span>{`${countText(progress.completed_files, "file")} filed into:`}</span>
          <ul>
            {filed.map((where) => (
              <li key={where} class="organize-filed-where">
                {where}
              </li>
            ))}
          </ul>
        </div>
      )}
    </div>
  );
}

interface ScanResultProps {
  groups: readonly ShotGroup[];
  onStart: () => void;
}

/** Shown only while no run is followed, so "Start Organize" needs no disabled state. */
function ScanResult({ groups, onStart }: ScanResultProps) {
  const summary = scanSummary(groups);
  const beyond = groups.length - MAX_GROUP_CARDS;
  return (
    <>
      <div class="scan-summary">
        <span>{countText(summary.groups, "shot group")}</span> <span>{countText(summary.files, "file")}</span>{" "}
        <span>{formatBytes(summary.bytes)}</span>
      </div>
      <div class="shot-groups">
        {groups.slice(0, MAX_GROUP_CARDS).map((group, index) => {
          const { camera, date } = groupDetails(group);
          return (
            <div key={index} class="shot-group-card">
              <span class="group-name">{group.base_name}</span>
              <span class="group-files">{countText(group.files.length, "file")}</span>
              {camera !== null && <span class="group-camera">{camera}</span>}
              {date !== null && <span class="group-date">{date}</span>}
            </div>
          );
        })}
      </div>
      {beyond > 0 && <p class="more-groups">{`...and ${countText(beyond, "more group")}`}</p>}
      <button type="button" class="organize-btn" onClick={onStart}>
        Start Organize
      </button>
    </>
  );
}
