// The delete confirmations that runs ask for, answered one at a time in their order of arrival.
// Each request names the card it would delete from: the shell follows the source of every import
// from the import events. Framework-free: the client calls are handed in.

import { Subscriptions, type Unlisten } from "../client/bridge";
import type { EventMap, ImportStatus } from "../client/types";
import { current, enqueue, requestFromPayload, withoutRequest, type ConfirmQueue, type ImportSource } from "./confirm-queue";

type ConfirmationEvent = "confirm-delete" | "import-started" | "import-queued" | "import-complete";

export interface ConfirmationPorts {
  listen<K extends ConfirmationEvent>(event: K, handler: (payload: EventMap[K]) => void): Promise<Unlisten>;
  confirmDelete(importId: number, approved: boolean): Promise<unknown>;
  getAllImportStatuses(): Promise<ImportStatus[]>;
}

export interface DeleteConfirmations {
  /** Settles once every subscription stands. */
  readonly subscribed: Promise<void>;
  /** Answers the request shown first; a second answer while one is on its way does nothing. */
  answer(approved: boolean): Promise<void>;
  /** Ends the subscriptions. */
  stop(): void;
}

export function startDeleteConfirmations(
  ports: ConfirmationPorts,
  onChange: (queue: ConfirmQueue) => void,
): DeleteConfirmations {
  let queue: ConfirmQueue = [];
  let nextSeq = 1;
  /** The request whose answer is on its way. */
  let answering: number | null = null;
  const sources = new Map<number, ImportSource>();

  function set(next: ConfirmQueue): void {
    if (next === queue) return;
    queue = next;
    onChange(queue);
  }

  /** A request that came without a known source (the page was reloaded while it waited) gets
   *  the import's label from the import list. */
  function lookUpSource(seq: number, importId: number): void {
    ports.getAllImportStatuses().then(
      (statuses) => {
        const status = statuses.find((s) => s.id === importId);
        if (!status) return;
        const source = { label: status.label, mountPoint: null };
        set(queue.map((r) => (r.seq === seq && r.source === null ? { ...r, source } : r)));
      },
      () => {},
    );
  }

  const subscriptions = [
    ports.listen("import-started", (p) => sources.set(p.import_id, { label: p.label, mountPoint: p.mount_point || null })),
    ports.listen("import-queued", (p) => sources.set(p.import_id, { label: p.label, mountPoint: p.mount_point || null })),
    ports.listen("confirm-delete", (payload) => {
      const seq = nextSeq++;
      const source = sources.get(payload.import_id) ?? null;
      set(enqueue(queue, requestFromPayload(payload, seq, source)));
      if (source === null) lookUpSource(seq, payload.import_id);
    }),
    // An import that ended no longer waits for its answer (a cancel or a removed card ends the
    // wait as a refusal): its request goes, unless its answer is already on the way.
    ports.listen("import-complete", ({ import_id }) => {
      sources.delete(import_id);
      set(queue.filter((r) => r.importId !== import_id || r.seq === answering));
    }),
  ];

  const ended = new Subscriptions();
  for (const subscription of subscriptions) ended.add(subscription);

  return {
    subscribed: Promise.all(subscriptions).then(() => {}),
    stop: () => ended.end(),

    async answer(approved: boolean): Promise<void> {
      const request = current(queue);
      if (!request || answering !== null) return;
      answering = request.seq;
      try {
        await ports.confirmDelete(request.importId, approved);
      } catch (error) {
        console.error("Failed to respond to delete confirmation:", error);
      } finally {
        answering = null;
        set(withoutRequest(queue, request.seq));
      }
    },
  };
}
