import { test } from "node:test";
import assert from "node:assert/strict";
import type { ImportSummary, PipelineStateName } from "../src/client/types";
import {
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
} from "../src/views/dashboard/status-display";
import { bytesText, progressPercent, readBackPercent, shownState, stateClass } from "../src/widgets/run-phase";
import { status, summary } from "./fixtures";

test("state texts and classes", () => {
  const states: PipelineStateName[] = ["Idle", "Scanning", "Copying", "Verifying", "Moving", "Cleaning", "Complete", "Cancelled", "Error"];
  assert.deepEqual(states.map(stateText), [
    "Ready", "Scanning...", "Copying...", "Verifying...", "Moving...", "Cleaning up...", "Import complete", "Cancelled", "Error",
  ]);
  assert.equal(stateClass("Cleaning"), "status-state state-cleaning");
});

test("percentage, byte counts and remaining time", () => {
  const cases: Array<[string, ReturnType<typeof status>, number, number, string | null, string | null]> = [
    // name, status, speed, percent, bytes, eta
    ["copying", status("Copying", { copied_bytes: 512, total_bytes: 2048, transferred_bytes: 9999 }), 256, 25, "512 B / 2.0 KB", "~6s left"],
    ["nothing to copy", status("Copying", { total_bytes: 0 }), 100, 0, null, null],
    ["rounded", status("Copying", { copied_bytes: 2, total_bytes: 3 }), 0, 67, "2 B / 3 B", null],
    ["verifying", status("Verifying", { copied_bytes: 1000, verified_bytes: 1024, total_verify_bytes: 4096 }), 1024, 25, "1.0 KB / 4.0 KB", "~3s left"],
    ["verifying, total unknown", status("Verifying", { copied_bytes: 500, total_bytes: 1000 }), 10, 50, null, null],
    ["copying done", status("Copying", { copied_bytes: 1000 }), 50, 100, "1000 B / 1000 B", null],
    ["no speed", status("Copying", { copied_bytes: 10 }), 0, 1, "10 B / 1000 B", null],
    ["complete keeps the copy pair", status("Complete", { copied_bytes: 1000 }), 0, 100, "1000 B / 1000 B", null],
    ["minutes", status("Copying", { total_bytes: 125 * 1024 * 1024 }), 1024 * 1024, 0, "0 B / 125.0 MB", "~2m 5s left"],
  ];
  for (const [name, p, speed, percent, bytes, eta] of cases) {
    assert.deepEqual([progressPercent(p), bytesText(p), etaText(p, speed)], [percent, bytes, eta], name);
  }
  assert.deepEqual([speedText(0), speedText(1536)], [null, "1.5 KB/s"]);
});

test("the read-back during copying: beside the copy, then shown as verifying once every file is copied", () => {
  const copy = { total_files: 4, total_bytes: 4000, total_verify_bytes: 8000 }; // two destinations
  const cases: Array<[string, ReturnType<typeof status>, string, number, number | null, string | null, string | null]> = [
    // name, status, shown state, percent, read-back percent, bytes, eta at 1000 B/s
    ["copy under way", status("Copying", { ...copy, completed_files: 2, copied_bytes: 2000, verified_bytes: 3000 }),
      "Copying", 50, 38, "2.0 KB / 3.9 KB", "~2s left"],
    ["every file copied, read-back behind", status("Copying", { ...copy, completed_files: 4, copied_bytes: 4000, verified_bytes: 6000 }),
      "Verifying", 75, null, "5.9 KB / 7.8 KB", "~2s left"],
    // A file that failed to copy leaves the byte count short; the file count still ends the copy.
    ["a failed file", status("Copying", { ...copy, completed_files: 4, copied_bytes: 3500, verified_bytes: 1000 }),
      "Verifying", 13, null, "1000 B / 7.8 KB", "~7s left"],
    ["read-back done", status("Copying", { ...copy, completed_files: 4, copied_bytes: 4000, verified_bytes: 8000 }),
      "Copying", 100, 100, "3.9 KB / 3.9 KB", null],
    ["no read-back reported", status("Copying", { ...copy, total_verify_bytes: 0, completed_files: 4, copied_bytes: 4000 }),
      "Copying", 100, null, "3.9 KB / 3.9 KB", null],
    ["verifying proper", status("Verifying", { ...copy, completed_files: 4, copied_bytes: 4000, verified_bytes: 2000 }),
      "Verifying", 25, null, "2.0 KB / 7.8 KB", "~6s left"],
  ];
  for (const [name, p, shown, percent, readBack, bytes, eta] of cases) {
    assert.deepEqual(
      [shownState(p), progressPercent(p), readBackPercent(p), bytesText(p), etaText(p, 1000)],
      [shown, percent, readBack, bytes, eta],
      name,
    );
  }
});

test("destination rows, in destination order", () => {
  const rows = sortedDestinations([
    { dest_index: 3, state: "copying", verified_files: 0 },
    { dest_index: 0, state: "ready", verified_files: 12 },
    { dest_index: 2, state: "verifying", verified_files: 0 },
    { dest_index: 1, state: "error", verified_files: 1 },
  ]);
  assert.deepEqual(
    rows.map((d) => [destStatusIcon(d), destStatusLabel(d)]),
    [
      ["check", "Destination 1: Ready for editing (12 files verified)"],
      ["cross", "Destination 2: Verification error"],
      ["…", "Destination 3: Verifying…"],
      ["…", "Destination 4: Verifying…"],
    ],
  );
  assert.equal(destStatusLabel({ dest_index: 0, state: "ready", verified_files: 1 }), "Destination 1: Ready for editing (1 file verified)");
  assert.equal(
    destStatusLabel({
      dest_index: 1,
      state: "error",
      verified_files: 0,
      error: "Destination failed at /mnt/backup/2024/IMG_0001.JPG: Read-only file system",
    }),
    "Destination 2: Destination failed at /mnt/backup/2024/IMG_0001.JPG: Read-only file system",
  );
});

test("unverified-files row: number, reason by status", () => {
  const cases: Array<[ImportSummary["status"], number, string | null]> = [
    ["complete", 0, null],
    ["complete", 1, "1 copied file not yet verified — verification incomplete. Re-import to verify."],
    ["incomplete", 2, "2 copied files not yet verified — verification incomplete. Re-import to verify."],
    ["cancelled", 3, "3 copied files not yet verified — cancelled before verification. Re-import to verify."],
    ["error", 1, "1 copied file not yet verified — import failed before verification. Re-import to verify."],
  ];
  for (const [s, n, text] of cases) assert.equal(unverifiedText(summary({ status: s, files_unverified: n })), text);
});

test("summary rows and class", () => {
  const quiet = summary();
  assert.deepEqual(transferStats(quiet).map((s) => s.text), ["0 copied"]);
  assert.deepEqual(outcomeStats(quiet), []);
  assert.deepEqual(summaryMeta(quiet), ["0 B", "0s"]);

  const busy = summary({
    files_copied: 40, files_skipped: 2, files_moved: 1, files_verified: 39, verification_failures: 1,
    files_deleted: 38, files_not_imported: 3, total_bytes_copied: 10 * 1024 * 1024, duration_secs: 4,
  });
  assert.deepEqual(transferStats(busy).map((s) => s.text), ["40 copied", "2 skipped", "1 moved"]);
  assert.deepEqual(outcomeStats(busy), [
    { text: "39 verified", className: "summary-stat summary-ok" },
    { text: "1 verification failure", className: "summary-stat summary-fail" },
    { text: "38 deleted from source", className: "summary-stat" },
    {
      text: "3 files not imported",
      className: "summary-stat summary-left",
      title: "Left on the source: no destination takes these file types. The Activity log names them.",
    },
  ]);
  // A summary written before the count existed has no key: nothing was counted, nothing is shown.
  assert.deepEqual(outcomeStats(summary({ files_verified: 2 })).map((s) => s.text), ["2 verified"]);
  assert.deepEqual(outcomeStats(summary({ files_not_imported: 1 })).map((s) => s.text), ["1 file not imported"]);
  assert.deepEqual(summaryMeta(busy), ["10.0 MB", "4s", "2.5 MB/s avg"]);
  assert.deepEqual(
    (["complete", "incomplete", "cancelled", "error"] as const).map((s) => summaryClass(summary({ status: s }))),
    ["status-summary", "status-summary", "status-summary summary-cancelled", "status-summary summary-error"],
  );
});

test("errors toggle and file names", () => {
  assert.deepEqual(
    [errorsToggleText(1, false), errorsToggleText(2, true)],
    ["1 error — show details", "2 errors — hide details"],
  );
  const names: Array<[string, string, string]> = [
    ["/media/card/DCIM/IMG_1.CR3", "IMG_1.CR3", "IMG_1.CR3"],
    ["E:\\DCIM\\100CANON\\IMG_2.JPG", "IMG_2.JPG", "IMG_2.JPG"],
    ["mixed/dir\\IMG_3.JPG", "IMG_3.JPG", "IMG_3.JPG"],
    ["IMG_4.JPG", "IMG_4.JPG", "IMG_4.JPG"],
    ["/media/card/DCIM/", "", "/media/card/DCIM/"],
  ];
  for (const [path, file, errorFile] of names) assert.deepEqual([fileNameOf(path), errorFileName(path)], [file, errorFile], path);
});
