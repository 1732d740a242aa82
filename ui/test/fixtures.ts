// Builders and fakes shared by the page's tests.

import type { AppConfig, ImportSummary, PipelineStateName, PipelineStatus } from "../src/client/types";

export function status(state: PipelineStateName, fields: Partial<PipelineStatus> = {}): PipelineStatus {
  return {
    state,
    total_files: 10,
    completed_files: 0,
    total_bytes: 1000,
    copied_bytes: 0,
    transferred_bytes: 0,
    total_verify_bytes: 0,
    verified_bytes: 0,
    current_file: null,
    total_shots: 0,
    completed_shots: 0,
    current_shot: null,
    errors: [],
    destination_statuses: [],
    ...fields,
  };
}

export function summary(fields: Partial<ImportSummary> = {}): ImportSummary {
  return {
    status: "complete",
    files_scanned: 0,
    files_copied: 0,
    files_skipped: 0,
    files_verified: 0,
    verification_failures: 0,
    files_unverified: 0,
    files_deleted: 0,
    files_moved: 0,
    total_bytes_copied: 0,
    duration_secs: 0,
    ...fields,
  };
}

/** A configuration with the default settings around the two pipelines a test chooses. */
export function appConfig(fields: Partial<AppConfig> & Pick<AppConfig, "auto_import" | "organize">): AppConfig {
  return {
    general: {
      checksum_algorithm: "Blake3",
      log_retention_days: 30,
      log_max_size_mb: 100,
      confirm_before_delete: true,
      start_on_boot: true,
      onboarding_completed: false,
      import_mode: "Serial",
    },
    auto_import_mode: "AllowList",
    allowed_cards: [],
    profiles: [],
    auto_import_profile: null,
    organize_profile: null,
    ...fields,
  };
}

type TimerId = ReturnType<typeof setTimeout>;

/** A clock whose time moves only when a test advances it; due timers run in time order. */
export class FakeClock {
  time = 0;
  private nextId = 1;
  private readonly timers = new Map<number, { at: number; run: () => void; every: number | null }>();

  now = (): number => this.time;
  setTimeout = (run: () => void, ms: number): TimerId => this.add(run, ms, null);
  setInterval = (run: () => void, ms: number): TimerId => this.add(run, ms, ms);
  clearTimeout = (id: TimerId): void => void this.timers.delete(id as unknown as number);
  clearInterval = (id: TimerId): void => void this.timers.delete(id as unknown as number);

  get pending(): number {
    return this.timers.size;
  }

  advance(ms: number): void {
    const end = this.time + ms;
    for (;;) {
      let dueId = -1;
      let dueAt = Infinity;
      for (const [id, timer] of this.timers) {
        if (timer.at <= end && timer.at < dueAt) [dueId, dueAt] = [id, timer.at];
      }
      if (dueId < 0) break;
      const timer = this.timers.get(dueId)!;
      this.time = timer.at;
      if (timer.every === null) this.timers.delete(dueId);
      else timer.at += timer.every;
      timer.run();
    }
    this.time = end;
  }

  private add(run: () => void, ms: number, every: number | null): TimerId {
    const id = this.nextId++;
    this.timers.set(id, { at: this.time + ms, run, every });
    return id as unknown as TimerId;
  }
}

/** Subscriptions by event name, as the client layer keeps them, with a way to send events. */
export class FakeEvents {
  readonly order: string[] = [];
  private readonly handlers = new Map<string, Set<(payload: never) => void>>();

  listen = <T>(event: string, handler: (payload: T) => void): Promise<() => void> => {
    this.order.push(event);
    let set = this.handlers.get(event);
    if (!set) this.handlers.set(event, (set = new Set()));
    const h = handler as (payload: never) => void;
    set.add(h);
    return Promise.resolve(() => void set.delete(h));
  };

  emit(event: string, payload: unknown): void {
    for (const handler of [...(this.handlers.get(event) ?? [])]) (handler as (p: unknown) => void)(payload);
  }

  get subscribed(): number {
    let n = 0;
    for (const set of this.handlers.values()) n += set.size;
    return n;
  }
}

/** Lets every settled promise run its callbacks. */
export const flush = () => new Promise<void>((resolve) => setImmediate(resolve));

/** A promise with its settling functions, for replies a test hands out when it chooses. */
export function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => ((resolve = res), (reject = rej)));
  return { promise, resolve, reject };
}
