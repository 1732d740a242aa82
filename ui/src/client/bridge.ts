// Calls and event subscriptions over one endpoint. Framework-free, so it runs under node too;
// client.ts makes the page's single instance.

import { decodeReply, errorText, type BridgeEndpoint } from "./transport";

export type Unlisten = () => void;

export interface Bridge {
  /** Resolves with the command's value; rejects with the exact error text (a string). */
  invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  /** Starts a subscription; the resolved function ends it (calling it again does nothing). */
  listen<T>(event: string, handler: (payload: T) => void): Promise<Unlisten>;
  /** Hands one event from the native side to every current subscriber of its name. */
  receive(event: string, payload: unknown): void;
  /** Tells the native side that the page's own subscriptions stand, so it may send what it kept. */
  ready(): void;
  /** Tells the native side that the page has painted its first frames, so its window may show. */
  painted(): void;
}

export const NO_BRIDGE = "The native bridge is not available";

type Report = (message: string, error: unknown) => void;

export function createBridge(endpoint: BridgeEndpoint | null, report: Report = console.error): Bridge {
  // A subscription is its own object, so one function subscribed twice is two subscriptions.
  const subscribers = new Map<string, Set<{ handler: (payload: unknown) => void }>>();

  async function post(message: unknown): Promise<unknown> {
    if (!endpoint) throw NO_BRIDGE;
    try {
      return await endpoint.postMessage(JSON.stringify(message));
    } catch (error) {
      throw errorText(error);
    }
  }

  return {
    async invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
      const reply = decodeReply(await post({ kind: "invoke", cmd, args }));
      if (!reply.ok) throw reply.error;
      return reply.value as T;
    },

    listen<T>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
      const subscription = { handler: handler as (payload: unknown) => void };
      let set = subscribers.get(event);
      if (!set) subscribers.set(event, (set = new Set()));
      set.add(subscription);
      return Promise.resolve(() => {
        set.delete(subscription);
      });
    },

    receive(event: string, payload: unknown): void {
      const set = subscribers.get(event);
      if (!set) return;
      // A handler may end subscriptions while the event is delivered: iterate over a snapshot.
      for (const subscription of [...set]) {
        if (!set.has(subscription)) continue;
        try {
          subscription.handler(payload);
        } catch (error) {
          report(`Handler of event ${event} failed:`, error);
        }
      }
    },

    ready(): void {
      post({ kind: "ready" }).catch((error) => report("Failed to report the page ready:", error));
    },

    painted(): void {
      post({ kind: "painted" }).catch((error) => report("Failed to report the page painted:", error));
    },
  };
}

/** Collects pending subscriptions of one component and ends them all at once, also those whose
 *  start resolves only after the component has gone. */
export class Subscriptions {
  private ended = false;
  private readonly unlisteners: Unlisten[] = [];

  add(pending: Promise<Unlisten>): void {
    pending.then(
      (unlisten) => {
        if (this.ended) unlisten();
        else this.unlisteners.push(unlisten);
      },
      () => {},
    );
  }

  end(): void {
    this.ended = true;
    for (const unlisten of this.unlisteners.splice(0)) unlisten();
  }
}
