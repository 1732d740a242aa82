import { test } from "node:test";
import assert from "node:assert/strict";
import type { HistoryDestination, HistorySession, ImportSummary, SummaryStatus } from "../src/client/types";
import {
  destinationClass,
  fileDestinationText,
  hiddenCount,
  missingMessage,
  newestFirst,
  sessionClass,
  sessionMeta,
  sessionSource,
  destinationStats,
  sessionErrors,
  sessionStats,
  sessionTotal,
  wholeImportStats,
  unverifiedText,
  visibleDestinations,
} from "../src/views/history/history-rules";
import { summary } from "./fixtures";

function session(timestamp: string, fields: Partial<HistorySession> = {}): HistorySession {
  return {
    timestamp,
    app_version: "0.8.2",
    source_path: "",
    volume_serial: null,
    summary: summary(),
    file_count: 0,
    verified_file_count: 0,
    file_bytes: 0,
    line_offset: 0,
    ...fields,
  };
}

function destination(root: string, fields: Partial<HistoryDestination> = {}): HistoryDestination {
  return {
    destination_root: root,
    state: "present",
    hidden: false,
    sessions: [],
    last_known_session_count: 0,
    last_import: null,
    ...fields,
  };
}

// Sessions of distinct imports differ in their summaries (a duration at least).
const run = (n: number, fields: Partial<HistorySession> = {}) =>
  session(`t${n}`, { summary: summary({ duration_secs: n }), ...fields });

test("two destinations, one hidden: counts, filter and order", () => {
  const list = [
    destination("/a", { sessions: [run(1), run(2), run(3)] }),
    destination("/b", { hidden: true, sessions: [run(4)] }),
    destination("/c"),
  ];
  const visible = visibleDestinations(list, false);
  assert.deepEqual(visible.map((d) => d.destination_root), ["/a", "/c"]);
  assert.equal(sessionTotal(visible), 3);
  assert.equal(hiddenCount(list), 1);

  const all = visibleDestinations(list, true);
  assert.deepEqual(all.map((d) => d.destination_root), ["/a", "/b", "/c"]);
  assert.equal(sessionTotal(all), 4);
  assert.equal(hiddenCount([]), 0);
});

test("an import that wrote to two destinations counts once; its lines tell this destination from the import", () => {
  const files = (file_count: number, verified_file_count: number, file_bytes: number) => ({
    file_count,
    verified_file_count,
    file_bytes,
  });
  const both = summary({ files_copied: 3, files_verified: 3, total_bytes_copied: 3072, duration_secs: 2 });
  const toA = session("2024-05-01T10:00:00.000001+00:00", { source_path: "/card", summary: both, ...files(2, 2, 2048) });
  const toB = session("2024-05-01T10:00:00.000009+00:00", { source_path: "/card", summary: both, ...files(1, 1, 1024) });
  assert.equal(sessionTotal([destination("/a", { sessions: [toA] }), destination("/b", { sessions: [toB] })]), 1);
  assert.equal(destinationStats(toA), "2 files · 2 verified · 2.0 KB");
  assert.equal(destinationStats(session("t", files(3, 0, 0))), "3 files");
  assert.equal(wholeImportStats(toA), "Whole import: 3 copied · 3 verified · 3.0 KB");
  const alone = session("t", { summary: summary({ files_copied: 1, files_verified: 1 }), ...files(1, 1, 10) });
  assert.equal(wholeImportStats(alone), null);
  assert.equal(destinationStats(session("t")), "");
});

test("a failed session shows the errors its line kept and how many it left out", () => {
  const errors = [{ file: "/card/IMG_1.JPG", message: "Destination folder does not exist: /x" }];
  assert.deepEqual(sessionErrors(session("t", { errors, error_count: 3 })), { shown: errors, more: 2 });
  assert.equal(sessionErrors(session("t")), null);
});

test("sessions are listed newest first without changing the received list", () => {
  const sessions = [session("t1"), session("t2"), session("t3")];
  assert.deepEqual(newestFirst(sessions).map((s) => s.timestamp), ["t3", "t2", "t1"]);
  assert.deepEqual(sessions.map((s) => s.timestamp), ["t1", "t2", "t3"]);
});

test("block classes of destinations and sessions", () => {
  const cases: Array<[Partial<HistoryDestination>, string]> = [
    [{}, "history-destination"],
    [{ state: "missing" }, "history-destination destination-missing"],
    [{ hidden: true }, "history-destination destination-hidden"],
    [{ state: "missing", hidden: true }, "history-destination destination-missing destination-hidden"],
  ];
  for (const [fields, expected] of cases) assert.equal(destinationClass(destination("/x", fields)), expected);

  const statuses: Array<[SummaryStatus, string]> = [
    ["complete", "history-session"],
    ["incomplete", "history-session"],
    ["cancelled", "history-session session-cancelled"],
    ["error", "history-session session-error"],
  ];
  for (const [status, expected] of statuses) assert.equal(sessionClass(status), expected);
});

test("missing destination message: singular, plural, with and without the last import", () => {
  const head = (n: string) =>
    `Quarvelline previously wrote ${n} to this destination, but the manifest file is no longer readable — ` +
    "the folder may have been moved, renamed or deleted.";
  const tail =
    " The original photos themselves are unaffected if they still exist on disk; only the audit trail is missing.";
  const date = (t: string) => `<${t}>`;

  assert.equal(missingMessage(destination("/x", { last_known_session_count: 1 }), date), head("1 import") + tail);
  assert.equal(
    missingMessage(
      destination("/x", { last_known_session_count: 0, last_import: "2024-05-01T13:04:05Z" }),
      date,
    ),
    head("0 imports") + " Last recorded import: <2024-05-01T13:04:05Z>." + tail,
  );
  assert.equal(missingMessage(destination("/x", { last_known_session_count: 12 }), date), head("12 imports") + tail);
});

test("session source: no path, path only, path with serial", () => {
  assert.equal(sessionSource(session("t")), null);
  assert.equal(sessionSource(session("t", { volume_serial: "1A2B-3C4D" })), null);
  assert.equal(sessionSource(session("t", { source_path: "/media/card" })), "from /media/card");
  assert.equal(
    sessionSource(session("t", { source_path: "/media/card", volume_serial: "1A2B-3C4D" })),
    "from /media/card (1A2B-3C4D)",
  );
  assert.equal(sessionSource(session("t", { source_path: "/media/card", volume_serial: "" })), "from /media/card");
});

test("session statistics: non-zero parts in order, joined by ' · '", () => {
  const cases: Array<[Partial<ImportSummary>, string]> = [
    [{}, ""],
    [{ files_scanned: 9, files_deleted: 3, duration_secs: 5 }, ""],
    [{ files_copied: 3, total_bytes_copied: 1_572_864 }, "3 copied · 1.5 MB"],
    [
      { files_copied: 1, files_skipped: 2, files_moved: 3, files_verified: 4, verification_failures: 5, total_bytes_copied: 1024 },
      "1 copied · 2 skipped · 3 moved · 4 verified · 5 failed · 1.0 KB",
    ],
    [{ files_skipped: 7 }, "7 skipped"],
  ];
  for (const [fields, expected] of cases) assert.equal(sessionStats(summary(fields)), expected, JSON.stringify(fields));
});

test("unverified line by count and status", () => {
  const cases: Array<[number, SummaryStatus, string | null]> = [
    [0, "cancelled", null],
    [1, "cancelled", "1 copied file not yet verified — cancelled before verification"],
    [2, "error", "2 copied files not yet verified — import failed before verification"],
    [3, "incomplete", "3 copied files not yet verified — verification incomplete"],
    [1, "complete", "1 copied file not yet verified — verification incomplete"],
  ];
  for (const [files_unverified, status, expected] of cases) {
    assert.equal(unverifiedText(summary({ files_unverified, status })), expected, `${files_unverified} ${status}`);
  }
});

test("session meta: duration in minutes and seconds, the rate only with both figures, the version", () => {
  const cases: Array<[Partial<ImportSummary>, string]> = [
    [{}, "Duration: 0s · v0.8.2"],
    [{ duration_secs: 42.4 }, "Duration: 42s · v0.8.2"],
    [{ total_bytes_copied: 4096 }, "Duration: 0s · v0.8.2"],
    [{ duration_secs: 7265, total_bytes_copied: 7265 * 2048 }, "Duration: 121m 5s (2.0 KB/s) · v0.8.2"],
    [{ duration_secs: 2, total_bytes_copied: 1000 }, "Duration: 2s (500 B/s) · v0.8.2"],
  ];
  for (const [fields, expected] of cases) {
    assert.equal(sessionMeta(session("t", { summary: summary(fields) })), expected, JSON.stringify(fields));
  }
});

test("a copy's place: the escaped bytes of a name that is not UTF-8, else its text", () => {
  const file = { source: "/card/IMG_\uFFFD13.JPG", blake3_hash: "ab", size_bytes: 1, verified: true };
  assert.equal(fileDestinationText({ ...file, destination: "2024/IMG_0001.JPG" }), "2024/IMG_0001.JPG");
  assert.equal(
    fileDestinationText({ ...file, destination: "2024/IMG_\uFFFD13.JPG", destination_raw: "2024/IMG_%FF13.JPG" }),
    "2024/IMG_%FF13.JPG",
  );
});
