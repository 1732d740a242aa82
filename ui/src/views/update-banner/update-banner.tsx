// Update banner: offers a newer published version above every view and installs it on request.
// It checks once, when the page starts, and says so when that check timed out; "Later" hides it
// for the rest of the run.

import { useSignal } from "@preact/signals";
import { useEffect, useState } from "preact/hooks";
import { checkForUpdate, restartApp } from "../../client/client";
import { downloadAndInstall } from "../../client/updater-api";
import {
  bannerShown,
  bannerText,
  canInstall,
  createBannerController,
  INITIAL_BANNER_STATE,
  installLabel,
  type Updater,
} from "./update-state";

const PAGE_UPDATER: Updater = { check: checkForUpdate, downloadAndInstall, restart: restartApp };

export function UpdateBanner() {
  const state = useSignal(INITIAL_BANNER_STATE);
  const [controller] = useState(() => createBannerController(PAGE_UPDATER, (next) => (state.value = next)));

  useEffect(() => {
    void controller.checkAtStart();
    return () => controller.end();
  }, []);

  const banner = state.value;
  if (!bannerShown(banner)) return null;

  return (
    <div class="update-banner">
      <span>{bannerText(banner)}</span>
      {canInstall(banner) && (
        <button
          type="button"
          class="update-install-btn"
          disabled={banner.installing}
          onClick={() => void controller.install()}
        >
          {installLabel(banner)}
        </button>
      )}
      <button type="button" class="update-dismiss-btn" onClick={() => controller.dismiss()}>
        Later
      </button>
    </div>
  );
}
