// Delete confirmations waiting for the user's answer, first in, first out, and their texts.

import type { ConfirmDeletePayload } from "../client/types";
import { formatBytes } from "../format/format";

export interface DeleteRequest {
  importId: number;
  fileCount: number;
  totalBytes: number;
}

export type ConfirmQueue = readonly DeleteRequest[];

export const current = (queue: ConfirmQueue): DeleteRequest | null => queue[0] ?? null;
export const enqueue = (queue: ConfirmQueue, request: DeleteRequest): ConfirmQueue => [...queue, request];
export const dequeue = (queue: ConfirmQueue): ConfirmQueue => queue.slice(1);
export const length = (queue: ConfirmQueue): number => queue.length;

export function requestFromPayload(payload: ConfirmDeletePayload): DeleteRequest {
  return { importId: payload.import_id, fileCount: payload.file_count, totalBytes: payload.total_bytes };
}

export function deleteQuestion(request: DeleteRequest): string {
  return `Delete ${request.fileCount} verified files (${formatBytes(request.totalBytes)}) from the source card?`;
}

/** The note under the question while more requests wait behind the shown one; null otherwise. */
export function queueNote(queue: ConfirmQueue): string | null {
  const waiting = length(queue) - 1;
  if (waiting < 1) return null;
  return `${waiting} more confirmation${waiting === 1 ? "" : "s"} pending after this one.`;
}
