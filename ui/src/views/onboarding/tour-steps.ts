// The first-run tour's steps and how its buttons move between them. Framework-free: the
// component only renders the current step and carries out the move these rules return.

import type { ViewKey } from "../navigation";

export interface TourStep {
  title: string;
  /** The view shown behind the card while the step is current; null leaves the view as it is. */
  view: ViewKey | null;
  paragraphs: readonly string[];
}

export const TOUR_STEPS: readonly TourStep[] = [
  {
    title: "Welcome to Quarvelline",
    view: null,
    paragraphs: [
      "Quarvelline copies photos from your camera memory cards into organised folders — automatically, and with robust checks on every file copied.",
      "This quick tour takes about a minute. You can skip at any time and restart it later from Settings.",
    ],
  },
  {
    title: "The Dashboard",
    view: "dashboard",
    paragraphs: [
      "When you plug in a memory card, it'll appear here. Click Import to start copying files.",
      "You can also add a card to the auto-import list to automatically import it whenever it's plugged in.",
    ],
  },
  {
    title: "Settings: your pipeline",
    view: "config",
    paragraphs: [
      "This is where you choose where photos go, how they're named, and what happens to the source files afterwards. You can set up multiple destinations with different folder and file naming.",
      "Everything destructive (deleting from the card, overwriting duplicates) is opt-in and disabled by default, but can be set up here.",
    ],
  },
  {
    title: "Every copy is verified",
    view: "config",
    paragraphs: [
      "Quarvelline uses cryptographic hashing to verify files, and re-reads each copy from disk to confirm it matches the source bit-for-bit.",
      "If you opt to delete source files, source files are never deleted unless verification succeeds in all your destinations — even if you've opted into auto-delete. Your originals stay safe.",
    ],
  },
  {
    title: "Activity Log",
    view: "log",
    paragraphs: [
      "A live, filterable feed of everything Quarvelline is doing right now: cards detected, imports run, errors, config changes.",
      "Each line is timestamped and tagged by level (Info / Warn / Error) so you can see at a glance if anything needed your attention. Entries are also written to disk — click Open Log Folder to dig into older sessions.",
    ],
  },
  {
    title: "History",
    view: "history",
    paragraphs: [
      "Every import writes a manifest alongside your photos, listing every file copied, its size, and the volume serial of the source card.",
      "The History panel reads those manifests back so you can browse past imports, prove a file on disk matches what came off the camera, and spot any that failed verification. It's your audit trail.",
    ],
  },
  {
    title: "Organize: clean up existing folders",
    view: "organize",
    paragraphs: [
      "Organize runs a pipeline on a folder you already have on disk — not a camera card. Point it at a messy archive, and it'll copy the files into your preferred structure (by date, camera, whatever your template says), verifying every copy.",
      "Source files are left untouched unless you opt-in to delete them. Use it to restructure old shoots, consolidate backups, or organize photos out of a phone backup.",
    ],
  },
  {
    title: "You're ready to shoot",
    view: null,
    paragraphs: [
      "Plug in a card to try it out, or head to Settings to customise your pipeline first.",
      "You can re-run this tour any time from Settings → General.",
    ],
  },
];

/** Steps are indexed from 0; the tour always opens on the first. */
export const FIRST_STEP = 0;
export const LAST_STEP = TOUR_STEPS.length - 1;

export type TourAction =
  | { type: "next" }
  | { type: "back" }
  | { type: "skip" }
  | { type: "goTo"; step: number };

/** What a button does: show a step (and the view it names, if any), or close the tour as completed. */
export type TourMove = { type: "show"; step: number; view: ViewKey | null } | { type: "close" };

function show(step: number): TourMove {
  const held = Math.min(Math.max(step, FIRST_STEP), LAST_STEP);
  return { type: "show", step: held, view: TOUR_STEPS[held].view };
}

export function moveTour(current: number, action: TourAction): TourMove {
  switch (action.type) {
    case "skip":
      return { type: "close" };
    case "next":
      return current >= LAST_STEP ? { type: "close" } : show(current + 1);
    case "back":
      return show(current - 1);
    case "goTo":
      return show(action.step);
  }
}

export function stepIndicator(step: number): string {
  return `Step ${step + 1} of ${TOUR_STEPS.length}`;
}

export function nextLabel(step: number): string {
  return step >= LAST_STEP ? "Finish" : "Next";
}
