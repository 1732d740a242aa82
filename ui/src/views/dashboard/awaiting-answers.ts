// The imports whose delete question waits for the user, as the shell's confirmation queue holds
// them; the dashboard shows those imports as waiting instead of cleaning up.

import { signal } from "@preact/signals";

export const awaitingAnswers = signal<ReadonlySet<number>>(new Set());

export function setAwaitingAnswers(queue: ReadonlyArray<{ importId: number }>): void {
  awaitingAnswers.value = new Set(queue.map((request) => request.importId));
}
