// Activity view: a live feed of the activity log with level filters and the log folder button.

import { useSignal } from "@preact/signals";
import { useEffect } from "preact/hooks";
import { getActivityLog, listen, openLogFolder, Subscriptions } from "../../client/client";
import type { ActivityEntry } from "../../client/types";
import { formatLogTime } from "../../format/format";
import {
  filterEntries,
  FILTERS,
  INITIAL_COUNT,
  levelClass,
  newestFirst,
  prepend,
  type LevelFilter,
} from "./activity-entries";

// Entries carry no id; each received entry object gets a stable row key, so a new entry at the
// head adds one row instead of rewriting all of them.
const rowKeys = new WeakMap<ActivityEntry, number>();
let nextRowKey = 0;
function rowKey(entry: ActivityEntry): number {
  let key = rowKeys.get(entry);
  if (key === undefined) rowKeys.set(entry, (key = nextRowKey++));
  return key;
}

export function ActivityLog() {
  const entries = useSignal<readonly ActivityEntry[]>([]);
  const filter = useSignal<LevelFilter>("All");
  // Rows whose message is shown whole instead of cut to one line.
  const expanded = useSignal<ReadonlySet<number>>(new Set());
  /** Why the log folder could not be opened, until the next press. */
  const openError = useSignal<string | null>(null);

  useEffect(() => {
    const subscriptions = new Subscriptions();
    let shown = true;
    getActivityLog(INITIAL_COUNT)
      .then(
        (loaded) => {
          if (shown) entries.value = newestFirst(loaded);
        },
        (error) => console.error("Failed to load activity log:", error),
      )
      .then(() => {
        if (!shown) return;
        subscriptions.add(
          listen("activity-log-entry", (entry) => {
            entries.value = prepend(entries.value, entry);
          }),
        );
      });
    return () => {
      shown = false;
      subscriptions.end();
    };
  }, []);

  function openFolder(): void {
    openError.value = null;
    openLogFolder().catch((error) => {
      console.error("Failed to open log folder:", error);
      openError.value = String(error);
    });
  }

  const visible = filterEntries(entries.value, filter.value);
  const toggle = (key: number) => {
    const next = new Set(expanded.value);
    if (!next.delete(key)) next.add(key);
    expanded.value = next;
  };

  return (
    <div class="activity-log">
      <div class="log-header">
        <h2>Activity Log</h2>
        <div class="log-header-actions">
          <div class="log-filters">
            {FILTERS.map((name) => (
              <button
                key={name}
                type="button"
                class={name === filter.value ? "active" : undefined}
                onClick={() => (filter.value = name)}
              >
                {name}
              </button>
            ))}
          </div>
          <button type="button" class="open-log-folder-btn" onClick={openFolder}>
            Open Log Folder
          </button>
        </div>
      </div>
      {openError.value !== null && (
        <p class="action-error log-folder-error" role="alert">
          {openError.value}
        </p>
      )}
      {visible.length === 0 ? (
        <p class="empty-state">No log entries yet.</p>
      ) : (
        <div class="log-entries">
          {visible.map((entry) => {
            const key = rowKey(entry);
            const whole = expanded.value.has(key);
            return (
              // A long message is cut to one line; a click (or Enter) on the row shows it whole.
              <div
                key={key}
                class={`log-entry ${levelClass(entry.level)}${whole ? " log-entry-expanded" : ""}`}
                role="button"
                tabIndex={0}
                aria-expanded={whole}
                onClick={() => {
                  // A click that ends a selection of text is for copying it, not for the row.
                  if (window.getSelection()?.isCollapsed === false) return;
                  toggle(key);
                }}
                onKeyDown={(event) => {
                  if (event.key !== "Enter" && event.key !== " ") return;
                  event.preventDefault();
                  toggle(key);
                }}
              >
                <span class="log-time">{formatLogTime(entry.timestamp)}</span>
                <span class="log-level">{entry.level}</span>
                <span class="log-category">{entry.category}</span>
                <span class="log-message" title={entry.message}>
                  {entry.message}
                </span>
              </div>
            );
          })}
        </div>
      )}
    </div>
  );
}
