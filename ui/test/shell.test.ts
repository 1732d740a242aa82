import { test } from "node:test";
import assert from "node:assert/strict";
import type { PipelineConfig } from "../src/client/types";
import { withAllowedCard, withOnboardingCompleted } from "../src/shell/config-edits";
import { current, deleteQuestion, queueNote, type ConfirmQueue } from "../src/shell/confirm-queue";
import { startDeleteConfirmations } from "../src/shell/delete-confirmations";
import { wrapTarget } from "../src/widgets/modal";
import { appConfig, deferred, FakeEvents, flush } from "./fixtures";
import { INITIAL_SHELL_STATE, reduceShell, type ShellAction, type ShellState } from "../src/shell/shell-state";
import { SIDEBAR, viewForShortcut } from "../src/shell/views";

function run(actions: ShellAction[], from: ShellState = INITIAL_SHELL_STATE): ShellState {
  return actions.reduce(reduceShell, from);
}

/** Settings shown with unsaved edits. */
const dirtySettings = run([{ type: "navigate", view: "config" }, { type: "dirtyChanged", dirty: true }]);

test("sidebar order and shortcuts", () => {
  assert.deepEqual(
    SIDEBAR.map((item) => item.label),
    ["Dashboard", "Organize", "Activity", "History", "Settings"],
  );
  const cases: Array<[{ ctrlKey: boolean; key: string }, string | null]> = [
    [{ ctrlKey: true, key: "1" }, "dashboard"],
    [{ ctrlKey: true, key: "2" }, "config"],
    [{ ctrlKey: true, key: "3" }, "log"],
    [{ ctrlKey: true, key: "4" }, "history"],
    [{ ctrlKey: true, key: "5" }, "organize"],
    [{ ctrlKey: true, key: "6" }, null],
    [{ ctrlKey: true, key: "0" }, null],
    [{ ctrlKey: false, key: "1" }, null], // Alt+1 and plain 1
    [{ ctrlKey: true, key: "constructor" }, null],
  ];
  for (const [press, view] of cases) assert.equal(viewForShortcut(press), view, JSON.stringify(press));
});

test("navigation without unsaved edits switches at once", () => {
  assert.equal(run([{ type: "navigate", view: "history" }]).view, "history");
  const clean = run([{ type: "navigate", view: "config" }, { type: "navigate", view: "log" }]);
  assert.equal(clean.view, "log");
  assert.equal(clean.pendingView, null);
});

test("unsaved settings: the guard holds the requested view until the user decides", () => {
  const guarded = reduceShell(dirtySettings, { type: "navigate", view: "history" });
  assert.equal(guarded.view, "config");
  assert.equal(guarded.pendingView, "history");

  const cancelled = reduceShell(guarded, { type: "guardCancel" });
  assert.deepEqual([cancelled.view, cancelled.pendingView, cancelled.dirty], ["config", null, true]);

  const discarded = reduceShell(guarded, { type: "guardDiscard" });
  assert.deepEqual([discarded.view, discarded.pendingView, discarded.dirty], ["history", null, false]);

  const asked = reduceShell(guarded, { type: "guardSave" });
  assert.equal(asked.saveRequests, guarded.saveRequests + 1);
  const failed = reduceShell(asked, {
    type: "saveComplete",
    saved: false,
    error: "Log retention (days) must be a whole number from 1 to 365.",
  });
  assert.deepEqual([failed.view, failed.pendingView], ["config", "history"]);
  assert.equal(failed.guardError, "Log retention (days) must be a whole number from 1 to 365.", "said in the dialog");
  assert.equal(reduceShell(failed, { type: "guardSave" }).guardError, null, "a new attempt clears it");
  assert.equal(reduceShell(failed, { type: "guardCancel" }).guardError, null);
  const saved = reduceShell(failed, { type: "saveComplete", saved: true });
  assert.deepEqual([saved.view, saved.pendingView], ["history", null]);

  // Staying in Settings is no navigation away, and needs no guard.
  assert.equal(reduceShell(dirtySettings, { type: "navigate", view: "config" }).pendingView, null);
});

test("the tour and the Organize view's link pass the guard", () => {
  const toured = reduceShell(dirtySettings, { type: "tourNavigate", view: "log" });
  assert.deepEqual([toured.view, toured.pendingView, toured.dirty], ["log", null, false]);

  const fromOrganize = run([{ type: "navigate", view: "organize" }, { type: "goToOrganizeConfig" }]);
  assert.deepEqual([fromOrganize.view, fromOrganize.focusTab], ["config", "organize"]);
});

test("leaving Settings puts its focus tab back on card import", () => {
  const fromOrganize = run([{ type: "navigate", view: "organize" }, { type: "goToOrganizeConfig" }]);
  assert.equal(reduceShell(fromOrganize, { type: "navigate", view: "dashboard" }).focusTab, "auto_import");
  const viaGuard = run(
    [{ type: "dirtyChanged", dirty: true }, { type: "navigate", view: "history" }, { type: "guardDiscard" }],
    fromOrganize,
  );
  assert.equal(viaGuard.focusTab, "auto_import");
  // Asking for Settings again from Settings keeps the tab it opened on.
  assert.equal(reduceShell(fromOrganize, { type: "navigate", view: "config" }).focusTab, "organize");
});

test("tour flag: opening an open tour changes nothing", () => {
  const open = reduceShell(INITIAL_SHELL_STATE, { type: "openTour" });
  assert.equal(open.tourOpen, true);
  assert.equal(reduceShell(open, { type: "openTour" }), open);
  assert.equal(reduceShell(open, { type: "closeTour" }).tourOpen, false);
});

/** The shell's delete confirmations over fake events; the test answers each confirm_delete. */
function confirmations(statuses: () => Promise<Array<{ id: number; label: string }>> = async () => []) {
  const events = new FakeEvents();
  const answers: Array<[number, boolean]> = [];
  const replies: Array<ReturnType<typeof deferred<null>>> = [];
  let queue: ConfirmQueue = [];
  const feed = startDeleteConfirmations(
    {
      listen: events.listen,
      confirmDelete: (importId, approved) => {
        answers.push([importId, approved]);
        const reply = deferred<null>();
        replies.push(reply);
        return reply.promise;
      },
      getAllImportStatuses: async () =>
        (await statuses()).map(({ id, label }) => ({ id, label, state: "active" as const, progress: null })),
    },
    (next) => (queue = next),
  );
  const ask = (import_id: number, file_count = 10) =>
    events.emit("confirm-delete", { import_id, file_count, total_bytes: 1_572_864 });
  const started = (import_id: number, label: string, mount_point: string) =>
    events.emit("import-started", { import_id, label, mount_point });
  return { events, answers, replies, feed, ask, started, get queue() { return queue; } };
}

test("delete confirmations: first in, first out, each naming its card, with the queue note", async () => {
  const c = confirmations();
  await c.feed.subscribed;
  c.started(3, "EOS_DIGITAL", "/media/pat/EOS_DIGITAL");
  c.events.emit("import-queued", { import_id: 4, label: "NIKON D850", mount_point: "/media/pat/NIKON D850", position: 1 });
  c.ask(3, 30);
  c.ask(4, 1);
  c.ask(5);
  assert.deepEqual(c.queue.map((r) => deleteQuestion(r)), [
    "Delete 30 verified files (1.5 MB) from EOS_DIGITAL (/media/pat/EOS_DIGITAL)?",
    "Delete 1 verified file (1.5 MB) from NIKON D850 (/media/pat/NIKON D850)?",
    "Delete 10 verified files (1.5 MB) from the source card?",
  ]);
  assert.equal(queueNote(c.queue), "2 more confirmations pending after this one.");

  const first = c.feed.answer(true);
  void c.feed.answer(false); // a second press while the first answer travels does nothing
  c.replies[0]!.resolve(null);
  await first;
  assert.deepEqual(c.answers, [[3, true]]);
  assert.equal(current(c.queue)?.importId, 4);
  assert.equal(queueNote(c.queue), "1 more confirmation pending after this one.");

  // A failed answer still removes the request, so the dialog never sticks on one.
  const second = c.feed.answer(false);
  c.replies[1]!.reject("No pending deletion for import 4");
  await second;
  assert.deepEqual(c.queue.map((r) => r.importId), [5]);
  assert.equal(queueNote(c.queue), null);
});

test("delete confirmations: an import that ended takes its waiting request along", async () => {
  const c = confirmations();
  await c.feed.subscribed;
  c.ask(1);
  c.ask(2);
  c.ask(3);
  const answering = c.feed.answer(true); // import 1's answer is on its way
  c.events.emit("import-complete", { import_id: 1, label: "A", mount_point: "/a" });
  c.events.emit("import-complete", { import_id: 2, label: "B", mount_point: "/b" });
  assert.deepEqual(c.queue.map((r) => r.importId), [1, 3]);
  c.replies[0]!.resolve(null);
  await answering;
  assert.deepEqual(c.queue.map((r) => r.importId), [3], "the answered request goes, not the one behind it");
});

test("delete confirmations: a request kept across a reload gets its card's label from the import list", async () => {
  const c = confirmations(async () => [{ id: 7, label: "EOS_DIGITAL" }]);
  await c.feed.subscribed;
  c.ask(7, 2);
  assert.equal(deleteQuestion(c.queue[0]!), "Delete 2 verified files (1.5 MB) from the source card?");
  await flush();
  assert.equal(deleteQuestion(c.queue[0]!), "Delete 2 verified files (1.5 MB) from EOS_DIGITAL?");
});

const pipeline: PipelineConfig = {
  steps: [],
  enabled: true,
  time_priority: "NewestFirst",
  auto_delete_after_verify: false,
  notify_on_start: true,
  notify_on_complete: true,
  notify_on_error: true,
};

const config = appConfig({
  auto_import: pipeline,
  organize: { ...pipeline, enabled: false },
  allowed_cards: [{ volume_serial: "ABCD-1234", label: "Card A" }],
});

test("allow list: a new serial is appended, a known one causes no save", () => {
  const next = withAllowedCard(config, "0000-0001", "Removable Drive");
  assert.deepEqual(next?.allowed_cards, [
    { volume_serial: "ABCD-1234", label: "Card A" },
    { volume_serial: "0000-0001", label: "Removable Drive" },
  ]);
  assert.equal(next?.auto_import_mode, "AllowList");
  assert.equal(config.allowed_cards.length, 1, "the configuration read is not changed");
  assert.equal(withAllowedCard(config, "ABCD-1234", "Other label"), null);
  assert.notEqual(withAllowedCard(config, "abcd-1234", "x"), null, "serials compare exactly");
});

test("tour completion is written only when it is not recorded yet", () => {
  const next = withOnboardingCompleted(config);
  assert.equal(next?.general.onboarding_completed, true);
  assert.deepEqual({ ...next!, general: config.general }, config, "nothing else changes");
  assert.equal(withOnboardingCompleted(next!), null);
});

test("Tab goes round a dialog's controls; from outside it starts at an end", () => {
  const items = ["keep", "delete"];
  const cases: Array<[string | null, boolean, string | null]> = [
    ["keep", false, "delete"],
    ["delete", false, "keep"],
    ["keep", true, "delete"],
    ["delete", true, "keep"],
    [null, false, "keep"],
    ["elsewhere", false, "keep"],
    ["elsewhere", true, "delete"],
  ];
  for (const [from, backwards, expected] of cases) assert.equal(wrapTarget(items, from, backwards), expected, `${from} ${backwards}`);
  assert.equal(wrapTarget([], "x", false), null);
});
