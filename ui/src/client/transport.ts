// The one seam between the page and whatever carries its messages to the native side.
//
// An endpoint takes a message (JSON text) and answers with a promise of the reply. Inside the
// application the native host gives every frame `window.__qvNative`, which has exactly this
// shape; browser tests install an object of the same shape as `window.__qvTestBridge`. Events
// travel the other way: the host (or the test) calls `window.__qvReceive(name, payload)`.
//
// Messages: {"kind":"invoke","cmd":…,"args":{…}}, {"kind":"ready"} and {"kind":"painted"}.
// Replies:  {"ok":true,"value":…} or {"ok":false,"error":"text"}, as an object or as JSON text.

export interface BridgeEndpoint {
  postMessage(message: string): unknown;
}

export interface BridgeScope {
  __qvNative?: BridgeEndpoint;
  __qvTestBridge?: BridgeEndpoint;
}

declare global {
  interface Window {
    __qvNative?: BridgeEndpoint;
    __qvTestBridge?: BridgeEndpoint;
    __qvReceive?: (event: string, payload: unknown) => void;
  }
}

/** The native endpoint when the page runs inside the application, else the test bridge. */
export function findEndpoint(scope: BridgeScope): BridgeEndpoint | null {
  return scope.__qvNative ?? scope.__qvTestBridge ?? null;
}

export type Reply = { ok: true; value: unknown } | { ok: false; error: string };

export const MALFORMED_REPLY = "Malformed reply from the native side";

export function decodeReply(raw: unknown): Reply {
  let reply = raw;
  if (typeof reply === "string") {
    try {
      reply = JSON.parse(reply);
    } catch {
      return { ok: false, error: MALFORMED_REPLY };
    }
  }
  if (typeof reply !== "object" || reply === null) return { ok: false, error: MALFORMED_REPLY };
  const record = reply as { ok?: unknown; value?: unknown; error?: unknown };
  if (record.ok === true) return { ok: true, value: record.value ?? null };
  if (record.ok !== false) return { ok: false, error: MALFORMED_REPLY };
  return { ok: false, error: typeof record.error === "string" ? record.error : JSON.stringify(record.error) };
}

/** Text of anything thrown by an endpoint, so every failed call rejects with a string. */
export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  return String(error);
}
