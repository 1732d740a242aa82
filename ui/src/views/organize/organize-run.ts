// The one organize run the view follows, as a small state machine over immutable values.
//
// "start_organize" answers with the run's id, but the native side may send the run's first
// events before that answer reaches the page. While the answer is awaited, the last progress and
// the end of every import are kept by id; the answer then adopts what its own id sent. The run
// stops being followed at its terminal progress or at its "import-complete", whichever comes
// first, so a run dropped from the queue (which sends no progress) cannot leave the view waiting.

import type { PipelineProgressPayload } from "../../client/types";
import { isTerminalState } from "../../widgets/run-phase";

interface EarlyEvents {
  progress: PipelineProgressPayload | null;
  complete: boolean;
}

export interface RunState {
  /** From "Start Organize" until the run ends (or its start fails). */
  readonly running: boolean;
  /** The id "start_organize" answered; null until then. */
  readonly runId: number | null;
  /** The last progress of the followed run. */
  readonly progress: PipelineProgressPayload | null;
  /** Events that arrived while the id was not known yet, by import id. */
  readonly early: ReadonlyMap<number, EarlyEvents>;
}

const NO_EARLY_EVENTS: ReadonlyMap<number, EarlyEvents> = new Map();

export const NO_RUN: RunState = { running: false, runId: null, progress: null, early: NO_EARLY_EVENTS };

function awaitingId(state: RunState): boolean {
  return state.running && state.runId === null;
}

/** "Start Organize" pressed: nothing is known of the new run yet. */
export function runRequested(): RunState {
  return { running: true, runId: null, progress: null, early: NO_EARLY_EVENTS };
}

/** "start_organize" answered with the run's id: take over what that id has already sent. */
export function runStarted(state: RunState, runId: number): RunState {
  if (!awaitingId(state)) return state;
  const early = state.early.get(runId);
  let next: RunState = { ...state, runId, early: NO_EARLY_EVENTS };
  if (early?.progress) next = progressReceived(next, early.progress);
  if (early?.complete) next = completeReceived(next, runId);
  return next;
}

/** "start_organize" failed or was refused: the scan result shows again. */
export function runStartFailed(state: RunState): RunState {
  if (!awaitingId(state)) return state;
  return { ...state, running: false, early: NO_EARLY_EVENTS };
}

export function progressReceived(state: RunState, payload: PipelineProgressPayload): RunState {
  if (awaitingId(state)) return keepEarly(state, payload.import_id, { progress: payload });
  if (state.runId === null || payload.import_id !== state.runId) return state;
  return { ...state, progress: payload, running: state.running && !isTerminalState(payload.state) };
}

/** "import-complete": the import has left the native side, whether it ran or was dropped. */
export function completeReceived(state: RunState, importId: number): RunState {
  if (awaitingId(state)) return keepEarly(state, importId, { complete: true });
  if (!state.running || importId !== state.runId) return state;
  return { ...state, running: false };
}

/** Another folder was chosen: the last run's final progress goes. */
export function progressCleared(state: RunState): RunState {
  return state.progress === null ? state : { ...state, progress: null };
}

/** The progress part is shown while the run goes on and, after it, while its final state is held. */
export function showsProgress(state: RunState): boolean {
  return state.running || (state.progress !== null && isTerminalState(state.progress.state));
}

/** "Cancel" is offered while the run goes on and its id is known. */
export function canCancel(state: RunState): boolean {
  return state.running && state.runId !== null;
}

function keepEarly(state: RunState, importId: number, change: Partial<EarlyEvents>): RunState {
  const early = new Map(state.early);
  const held = early.get(importId) ?? { progress: null, complete: false };
  early.set(importId, { ...held, ...change });
  return { ...state, early };
}
