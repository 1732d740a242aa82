// The application shell: sidebar, the current view, and the overlays that belong to no view
// (delete confirmations, the tour, the unsaved-settings guard). It lives as long as the page,
// answers "auto-import" and "confirm-delete" itself, and creates each view afresh when shown.

import { useSignal } from "@preact/signals";
import { useEffect, useRef } from "preact/hooks";
import {
  confirmDelete,
  getAllImportStatuses,
  getConfig,
  listen,
  notifyReady,
  saveConfig,
  startImport,
  Subscriptions,
} from "../client/client";
import { ActivityLog } from "../views/activity/activity-log";
import { setAwaitingAnswers } from "../views/dashboard/awaiting-answers";
import { Dashboard } from "../views/dashboard/dashboard";
import { ImportHistory } from "../views/history/import-history";
import { RESTART_TOUR_EVENT, type ViewKey } from "../views/navigation";
import { OnboardingTour } from "../views/onboarding/onboarding-tour";
import { OrganizePanel } from "../views/organize/organize-panel";
import { ConfigPanel } from "../views/settings/config-panel";
import { UpdateBanner } from "../views/update-banner/update-banner";
import { withAllowedCard, withOnboardingCompleted } from "./config-edits";
import { current, type ConfirmQueue } from "./confirm-queue";
import { startDeleteConfirmations, type DeleteConfirmations } from "./delete-confirmations";
import { DeleteConfirmDialog, UnsavedChangesDialog } from "./dialogs";
import { INITIAL_SHELL_STATE, reduceShell, type ShellAction, type ShellState } from "./shell-state";
import { Sidebar } from "./sidebar";
import { viewForShortcut } from "./views";

// The main area is the panel of the sidebar's tab list; the JSX types allow only role "main" on
// a main element, hence the spread.
const TABPANEL: Record<string, string> = { role: "tabpanel" };

/** Starts an import of the card; a refusal is logged and handed on, as the error text, to the
 *  button that asked. */
async function importCard(mountPoint: string): Promise<void> {
  try {
    await startImport(mountPoint);
  } catch (error) {
    console.error("Failed to start import:", error);
    throw String(error);
  }
}

/** Puts a card on the allow list; a refusal (a save while imports run) is logged and handed on,
 *  as the error text, to the button that asked. */
async function addToAllowList(volumeSerial: string, label: string): Promise<void> {
  try {
    const next = withAllowedCard(await getConfig(), volumeSerial, label);
    if (next) await saveConfig(next);
  } catch (error) {
    console.error("Failed to add card to allow list:", error);
    throw String(error);
  }
}

async function persistTourCompleted(): Promise<void> {
  try {
    const next = withOnboardingCompleted(await getConfig());
    if (next) await saveConfig(next);
  } catch (error) {
    console.error("Failed to persist onboarding completion:", error);
  }
}

export function Shell() {
  const state = useSignal<ShellState>(INITIAL_SHELL_STATE);
  const queue = useSignal<ConfirmQueue>([]);
  const confirmations = useRef<DeleteConfirmations | null>(null);

  const dispatch = (action: ShellAction) => {
    state.value = reduceShell(state.value, action);
  };

  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      const view = viewForShortcut(event);
      if (!view) return;
      event.preventDefault();
      dispatch({ type: "navigate", view });
    };
    document.addEventListener("keydown", onKeyDown);

    getConfig().then(
      (config) => {
        if (!config.general.onboarding_completed) dispatch({ type: "openTour" });
      },
      (error) => console.error("Failed to load config for onboarding check:", error),
    );

    const onRestartTour = () => dispatch({ type: "openTour" });
    window.addEventListener(RESTART_TOUR_EVENT, onRestartTour);

    const subscriptions = new Subscriptions();
    // A refused auto-import has no button to show it on; it goes to the console only.
    const autoImport = listen("auto-import", (mountPoint) => void importCard(mountPoint).catch(() => {}));
    subscriptions.add(autoImport);
    const started = startDeleteConfirmations({ listen, confirmDelete, getAllImportStatuses }, (next) => {
      queue.value = next;
      setAwaitingAnswers(next);
    });
    confirmations.current = started;
    // Only now may the native side hand over the events it kept for the page.
    Promise.all([autoImport, started.subscribed]).then(notifyReady);

    return () => {
      document.removeEventListener("keydown", onKeyDown);
      window.removeEventListener(RESTART_TOUR_EVENT, onRestartTour);
      subscriptions.end();
      started.stop();
    };
  }, []);

  const answer = (approved: boolean) => void confirmations.current?.answer(approved);

  const shell = state.value;
  const request = current(queue.value);
  const navigate = (view: ViewKey) => dispatch({ type: "navigate", view });

  return (
    <div class="app-layout">
      <Sidebar current={shell.view} onSelect={navigate} />
      <main class="main-content" {...TABPANEL}>
        <UpdateBanner />
        <CurrentView key={shell.view} state={shell} dispatch={dispatch} />
      </main>
      {/* One dialog per request, so each starts again on "Keep Files": a key press meant for one
          card never answers the next. */}
      {request && (
        <DeleteConfirmDialog key={request.seq} request={request} queue={queue.value} onAnswer={answer} />
      )}
      <OnboardingTour
        open={shell.tourOpen}
        onViewChange={(view) => dispatch({ type: "tourNavigate", view })}
        onClose={(completed) => {
          dispatch({ type: "closeTour" });
          if (completed) void persistTourCompleted();
        }}
      />
      {shell.pendingView && (
        <UnsavedChangesDialog
          error={shell.guardError}
          onCancel={() => dispatch({ type: "guardCancel" })}
          onDiscard={() => dispatch({ type: "guardDiscard" })}
          onSave={() => dispatch({ type: "guardSave" })}
        />
      )}
    </div>
  );
}

function CurrentView({ state, dispatch }: { state: ShellState; dispatch: (action: ShellAction) => void }) {
  switch (state.view) {
    case "dashboard":
      return <Dashboard onImport={importCard} onAddToAllowList={addToAllowList} />;
    case "organize":
      return <OrganizePanel onGoToOrganizeConfig={() => dispatch({ type: "goToOrganizeConfig" })} />;
    case "log":
      return <ActivityLog />;
    case "history":
      return <ImportHistory />;
    case "config":
      return (
        <ConfigPanel
          onDirtyChange={(dirty) => dispatch({ type: "dirtyChanged", dirty })}
          saveRequested={state.saveRequests}
          onSaveComplete={(saved, error) => dispatch({ type: "saveComplete", saved, error })}
          focusTab={state.focusTab}
        />
      );
  }
}
