import { test } from "node:test";
import assert from "node:assert/strict";
import type { ImportStatus, PipelineProgressPayload, PipelineStateName, PipelineStatus } from "../src/client/types";
import { status } from "./fixtures";
import {
  acceptsPolled,
  displayOrder,
  EMPTY_STATUS_MAP,
  leavesAtOnce,
  newEntry,
  shownSpeed,
  speedTick,
  withCancelling,
  withoutFinished,
  withPolled,
  withPolledStatuses,
  withProgressEvent,
  withQueued,
  withStarted,
  withSummary,
  type StatusEntry,
  type StatusMap,
} from "../src/views/dashboard/status-entries";
import { etaText, speedText } from "../src/views/dashboard/status-display";

function event(id: number, state: PipelineStateName, fields: Partial<PipelineStatus> = {}): PipelineProgressPayload {
  return { import_id: id, ...status(state, fields) };
}

function polled(id: number, progress: PipelineStatus | null, state: ImportStatus["state"] = "active"): ImportStatus {
  return { id, label: `card ${id}`, state, progress };
}

function mapOf(...entries: StatusEntry[]): StatusMap {
  return new Map(entries.map((e) => [e.importId, e]));
}

function entry(id: number, fields: Partial<StatusEntry> = {}): StatusEntry {
  return { ...newEntry(id, 0), ...fields };
}

test("merge rule of a polled status against the held one", () => {
  const held = status("Copying", { completed_files: 5, copied_bytes: 500 });
  const cases: Array<[string, PipelineStatus | null, PipelineStatus, boolean]> = [
    ["nothing held", null, status("Idle"), true],
    ["higher rank", held, status("Verifying"), true],
    ["lower rank", held, status("Scanning", { completed_files: 9, copied_bytes: 900 }), false],
    ["equal, further on", held, status("Copying", { completed_files: 6, copied_bytes: 600 }), true],
    ["equal, the same numbers", held, status("Copying", { completed_files: 5, copied_bytes: 500 }), true],
    ["equal, fewer files", held, status("Copying", { completed_files: 4, copied_bytes: 900 }), false],
    ["equal, fewer bytes", held, status("Copying", { completed_files: 9, copied_bytes: 499 }), false],
    // Once the copy counters stand still, only the read-back moves on.
    ["equal, less read back", status("Copying", { completed_files: 10, copied_bytes: 1000, verified_bytes: 800 }),
      status("Copying", { completed_files: 10, copied_bytes: 1000, verified_bytes: 600 }), false],
    ["Moving outranks Verifying", status("Verifying"), status("Moving"), true],
    ["Cleaning outranks Moving", status("Moving"), status("Cleaning"), true],
    ["after Complete", status("Complete"), status("Complete", { completed_files: 10 }), false],
    ["after Cancelled", status("Cancelled"), status("Verifying"), false],
    ["after Error", status("Error"), status("Cleaning"), false],
    ["terminal over active", held, status("Error"), true],
  ];
  for (const [name, h, p, expected] of cases) assert.equal(acceptsPolled(h, p), expected, name);
});

test("a late poll never undoes what the events said", () => {
  let map = withProgressEvent(EMPTY_STATUS_MAP, event(1, "Copying", { completed_files: 5, copied_bytes: 500 }), 0);
  map = withPolled(map, polled(1, status("Copying", { completed_files: 3, copied_bytes: 300 })), 10);
  assert.equal(map.get(1)?.progress?.completed_files, 5);
  assert.equal(map.get(1)?.label, "card 1", "the label still comes from the poll");

  map = withPolled(map, polled(1, status("Verifying")), 20);
  assert.equal(map.get(1)?.progress?.state, "Verifying");

  map = withProgressEvent(map, event(1, "Complete"), 30);
  map = withPolled(map, polled(1, status("Cleaning")), 40);
  assert.equal(map.get(1)?.progress?.state, "Complete");

  // An event is always accepted, even one that ranks lower than the held status.
  map = withProgressEvent(map, event(1, "Copying", { completed_files: 1 }), 50);
  assert.equal(map.get(1)?.progress?.state, "Copying");

  // A poll without progress keeps the held progress.
  map = withPolled(map, polled(1, null), 60);
  assert.equal(map.get(1)?.progress?.completed_files, 1);
});

test("polled queue state and position; leaving the queue drops the position", () => {
  let map = withPolledStatuses(
    EMPTY_STATUS_MAP,
    [polled(2, null, { queued: { position: 1 } }), polled(3, null, { queued: { position: 2 } })],
    0,
  );
  assert.deepEqual(
    [...map.values()].map((e) => [e.importId, e.queued, e.queuePosition]),
    [[2, true, 1], [3, true, 2]],
  );
  map = withPolled(map, polled(2, status("Scanning")), 1);
  const started = map.get(2)!;
  assert.equal(started.queued, false);
  assert.equal("queuePosition" in started, false);
  assert.equal(withPolledStatuses(map, [], 2), map, "an empty poll changes nothing");
});

test("events: entries are created with their defaults and updated in place", () => {
  let map = withQueued(EMPTY_STATUS_MAP, { import_id: 7, label: "EOS", mount_point: "/media/a", position: 2 }, 100);
  assert.deepEqual(map.get(7), { ...newEntry(7, 100), label: "EOS", queued: true, queuePosition: 2 });

  map = withStarted(map, { import_id: 7, label: "EOS R5", mount_point: "/media/a" }, 200);
  assert.equal(map.get(7)?.queued, false);
  assert.equal(map.get(7)?.label, "EOS R5");
  assert.equal(map.get(7)?.lastTime, 100, "creation time stays");

  assert.equal(withProgressEvent(EMPTY_STATUS_MAP, event(8, "Idle"), 5).get(8)?.label, "Import 8");
});

test("a summary is kept through later progress and cleared when a run scans again", () => {
  const summary = {
    import_id: 4, status: "complete", files_scanned: 1, files_copied: 1, files_skipped: 0, files_verified: 1,
    verification_failures: 0, files_unverified: 0, files_deleted: 0, files_moved: 0, total_bytes_copied: 10,
    duration_secs: 1,
  } as const;
  let map = withSummary(EMPTY_STATUS_MAP, summary, 0);
  const { import_id: _id, ...withoutId } = summary;
  assert.deepEqual(map.get(4)?.summary, withoutId);
  map = withProgressEvent(map, event(4, "Complete"), 1);
  assert.deepEqual(map.get(4)?.summary, withoutId);
  map = withProgressEvent(map, event(4, "Scanning"), 2);
  assert.equal(map.get(4)?.summary, null);
});

test("import-complete: at once for an unknown or never-started import, later for the rest", () => {
  const map = mapOf(
    entry(1, { queued: true }),
    entry(2, { queued: true, progress: status("Copying") }),
    entry(3, { progress: status("Complete") }),
    entry(4),
  );
  assert.deepEqual([0, 1, 2, 3, 4].map((id) => leavesAtOnce(map, id)), [true, true, false, false, false]);

  // The delayed removal takes only an entry whose last status is no longer active.
  assert.equal(withoutFinished(map, 3).has(3), false);
  assert.equal(withoutFinished(map, 2), map, "still copying");
  assert.equal(withoutFinished(map, 4), map, "no progress");
  assert.equal(withoutFinished(map, 9), map, "gone already");
});

test("cancelling is set and cleared only on an entry that exists", () => {
  const map = mapOf(entry(1));
  assert.equal(withCancelling(map, 1, true).get(1)?.cancelling, true);
  assert.equal(withCancelling(map, 2, true), map);
  assert.equal(withCancelling(map, 1, false), map, "no change, the same map");
});

test("speed tick: first measure, smoothing, floor, phase change and reset", () => {
  type Case = [string, Partial<StatusEntry>, number, Partial<StatusEntry>];
  const copying = (transferred: number) => status("Copying", { transferred_bytes: transferred, copied_bytes: 1 });
  const verifying = (verified: number) => status("Verifying", { verified_bytes: verified });
  const copyingReadBack = (verified: number) =>
    status("Copying", { completed_files: 10, copied_bytes: 1000, transferred_bytes: 2000, total_verify_bytes: 4000, verified_bytes: verified });
  const cases: Case[] = [
    // The bytes so far are not those of the last second: the first tick only starts measuring.
    ["first tick", { progress: copying(4000), lastTime: 0 }, 2000,
      { speed: 0, lastBytes: 4000, lastTime: 2000, speedPhase: "copying" }],
    ["second tick: transferred bytes, not copied ones", { progress: copying(6000), lastBytes: 4000, lastTime: 2000, speedPhase: "copying" }, 3000,
      { speed: 2000, lastBytes: 6000, lastTime: 3000, speedPhase: "copying" }],
    ["smoothed", { progress: copying(3000), speed: 1000, lastBytes: 1000, lastTime: 1000, speedPhase: "copying" }, 2000,
      { speed: 0.3 * 2000 + 0.7 * 1000, lastBytes: 3000, lastTime: 2000 }],
    ["counter went back: rate 0", { progress: copying(500), speed: 0, lastBytes: 1000, lastTime: 0, speedPhase: "copying" }, 1000,
      { speed: 0, lastBytes: 500, lastTime: 1000 }],
    ["below 1 B/s becomes 0", { progress: copying(1), speed: 0, lastBytes: 0, lastTime: 0, speedPhase: "copying" }, 2000,
      { speed: 0, lastBytes: 1, lastTime: 2000 }],
    ["smoothed down below 1 B/s", { progress: copying(10), speed: 1.2, lastBytes: 10, lastTime: 0, speedPhase: "copying" }, 1000,
      { speed: 0 }],
    ["copying to verifying resets", { progress: verifying(700), speed: 5000, lastBytes: 9000, lastTime: 0, speedPhase: "copying" }, 1000,
      { speed: 0, lastBytes: 700, lastTime: 1000, speedPhase: "verifying" }],
    ["verifying counts verified bytes", { progress: verifying(1700), speed: 0, lastBytes: 700, lastTime: 1000, speedPhase: "verifying" }, 2000,
      { speed: 1000, lastBytes: 1700, speedPhase: "verifying" }],
    // Every file copied, the read-back still going: measured as verifying.
    ["read-back after the copy", { progress: copyingReadBack(2500), speed: 0, lastBytes: 1500, lastTime: 1000, speedPhase: "verifying" }, 2000,
      { speed: 1000, lastBytes: 2500, speedPhase: "verifying" }],
    ["no phase any more resets", { progress: status("Complete"), speed: 900, lastBytes: 50, lastTime: 0, speedPhase: "verifying" }, 3000,
      { speed: 0, lastBytes: 0, lastTime: 3000, speedPhase: null }],
    ["no time elapsed: untouched", { progress: copying(4000), lastBytes: 3000, lastTime: 2000, speedPhase: "copying" }, 2000,
      { speed: 0, lastBytes: 3000, lastTime: 2000, speedPhase: "copying" }],
  ];
  for (const [name, fields, now, expected] of cases) {
    const ticked = speedTick(mapOf(entry(1, fields)), now).get(1)!;
    for (const [key, value] of Object.entries(expected)) {
      const actual = ticked[key as keyof StatusEntry];
      if (typeof value === "number") assert.ok(Math.abs((actual as number) - value) < 1e-9, `${name}: ${key} ${actual}`);
      else assert.equal(actual, value, `${name}: ${key}`);
    }
  }
});

test("a run seen from halfway through, or after a tick without a phase, is measured from its count then", () => {
  const MB = 1024 * 1024;
  // Many small files to one destination, 13.5 MB/s; the list sees the run first at 69 %.
  const at = (copied: number) =>
    status("Copying", { total_bytes: 1000 * MB, copied_bytes: copied, transferred_bytes: copied, total_files: 50_000 });
  let map = mapOf(entry(1, { lastTime: 0 }));
  map = speedTick(map, 1000);  // no status yet: no phase
  map = withProgressEvent(map, { import_id: 1, ...at(690 * MB) }, 1500);
  map = speedTick(map, 2000);
  assert.equal(shownSpeed(map.get(1)!), 0, "no speed from the bytes copied before the list was there");
  map = withProgressEvent(map, { import_id: 1, ...at(703.5 * MB) }, 2900);
  map = speedTick(map, 3000);
  assert.equal(speedText(shownSpeed(map.get(1)!)), "13.5 MB/s");
  assert.equal(etaText(map.get(1)!.progress!, shownSpeed(map.get(1)!)), "~22s left");

  // A moment without a phase mid-run (a status in another state) restarts from the count then.
  map = withProgressEvent(map, { import_id: 1, ...status("Scanning") }, 3500);
  map = speedTick(map, 4000);
  map = withProgressEvent(map, { import_id: 1, ...at(717 * MB) }, 4500);
  map = speedTick(map, 5000);
  map = withProgressEvent(map, { import_id: 1, ...at(730.5 * MB) }, 5900);
  map = speedTick(map, 6000);
  assert.equal(speedText(shownSpeed(map.get(1)!)), "13.5 MB/s");
});

test("a speed measured in another phase is not shown: the copy speed gives no verify estimate", () => {
  const readBackLeft = status("Copying", {
    completed_files: 10,
    copied_bytes: 1000,
    total_bytes: 1000,
    transferred_bytes: 2000,
    total_verify_bytes: 4000,
    verified_bytes: 3900,
  });
  assert.equal(shownSpeed(entry(1, { progress: readBackLeft, speed: 50_000, speedPhase: "copying" })), 0);
  assert.equal(shownSpeed(entry(1, { progress: readBackLeft, speed: 800, speedPhase: "verifying" })), 800);
  assert.equal(shownSpeed(entry(1, { progress: status("Complete"), speed: 800, speedPhase: "verifying" })), 0);
});

test("a tick that changes nothing keeps the very same map and entries", () => {
  const idle = mapOf(entry(1), entry(2, { progress: status("Complete") }), entry(3, { queued: true }));
  assert.equal(speedTick(idle, 5000), idle);

  const mixed = mapOf(entry(1, { progress: status("Copying", { transferred_bytes: 10 }) }), entry(2));
  const next = speedTick(mixed, 1000);
  assert.notEqual(next, mixed);
  assert.equal(next.get(2), mixed.get(2), "the idle entry is the same object");
});

test("display order: active, then queued, then the rest, each by id", () => {
  const map = mapOf(
    entry(9, { progress: status("Complete") }),
    entry(5, { queued: true }),
    entry(8, { progress: status("Verifying") }),
    entry(2, { progress: status("Error") }),
    entry(6),
    entry(3, { queued: true }),
    entry(7, { progress: status("Scanning") }),
    entry(4, { progress: status("Idle") }),
  );
  assert.deepEqual(displayOrder(map).map((e) => e.importId), [7, 8, 3, 5, 2, 4, 6, 9]);
});
