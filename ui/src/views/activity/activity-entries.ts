// The Activity view's list: newest entry first, never more than 500, filtered by level.

import type { ActivityEntry, ActivityLevel } from "../../client/types";

export const MAX_ENTRIES = 500;
/** How many of the native log's newest entries the view loads when it is shown. */
export const INITIAL_COUNT = 200;

export type LevelFilter = "All" | ActivityLevel;
export const FILTERS: readonly LevelFilter[] = ["All", "Info", "Warn", "Error"];

/** The command answers oldest first; the view lists newest first. */
export function newestFirst(loaded: readonly ActivityEntry[]): ActivityEntry[] {
  return loaded.slice(-MAX_ENTRIES).reverse();
}

/** A new entry at the head; the oldest beyond the first 500 drop off. */
export function prepend(entries: readonly ActivityEntry[], entry: ActivityEntry): ActivityEntry[] {
  return [entry, ...entries.slice(0, MAX_ENTRIES - 1)];
}

export function filterEntries(entries: readonly ActivityEntry[], filter: LevelFilter): readonly ActivityEntry[] {
  return filter === "All" ? entries : entries.filter((entry) => entry.level === filter);
}

export function levelClass(level: ActivityLevel): string {
  return `log-${level.toLowerCase()}`;
}
