// Delete confirmations waiting for the user's answer, first in, first out, and their texts.

import type { ConfirmDeletePayload } from "../client/types";
import { countText, formatBytes } from "../format/format";

/** Where an import reads from, as its events name it. */
export interface ImportSource {
  label: string;
  /** Null when only the label is known (a confirmation kept across a reload of the page). */
  mountPoint: string | null;
}

export interface DeleteRequest {
  /** Tells requests apart, also two of one import. */
  seq: number;
  importId: number;
  fileCount: number;
  totalBytes: number;
  /** The card the files would be deleted from; null while it is not known. */
  source: ImportSource | null;
}

export type ConfirmQueue = readonly DeleteRequest[];

export const current = (queue: ConfirmQueue): DeleteRequest | null => queue[0] ?? null;
export const enqueue = (queue: ConfirmQueue, request: DeleteRequest): ConfirmQueue => [...queue, request];
export const length = (queue: ConfirmQueue): number => queue.length;

export function withoutRequest(queue: ConfirmQueue, seq: number): ConfirmQueue {
  return queue.some((r) => r.seq === seq) ? queue.filter((r) => r.seq !== seq) : queue;
}

export function requestFromPayload(payload: ConfirmDeletePayload, seq: number, source: ImportSource | null): DeleteRequest {
  return {
    seq,
    importId: payload.import_id,
    fileCount: payload.file_count,
    totalBytes: payload.total_bytes,
    source,
  };
}

function cardName(source: ImportSource | null): string {
  if (source === null) return "the source card";
  return source.mountPoint ? `${source.label} (${source.mountPoint})` : source.label;
}

/** The question names the card, so that with two cards in their readers the user can tell which
 *  one would be wiped. */
export function deleteQuestion(request: DeleteRequest): string {
  const files = countText(request.fileCount, "verified file");
  return `Delete ${files} (${formatBytes(request.totalBytes)}) from ${cardName(request.source)}?`;
}

/** The note under the question while more requests wait behind the shown one; null otherwise. */
export function queueNote(queue: ConfirmQueue): string | null {
  const waiting = length(queue) - 1;
  if (waiting < 1) return null;
  return `${countText(waiting, "more confirmation")} pending after this one.`;
}
