import { test } from "node:test";
import assert from "node:assert/strict";
import type { AppConfig, PipelineConfig } from "../src/client/types";
import { withAllowedCard, withOnboardingCompleted } from "../src/shell/config-edits";
import {
  current,
  deleteQuestion,
  dequeue,
  enqueue,
  length,
  queueNote,
  requestFromPayload,
  type ConfirmQueue,
} from "../src/shell/confirm-queue";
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
  const failed = reduceShell(asked, { type: "saveComplete", saved: false });
  assert.deepEqual([failed.view, failed.pendingView], ["config", "history"]);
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

test("delete confirmations are answered first in, first out, with the queue note", () => {
  let queue: ConfirmQueue = [];
  assert.equal(current(queue), null);
  for (const id of [3, 4, 5]) {
    queue = enqueue(queue, requestFromPayload({ import_id: id, file_count: 10 * id, total_bytes: 1_572_864 }));
  }
  assert.equal(length(queue), 3);
  assert.deepEqual(current(queue), { importId: 3, fileCount: 30, totalBytes: 1_572_864 });
  assert.equal(deleteQuestion(current(queue)!), "Delete 30 verified files (1.5 MB) from the source card?");
  assert.equal(queueNote(queue), "2 more confirmations pending after this one.");
  queue = dequeue(queue);
  assert.equal(current(queue)?.importId, 4);
  assert.equal(queueNote(queue), "1 more confirmation pending after this one.");
  queue = dequeue(queue);
  assert.equal(queueNote(queue), null);
  assert.equal(queueNote(dequeue(queue)), null);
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

const config: AppConfig = {
  auto_import: pipeline,
  organize: { ...pipeline, enabled: false },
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
  allowed_cards: [{ volume_serial: "ABCD-1234", label: "Card A" }],
  profiles: [],
  auto_import_profile: null,
  organize_profile: null,
};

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
