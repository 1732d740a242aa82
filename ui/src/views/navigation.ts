// What the views and the shell say to each other about moving around the page: the keys of the
// five views, and the event by which a view asks the shell to open the first-run tour again.

export type ViewKey = "dashboard" | "organize" | "log" | "history" | "config";

/** Dispatched on `window`; answered by the shell, which opens the first-run tour. */
export const RESTART_TOUR_EVENT = "quarvelline:restart-tour";
