import { test } from "node:test";
import assert from "node:assert/strict";
import type { ActivityEntry, ActivityLevel } from "../src/client/types";
import {
  filterEntries,
  levelClass,
  MAX_ENTRIES,
  newestFirst,
  prepend,
} from "../src/views/activity/activity-entries";

function entry(n: number, level: ActivityLevel = "Info"): ActivityEntry {
  return { timestamp: "2024-05-01T13:04:05Z", level, category: "General", message: `m${n}` };
}

const messages = (entries: readonly ActivityEntry[]) => entries.map((e) => e.message);

test("200 loaded and 301 new entries: the new ones newest first, then the newest 199 loaded", () => {
  // The command answers oldest first: m0 … m199.
  const loaded = Array.from({ length: 200 }, (_, i) => entry(i));
  let list = newestFirst(loaded);
  assert.deepEqual(messages(list.slice(0, 3)), ["m199", "m198", "m197"]);

  for (let i = 200; i < 501; i++) list = prepend(list, entry(i));

  assert.equal(list.length, MAX_ENTRIES);
  const expected = [
    ...Array.from({ length: 301 }, (_, i) => `m${500 - i}`),
    ...Array.from({ length: 199 }, (_, i) => `m${199 - i}`),
  ];
  assert.deepEqual(messages(list), expected);
});

test("newestFirst does not change what it was given and keeps at most 500", () => {
  const loaded = [entry(1), entry(2)];
  assert.deepEqual(messages(newestFirst(loaded)), ["m2", "m1"]);
  assert.deepEqual(messages(loaded), ["m1", "m2"]);
  const kept = messages(newestFirst(Array.from({ length: 600 }, (_, i) => entry(i))));
  assert.equal(kept.length, MAX_ENTRIES);
  assert.deepEqual([kept[0], kept[MAX_ENTRIES - 1]], ["m599", "m100"]);
});

test("filters match the level exactly; a filter with no match gives an empty list", () => {
  const list = [entry(1, "Info"), entry(2, "Error"), entry(3, "Info"), entry(4, "Error")];
  assert.equal(filterEntries(list, "All"), list);
  assert.deepEqual(messages(filterEntries(list, "Info")), ["m1", "m3"]);
  assert.deepEqual(messages(filterEntries(list, "Error")), ["m2", "m4"]);
  assert.deepEqual(filterEntries(list, "Warn"), []);
});

test("row classes by level", () => {
  assert.deepEqual(
    (["Info", "Warn", "Error"] as const).map(levelClass),
    ["log-info", "log-warn", "log-error"],
  );
});
