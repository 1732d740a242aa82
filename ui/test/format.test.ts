import { test } from "node:test";
import assert from "node:assert/strict";
import {
  formatBytes,
  formatDuration,
  formatHistoryDate,
  formatLogTime,
  formatSessionDuration,
} from "../src/format/format";

function table<I, O>(fn: (input: I) => O, cases: Array<[I, O]>): void {
  for (const [input, expected] of cases) {
    assert.equal(fn(input), expected, `input ${String(input)}`);
  }
}

test("formatBytes picks the unit before rounding and stops at TB", () => {
  table(formatBytes, [
    [0, "0 B"],
    [-1, "0 B"],
    [NaN, "0 B"],
    [Infinity, "0 B"],
    [1, "1 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1_572_864, "1.5 MB"],
    [1_048_575, "1024.0 KB"],
    [1024 ** 2, "1.0 MB"],
    [1024 ** 3, "1.0 GB"],
    [1024 ** 4, "1.0 TB"],
    [1024 ** 5, "1024.0 TB"],
  ]);
});

test("formatDuration", () => {
  table(formatDuration, [
    [-1, "—"],
    [NaN, "—"],
    [Infinity, "—"],
    [0, "0s"],
    [42.4, "42s"],
    [60, "1m"],
    [125, "2m 5s"],
    [3600, "1h"],
    [3661, "1h 1m"],
    [4800, "1h 20m"],
    [7265, "2h 1m"],
    [10800, "3h"],
  ]);
});

test("formatDuration carries a rounded rest into the next unit", () => {
  table(formatDuration, [
    [59.6, "1m"],
    [119.7, "2m"],
    [3599.6, "1h"],
    [7199, "2h"],
  ]);
});

test("formatSessionDuration has no hours", () => {
  table(formatSessionDuration, [
    [0, "0s"],
    [42.4, "42s"],
    [59.6, "1m"],
    [60, "1m"],
    [3600, "60m"],
    [7265, "121m 5s"],
    [7504.4, "125m 4s"],
  ]);
});

test("time stamps are shown in local time, and unreadable ones as received", () => {
  const saved = process.env.TZ;
  try {
    process.env.TZ = "UTC";
    assert.equal(formatLogTime("2024-05-01T13:04:05.120Z", "en-GB"), "13:04:05");
    assert.equal(formatLogTime("2024-05-01T13:04:05.123456700Z", "en-GB"), "13:04:05");
    assert.equal(formatHistoryDate("2024-05-01T13:04:05.1234567+00:00", "en-GB"), "1 May 2024, 13:04");
    process.env.TZ = "America/New_York";
    assert.equal(formatLogTime("2024-05-01T13:04:05Z", "en-GB"), "09:04:05");
    assert.equal(formatHistoryDate("2024-01-01T02:30:00+00:00", "en-GB"), "31 Dec 2023, 21:30");
  } finally {
    if (saved === undefined) delete process.env.TZ;
    else process.env.TZ = saved;
  }
  for (const text of ["", "yesterday", "2024-13-45T99:00:00Z"]) {
    assert.equal(formatLogTime(text), text);
    assert.equal(formatHistoryDate(text), text);
  }
});
