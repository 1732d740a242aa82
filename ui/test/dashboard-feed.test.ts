import { test, type TestContext } from "node:test";
import assert from "node:assert/strict";
import type { CancelOutcome, ImportStatus, PipelineStateName, PipelineStatus } from "../src/client/types";
import type { StatusMap } from "../src/views/dashboard/status-entries";
import { startStatusFeed, type StatusFeedPorts } from "../src/views/dashboard/status-feed";
import { deferred, FakeClock, FakeEvents, flush, status } from "./fixtures";

/** A status feed on a fake clock; polls are answered one by one by the test. */
function harness() {
  const clock = new FakeClock();
  const events = new FakeEvents();
  const polls: Array<ReturnType<typeof deferred<ImportStatus[]>>> = [];
  const cancels: Array<{ id: number; reply: ReturnType<typeof deferred<CancelOutcome>> }> = [];
  let map: StatusMap = new Map();
  let changes = 0;
  const ports: StatusFeedPorts = {
    listen: events.listen,
    getAllImportStatuses: () => {
      const reply = deferred<ImportStatus[]>();
      polls.push(reply);
      return reply.promise;
    },
    cancelImport: (id) => {
      const reply = deferred<CancelOutcome>();
      cancels.push({ id, reply });
      return reply.promise;
    },
  };
  const feed = startStatusFeed(
    ports,
    (next) => {
      map = next;
      changes++;
    },
    clock,
  );
  return {
    clock,
    events,
    polls,
    cancels,
    feed,
    get map() {
      return map;
    },
    get changes() {
      return changes;
    },
    progress(id: number, state: PipelineStateName, fields: Partial<PipelineStatus> = {}) {
      events.emit("pipeline-progress", { import_id: id, ...status(state, fields) });
    },
    complete(id: number, mount_point = "/media/card") {
      events.emit("import-complete", { import_id: id, label: "card", mount_point });
    },
  };
}

const active = (id: number, progress: PipelineStatus | null): ImportStatus => ({ id, label: "EOS", state: "active", progress });
const queued = (id: number, position: number): ImportStatus => ({
  id,
  label: "EOS",
  state: { queued: { position } },
  progress: null,
});

test("start: five subscriptions in order, a poll at once and every 2 s, failed polls ignored", async () => {
  const h = harness();
  assert.deepEqual(h.events.order, [
    "pipeline-progress",
    "import-started",
    "import-queued",
    "import-complete",
    "import-summary",
  ]);
  assert.equal(h.polls.length, 1);
  h.polls[0]!.reject("Lock error: poisoned lock: another task failed inside");
  await flush();
  assert.equal(h.changes, 0);

  h.clock.advance(1999);
  assert.equal(h.polls.length, 1);
  h.clock.advance(1);
  assert.equal(h.polls.length, 2, "the next poll comes on time");
  h.polls[1]!.resolve([queued(3, 1)]);
  await flush();
  assert.equal(h.map.get(3)?.queuePosition, 1);
  h.clock.advance(4000);
  assert.equal(h.polls.length, 4);
  h.feed.stop();
});

test("a poll answered late loses against newer events and a finished run", async () => {
  const h = harness();
  const early = h.polls[0]!;
  h.progress(1, "Copying", { completed_files: 5, copied_bytes: 500 });
  early.resolve([active(1, status("Copying", { completed_files: 2, copied_bytes: 200 }))]);
  await flush();
  assert.equal(h.map.get(1)?.progress?.completed_files, 5);

  h.progress(1, "Complete", { completed_files: 10 });
  h.clock.advance(2000);
  h.polls[1]!.resolve([active(1, status("Cleaning", { completed_files: 10 }))]);
  await flush();
  assert.equal(h.map.get(1)?.progress?.state, "Complete");
  h.feed.stop();
});

test("a queued import dropped by Remove leaves at once; a finished one stays 30 s", async () => {
  const h = harness();
  h.events.emit("import-queued", { import_id: 2, label: "EOS", mount_point: "/media/b", position: 1 });
  h.progress(1, "Copying");
  h.feed.cancel(2);
  assert.equal(h.map.get(2)?.cancelling, true);
  assert.deepEqual(h.cancels.map((c) => c.id), [2]);
  h.cancels[0]!.reply.resolve("removed_from_queue");
  await flush();
  h.complete(2, "");
  assert.equal(h.map.has(2), false);

  h.progress(1, "Complete");
  h.complete(1);
  h.clock.advance(29_999);
  assert.equal(h.map.get(1)?.progress?.state, "Complete");
  h.clock.advance(1);
  assert.equal(h.map.has(1), false);

  // "import-complete" for an id the list never saw changes nothing and leaves no timer.
  const pending = h.clock.pending;
  const changes = h.changes;
  h.complete(42);
  assert.equal(h.clock.pending, pending);
  assert.equal(h.changes, changes);
  h.feed.stop();
});

test("the 30-second removal spares an entry whose import is running again", () => {
  const h = harness();
  h.progress(1, "Complete");
  h.complete(1);
  h.clock.advance(10_000);
  h.progress(1, "Scanning");
  h.clock.advance(20_000);
  assert.equal(h.map.get(1)?.progress?.state, "Scanning");
  h.feed.stop();
});

test("queue positions change with the next poll once the first waiting import starts", async () => {
  const h = harness();
  h.events.emit("import-queued", { import_id: 2, label: "A", mount_point: "/media/a", position: 1 });
  h.events.emit("import-queued", { import_id: 3, label: "B", mount_point: "/media/b", position: 2 });
  h.events.emit("import-started", { import_id: 2, label: "A", mount_point: "/media/a" });
  assert.equal(h.map.get(2)?.queued, false);
  assert.equal(h.map.get(3)?.queuePosition, 2);
  h.clock.advance(2000);
  h.polls[1]!.resolve([active(2, status("Scanning")), queued(3, 1)]);
  await flush();
  assert.equal(h.map.get(3)?.queuePosition, 1);
  h.feed.stop();
});

test("speed ticks every second; idle ticks do not report a change", () => {
  const h = harness();
  h.clock.advance(3000);
  assert.equal(h.changes, 0, "nothing to show, nothing redrawn");

  h.progress(1, "Copying", { transferred_bytes: 0 }); // created at 3000
  h.clock.advance(1000); // first tick measures from creation: no bytes yet
  h.progress(1, "Copying", { transferred_bytes: 2000 });
  h.clock.advance(1000);
  assert.equal(h.map.get(1)?.speed, 2000);
  h.progress(1, "Copying", { transferred_bytes: 3000 });
  h.clock.advance(1000);
  assert.equal(h.map.get(1)?.speed, 0.3 * 1000 + 0.7 * 2000);

  h.progress(1, "Verifying", { verified_bytes: 100 });
  h.clock.advance(1000);
  assert.equal(h.map.get(1)?.speed, 0, "the phase change resets the speed for one tick");
  h.progress(1, "Verifying", { verified_bytes: 600 });
  h.clock.advance(1000);
  assert.equal(h.map.get(1)?.speed, 500);

  h.progress(1, "Complete");
  h.clock.advance(1000);
  assert.equal(h.map.get(1)?.speed, 0);
  const changes = h.changes;
  h.clock.advance(5000);
  assert.equal(h.changes, changes);
  h.feed.stop();
});

test("a failed cancel is written to the console and clears cancelling", async (t: TestContext) => {
  const logged = t.mock.method(console, "error", () => {});
  const h = harness();
  h.progress(1, "Copying");
  h.feed.cancel(1);
  assert.equal(h.map.get(1)?.cancelling, true);
  h.cancels[0]!.reply.reject("Import 1 not found");
  await flush();
  assert.equal(h.map.get(1)?.cancelling, false);
  assert.deepEqual(logged.mock.calls.map((c) => c.arguments), [["Failed to cancel:", "Import 1 not found"]]);
  h.feed.stop();
});

test("stop ends subscriptions, the poll, the tick and pending removals; late answers are dropped", async () => {
  const h = harness();
  h.progress(1, "Complete");
  h.complete(1);
  const inFlight = h.polls[0]!;
  h.feed.stop();
  await flush();
  assert.equal(h.events.subscribed, 0);
  assert.equal(h.clock.pending, 0);

  const changes = h.changes;
  inFlight.resolve([active(5, status("Copying"))]);
  h.progress(6, "Copying");
  h.clock.advance(60_000);
  await flush();
  assert.equal(h.changes, changes);
  assert.equal(h.polls.length, 1);
});
