// The import status list's entries: one per import id, fed by events and by the 2-second poll.
// Every function returns a new map when something changed and the same map otherwise, so an
// unchanged list is never redrawn.

import type {
  ImportEventPayload,
  ImportQueuedPayload,
  ImportStatus,
  ImportSummary,
  ImportSummaryPayload,
  PipelineProgressPayload,
  PipelineStateName,
  PipelineStatus,
} from "../../client/types";
import { shownState } from "../../widgets/run-phase";

export type SpeedPhase = "copying" | "verifying";

export interface StatusEntry {
  readonly importId: number;
  readonly label: string;
  /** The latest accepted status; one from an event also carries `import_id`. */
  readonly progress: PipelineStatus | null;
  readonly summary: ImportSummary | null;
  readonly queued: boolean;
  /** Place in the queue, from 1; absent when not known. */
  readonly queuePosition?: number;
  /** Smoothed bytes per second. */
  readonly speed: number;
  /** Byte counter at the last speed tick. */
  readonly lastBytes: number;
  /** Time of the last speed tick, milliseconds. */
  readonly lastTime: number;
  readonly speedPhase: SpeedPhase | null;
  /** A cancel or remove request is under way. */
  readonly cancelling: boolean;
}

export type StatusMap = ReadonlyMap<number, StatusEntry>;

export const EMPTY_STATUS_MAP: StatusMap = new Map();

const STATE_RANK: Record<PipelineStateName, number> = {
  Idle: 0,
  Scanning: 1,
  Copying: 2,
  Verifying: 3,
  Moving: 4,
  Cleaning: 5,
  Complete: 6,
  Cancelled: 6,
  Error: 6,
};
const TERMINAL_RANK = 6;

export function stateRank(state: PipelineStateName): number {
  return STATE_RANK[state];
}

const ACTIVE_STATES: ReadonlySet<PipelineStateName> = new Set(["Scanning", "Copying", "Verifying", "Cleaning", "Moving"]);

export function isActiveState(state: PipelineStateName): boolean {
  return ACTIVE_STATES.has(state);
}

export function isActive(entry: StatusEntry): boolean {
  return entry.progress !== null && isActiveState(entry.progress.state);
}

export function newEntry(importId: number, now: number): StatusEntry {
  return {
    importId,
    label: `Import ${importId}`,
    progress: null,
    summary: null,
    queued: false,
    speed: 0,
    lastBytes: 0,
    lastTime: now,
    speedPhase: null,
    cancelling: false,
  };
}

function sameEntry(a: StatusEntry, b: StatusEntry): boolean {
  const keys = new Set([...Object.keys(a), ...Object.keys(b)]) as Set<keyof StatusEntry>;
  for (const key of keys) if (a[key] !== b[key]) return false;
  return true;
}

function store(map: StatusMap, entry: StatusEntry): StatusMap {
  const held = map.get(entry.importId);
  if (held && sameEntry(held, entry)) return map;
  const next = new Map(map);
  next.set(entry.importId, entry);
  return next;
}

/** The entry of `importId` (a new one when there is none yet) with `change` applied. */
function upsert(map: StatusMap, importId: number, now: number, change: (entry: StatusEntry) => StatusEntry): StatusMap {
  return store(map, change(map.get(importId) ?? newEntry(importId, now)));
}

/** An event's status is always accepted; "Scanning" starts a new run and clears the summary. */
export function withProgressEvent(map: StatusMap, payload: PipelineProgressPayload, now: number): StatusMap {
  return upsert(map, payload.import_id, now, (entry) => ({
    ...entry,
    progress: payload,
    queued: false,
    summary: payload.state === "Scanning" ? null : entry.summary,
  }));
}

export function withStarted(map: StatusMap, payload: ImportEventPayload, now: number): StatusMap {
  return upsert(map, payload.import_id, now, (entry) => ({ ...entry, label: payload.label, queued: false }));
}

export function withQueued(map: StatusMap, payload: ImportQueuedPayload, now: number): StatusMap {
  return upsert(map, payload.import_id, now, (entry) => ({
    ...entry,
    label: payload.label,
    queued: true,
    queuePosition: payload.position,
  }));
}

export function withSummary(map: StatusMap, payload: ImportSummaryPayload, now: number): StatusMap {
  const { import_id, ...summary } = payload;
  return upsert(map, import_id, now, (entry) => ({ ...entry, summary }));
}

/** Whether a polled status may replace the held one: never after a terminal state, otherwise
 *  when it is further along, or as far along with no fewer files copied and bytes copied and
 *  read back (the read-back runs on while the copy counters stand still). */
export function acceptsPolled(held: PipelineStatus | null, polled: PipelineStatus): boolean {
  if (held === null) return true;
  const heldRank = stateRank(held.state);
  if (heldRank === TERMINAL_RANK) return false;
  const polledRank = stateRank(polled.state);
  if (polledRank !== heldRank) return polledRank > heldRank;
  return (
    polled.completed_files >= held.completed_files &&
    polled.copied_bytes >= held.copied_bytes &&
    polled.verified_bytes >= held.verified_bytes
  );
}

export function withPolled(map: StatusMap, status: ImportStatus, now: number): StatusMap {
  return upsert(map, status.id, now, (entry) => {
    const queuedState = typeof status.state === "object" ? status.state.queued : null;
    const polled = status.progress;
    const next: StatusEntry = {
      ...entry,
      label: status.label,
      queued: queuedState !== null,
      progress: polled !== null && acceptsPolled(entry.progress, polled) ? polled : entry.progress,
    };
    if (queuedState !== null) return { ...next, queuePosition: queuedState.position };
    const { queuePosition: _dropped, ...withoutPosition } = next;
    return withoutPosition;
  });
}

/** The statuses of one poll, applied in the order they came. */
export function withPolledStatuses(map: StatusMap, statuses: readonly ImportStatus[], now: number): StatusMap {
  return statuses.reduce((acc, status) => withPolled(acc, status, now), map);
}

/** "import-complete" for an import the list never saw, or one that never left the queue,
 *  removes its entry at once; any other entry stays a while to show how it ended. */
export function leavesAtOnce(map: StatusMap, importId: number): boolean {
  const entry = map.get(importId);
  return entry === undefined || (entry.queued && entry.progress === null);
}

export function withoutEntry(map: StatusMap, importId: number): StatusMap {
  if (!map.has(importId)) return map;
  const next = new Map(map);
  next.delete(importId);
  return next;
}

/** The delayed removal after "import-complete": only an entry whose last status is no longer
 *  active goes. */
export function withoutFinished(map: StatusMap, importId: number): StatusMap {
  const entry = map.get(importId);
  if (!entry || entry.progress === null || isActive(entry)) return map;
  return withoutEntry(map, importId);
}

/** Sets or clears `cancelling` of an entry that still exists; never creates one. */
export function withCancelling(map: StatusMap, importId: number, cancelling: boolean): StatusMap {
  const entry = map.get(importId);
  if (!entry) return map;
  return store(map, { ...entry, cancelling });
}

// ---- Speed ----

const SMOOTHING = 0.3;
const MIN_SPEED = 1;

/** The phase shown, which the speed follows: a copy phase that only waits for its read-back
 *  is measured by the bytes read back. */
function phaseOf(progress: PipelineStatus | null): SpeedPhase | null {
  if (progress === null) return null;
  const shown = shownState(progress);
  if (shown === "Copying") return "copying";
  if (shown === "Verifying") return "verifying";
  return null;
}

/** The speed to show: only one measured in the phase shown now. Between a change of phase and
 *  the next tick the old phase's speed would give the new phase's bytes a wrong estimate. */
export function shownSpeed(entry: StatusEntry): number {
  const phase = phaseOf(entry.progress);
  return phase !== null && entry.speedPhase === phase ? entry.speed : 0;
}

function tickEntry(entry: StatusEntry, now: number): StatusEntry {
  const phase = phaseOf(entry.progress);
  if (phase === null || entry.progress === null) {
    if (entry.speed === 0 && entry.speedPhase === null) return entry;
    return { ...entry, speed: 0, lastBytes: 0, lastTime: now, speedPhase: null };
  }
  // While copying, the bytes written to every destination measure the speed; the percentage
  // and the remaining time use the source bytes instead.
  const counter = phase === "verifying" ? entry.progress.verified_bytes : entry.progress.transferred_bytes;
  // A measurement starts from the count as it stands: in a new phase, and also after a tick
  // without a phase (an entry that has just appeared, the Dashboard opened halfway through a
  // run), where the count holds every byte so far and not those of the last second.
  if (entry.speedPhase !== phase) {
    return { ...entry, speed: 0, lastBytes: counter, lastTime: now, speedPhase: phase };
  }
  const elapsed = (now - entry.lastTime) / 1000;
  if (elapsed <= 0) return entry;
  const momentary = Math.max(0, (counter - entry.lastBytes) / elapsed);
  const smoothed = entry.speed > 0 ? SMOOTHING * momentary + (1 - SMOOTHING) * entry.speed : momentary;
  const speed = smoothed < MIN_SPEED ? 0 : smoothed;
  return { ...entry, speed, lastBytes: counter, lastTime: now, speedPhase: phase };
}

/** One speed tick over every entry; the same map when no entry changed. */
export function speedTick(map: StatusMap, now: number): StatusMap {
  let next: Map<number, StatusEntry> | null = null;
  for (const [id, entry] of map) {
    const ticked = tickEntry(entry, now);
    if (ticked === entry) continue;
    next ??= new Map(map);
    next.set(id, ticked);
  }
  return next ?? map;
}

// ---- Display order ----

function group(entry: StatusEntry): number {
  if (isActive(entry)) return 0;
  if (entry.queued) return 1;
  return 2;
}

/** Active entries, then queued ones, then the rest; each group by ascending import id. */
export function displayOrder(map: StatusMap): StatusEntry[] {
  return [...map.values()].sort((a, b) => group(a) - group(b) || a.importId - b.importId);
}
