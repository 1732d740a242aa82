// The update banner's state and its conversation with the self-updater. Framework-free: the
// updater and the console are handed in, so the whole flow runs under node with fakes.

import type { UpdateInfo } from "../../client/types";

export interface BannerState {
  available: boolean;
  /** The offered version's text; empty until a check finds one. */
  version: string;
  installing: boolean;
  /** "Later" was pressed: hidden until the application starts again. */
  dismissed: boolean;
  /** The check at start ran out of time: the banner says so instead of staying hidden. */
  checkTimedOut: boolean;
}

export const INITIAL_BANNER_STATE: BannerState = {
  available: false,
  version: "",
  installing: false,
  dismissed: false,
  checkTimedOut: false,
};

/** How the updater's error starts when a time limit ended its check. */
export const CHECK_TIMED_OUT = "The update check timed out";

export function isCheckTimeout(error: unknown): boolean {
  return typeof error === "string" && error.startsWith(CHECK_TIMED_OUT);
}

export interface Updater {
  /** The newer version on offer, or null when there is none. */
  check(): Promise<UpdateInfo | null>;
  downloadAndInstall(rid: number): Promise<unknown>;
  restart(): Promise<unknown>;
}

export type Report = (message: string, error: unknown) => void;

export function bannerShown(state: BannerState): boolean {
  return (state.available || state.checkTimedOut) && !state.dismissed;
}

/** An update can be installed from the banner only when one is on offer. */
export function canInstall(state: BannerState): boolean {
  return state.available;
}

export function bannerText(state: BannerState): string {
  if (!state.available && state.checkTimedOut) return `${CHECK_TIMED_OUT}.`;
  return `Version ${state.version} is available.`;
}

export function installLabel(state: BannerState): string {
  return state.installing ? "Installing..." : "Update & Restart";
}

export interface BannerController {
  readonly state: BannerState;
  /** The one check of a run, made when the banner is created. */
  checkAtStart(): Promise<void>;
  /** "Update & Restart". */
  install(): Promise<void>;
  /** "Later". */
  dismiss(): void;
  /** The banner is gone: answers still on their way change nothing it shows. */
  end(): void;
}

export function createBannerController(
  updater: Updater,
  onChange: (state: BannerState) => void,
  report: Report = console.error,
): BannerController {
  let state = INITIAL_BANNER_STATE;
  let ended = false;

  const update = (change: Partial<BannerState>) => {
    state = { ...state, ...change };
    if (!ended) onChange(state);
  };

  return {
    get state() {
      return state;
    },

    async checkAtStart() {
      try {
        const offered = await updater.check();
        if (offered) update({ available: true, version: offered.version });
      } catch (error) {
        // Offline, or the update server is down: nothing to offer, nothing to show. A server
        // too slow to answer in time is worth a word: the check did not really happen.
        report("Failed to check for updates:", error);
        if (isCheckTimeout(error)) update({ checkTimedOut: true });
      }
    },

    async install() {
      if (state.installing) return;
      update({ installing: true });
      try {
        // Ask again: the update found at start may have been withdrawn since, and its resource id
        // belongs to that earlier check.
        const offered = await updater.check();
        if (!offered) {
          update({ installing: false });
          return;
        }
        await updater.downloadAndInstall(offered.rid);
        // Where the install step returns, the new version runs only after a restart. The restart
        // ends this page, so installing stays set until then.
        await updater.restart();
      } catch (error) {
        report("Update failed:", error);
        update({ installing: false });
      }
    },

    dismiss() {
      update({ dismissed: true });
    },

    end() {
      ended = true;
    },
  };
}
