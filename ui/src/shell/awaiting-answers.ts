// The imports whose delete question waits for the user, as the shell's confirmation queue holds
// them; the dashboard shows those imports as waiting instead of cleaning up.

import { signal } from "@preact/signals";
import type { ConfirmQueue } from "./confirm-queue";

export const awaitingAnswers = signal<ReadonlySet<number>>(new Set());

export function setAwaitingAnswers(queue: ConfirmQueue): void {
  awaitingAnswers.value = new Set(queue.map((request) => request.importId));
}
