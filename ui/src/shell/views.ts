// The five views: their sidebar labels and keyboard shortcuts.

import type { ViewKey } from "../views/navigation";

/** Sidebar order. */
export const SIDEBAR: ReadonlyArray<{ key: ViewKey; label: string }> = [
  { key: "dashboard", label: "Dashboard" },
  { key: "organize", label: "Organize" },
  { key: "log", label: "Activity" },
  { key: "history", label: "History" },
  { key: "config", label: "Settings" },
];

/** Ctrl+1 … Ctrl+5. The shortcuts keep their own order, not the sidebar's. */
const SHORTCUTS: ReadonlyMap<string, ViewKey> = new Map([
  ["1", "dashboard"],
  ["2", "config"],
  ["3", "log"],
  ["4", "history"],
  ["5", "organize"],
]);

/** The view a key press asks for: the Control key with "1" to "5"; other modifiers do not matter. */
export function viewForShortcut(press: { ctrlKey: boolean; key: string }): ViewKey | null {
  if (!press.ctrlKey) return null;
  return SHORTCUTS.get(press.key) ?? null;
}
