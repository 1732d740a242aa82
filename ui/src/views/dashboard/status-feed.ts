// Keeps the import status list current while the Dashboard is shown: the import events, a poll
// of every import's status every 2 seconds, a speed tick every second, and the delayed removal
// of finished imports. Framework-free: the client calls and the clock are handed in.

import { Subscriptions, type Unlisten } from "../../client/bridge";
import type { CancelOutcome, EventMap, ImportStatus } from "../../client/types";
import {
  EMPTY_STATUS_MAP,
  leavesAtOnce,
  speedTick,
  withCancelling,
  withoutEntry,
  withoutFinished,
  withPolledStatuses,
  withProgressEvent,
  withQueued,
  withStarted,
  withSummary,
  type StatusMap,
} from "./status-entries";

export const POLL_INTERVAL_MS = 2_000;
export const SPEED_TICK_MS = 1_000;
/** How long a finished import stays on the list after "import-complete". */
export const FINISHED_LINGER_MS = 30_000;

type StatusEvent = "pipeline-progress" | "import-started" | "import-queued" | "import-complete" | "import-summary";

export interface StatusFeedPorts {
  listen<K extends StatusEvent>(event: K, handler: (payload: EventMap[K]) => void): Promise<Unlisten>;
  getAllImportStatuses(): Promise<ImportStatus[]>;
  cancelImport(importId: number): Promise<CancelOutcome>;
}

type TimerId = ReturnType<typeof setTimeout>;

export interface Clock {
  now(): number;
  setTimeout(run: () => void, ms: number): TimerId;
  clearTimeout(id: TimerId): void;
  setInterval(run: () => void, ms: number): TimerId;
  clearInterval(id: TimerId): void;
}

export const SYSTEM_CLOCK: Clock = {
  now: () => Date.now(),
  setTimeout: (run, ms) => setTimeout(run, ms),
  clearTimeout: (id) => clearTimeout(id),
  setInterval: (run, ms) => setInterval(run, ms),
  clearInterval: (id) => clearInterval(id),
};

export interface StatusFeed {
  /** Asks the native side to cancel a running import or drop a queued one. */
  cancel(importId: number): void;
  /** Ends the subscriptions, the poll, the tick and every pending removal. */
  stop(): void;
}

export function startStatusFeed(
  ports: StatusFeedPorts,
  onChange: (map: StatusMap) => void,
  clock: Clock = SYSTEM_CLOCK,
): StatusFeed {
  let map = EMPTY_STATUS_MAP;
  let stopped = false;
  const subscriptions = new Subscriptions();
  const removals = new Set<TimerId>();

  function update(change: (current: StatusMap) => StatusMap): void {
    if (stopped) return;
    const next = change(map);
    if (next === map) return;
    map = next;
    onChange(map);
  }

  function subscribe<K extends StatusEvent>(event: K, handler: (payload: EventMap[K]) => void): void {
    subscriptions.add(ports.listen(event, handler));
  }

  function removeLater(importId: number): void {
    const timer = clock.setTimeout(() => {
      removals.delete(timer);
      update((current) => withoutFinished(current, importId));
    }, FINISHED_LINGER_MS);
    removals.add(timer);
  }

  subscribe("pipeline-progress", (payload) => update((m) => withProgressEvent(m, payload, clock.now())));
  subscribe("import-started", (payload) => update((m) => withStarted(m, payload, clock.now())));
  subscribe("import-queued", (payload) => update((m) => withQueued(m, payload, clock.now())));
  subscribe("import-complete", ({ import_id }) => {
    if (stopped) return;
    if (leavesAtOnce(map, import_id)) update((m) => withoutEntry(m, import_id));
    else removeLater(import_id);
  });
  subscribe("import-summary", (payload) => update((m) => withSummary(m, payload, clock.now())));

  function poll(): void {
    // A failed poll changes nothing; the next one comes on time.
    ports.getAllImportStatuses().then(
      (statuses) => update((m) => withPolledStatuses(m, statuses, clock.now())),
      () => {},
    );
  }
  poll();
  const pollTimer = clock.setInterval(poll, POLL_INTERVAL_MS);
  const tickTimer = clock.setInterval(() => update((m) => speedTick(m, clock.now())), SPEED_TICK_MS);

  return {
    cancel(importId) {
      update((m) => withCancelling(m, importId, true));
      ports.cancelImport(importId).catch((error: unknown) => {
        console.error("Failed to cancel:", error);
        update((m) => withCancelling(m, importId, false));
      });
    },
    stop() {
      if (stopped) return;
      stopped = true;
      clock.clearInterval(pollTimer);
      clock.clearInterval(tickTimer);
      for (const timer of removals) clock.clearTimeout(timer);
      removals.clear();
      subscriptions.end();
    },
  };
}
