// The shell's navigation state and the unsaved-settings guard, as a pure reducer.

import type { ViewKey } from "../views/navigation";
import type { FocusTab } from "../views/settings/config-rules";

export interface ShellState {
  view: ViewKey;
  /** The settings panel holds edits that are not saved. */
  dirty: boolean;
  /** Set while the "Unsaved Changes" dialog asks what to do before showing this view. */
  pendingView: ViewKey | null;
  /** Each increase asks the settings panel to save. */
  saveRequests: number;
  tourOpen: boolean;
  /** The tab the settings panel opens on; it reads this once, when it is created. */
  focusTab: FocusTab;
  /** Why the save asked for by the "Unsaved Changes" dialog failed, shown in the dialog. */
  guardError: string | null;
}

export const INITIAL_SHELL_STATE: ShellState = {
  view: "dashboard",
  dirty: false,
  pendingView: null,
  saveRequests: 0,
  tourOpen: false,
  focusTab: "auto_import",
  guardError: null,
};

export type ShellAction =
  /** Sidebar click, Enter on a sidebar item, or a shortcut: passes the guard. */
  | { type: "navigate"; view: ViewKey }
  /** The tour shows the view it explains, without the guard. */
  | { type: "tourNavigate"; view: ViewKey }
  /** From the Organize view: Settings on its Organize tab, without the guard. */
  | { type: "goToOrganizeConfig" }
  | { type: "dirtyChanged"; dirty: boolean }
  | { type: "guardCancel" }
  | { type: "guardDiscard" }
  | { type: "guardSave" }
  | { type: "saveComplete"; saved: boolean; error?: string | null }
  | { type: "openTour" }
  | { type: "closeTour" };

export function reduceShell(state: ShellState, action: ShellAction): ShellState {
  switch (action.type) {
    case "navigate":
      if (state.view === "config" && action.view !== "config" && state.dirty) {
        return { ...state, pendingView: action.view };
      }
      return show(state, action.view);
    case "tourNavigate":
      return show(state, action.view);
    case "goToOrganizeConfig":
      return show({ ...state, focusTab: "organize" }, "config");
    case "dirtyChanged":
      return state.dirty === action.dirty ? state : { ...state, dirty: action.dirty };
    case "guardCancel":
      return { ...state, pendingView: null, guardError: null };
    case "guardDiscard":
      return state.pendingView ? show({ ...state, dirty: false }, state.pendingView) : state;
    case "guardSave":
      return { ...state, saveRequests: state.saveRequests + 1, guardError: null };
    case "saveComplete":
      if (action.saved) return state.pendingView ? show(state, state.pendingView) : state;
      // A failed save keeps the dialog open, with the reason in it: the panel's own message
      // is behind the dialog, where it cannot be read.
      if (!state.pendingView) return state;
      return { ...state, guardError: action.error ?? "The settings could not be saved." };
    case "openTour":
      return state.tourOpen ? state : { ...state, tourOpen: true };
    case "closeTour":
      return state.tourOpen ? { ...state, tourOpen: false } : state;
  }
}

/** Makes `view` current. Leaving Settings drops its panel with its edits, so the dirty flag
 *  goes with it and the next visit opens on the card-import tab again. */
function show(state: ShellState, view: ViewKey): ShellState {
  const leavingSettings = state.view === "config" && view !== "config";
  return {
    ...state,
    view,
    pendingView: null,
    guardError: null,
    dirty: leavingSettings ? false : state.dirty,
    focusTab: leavingSettings ? "auto_import" : state.focusTab,
  };
}
