import { test } from "node:test";
import assert from "node:assert/strict";
import { createBridge, NO_BRIDGE, Subscriptions } from "../src/client/bridge";
import { decodeReply, findEndpoint, MALFORMED_REPLY, type BridgeEndpoint } from "../src/client/transport";

/** An endpoint that records the parsed messages and answers with scripted replies. */
function fakeEndpoint(answer: (message: { kind: string; cmd?: string; args?: unknown }) => unknown) {
  const sent: Array<{ kind: string; cmd?: string; args?: unknown }> = [];
  const endpoint: BridgeEndpoint = {
    postMessage(text: string) {
      const message = JSON.parse(text);
      sent.push(message);
      return Promise.resolve().then(() => answer(message));
    },
  };
  return { endpoint, sent };
}

async function rejection(promise: Promise<unknown>): Promise<unknown> {
  try {
    await promise;
  } catch (error) {
    return error;
  }
  assert.fail("expected a rejection");
}

test("decodeReply reads object and JSON-text replies", () => {
  const cases: Array<[unknown, ReturnType<typeof decodeReply>]> = [
    [{ ok: true, value: [1, 2] }, { ok: true, value: [1, 2] }],
    ['{"ok":true,"value":"removed_from_queue"}', { ok: true, value: "removed_from_queue" }],
    [{ ok: true }, { ok: true, value: null }],
    [{ ok: false, error: "Lock error: x" }, { ok: false, error: "Lock error: x" }],
    ['{"ok":false,"error":"Command x not found"}', { ok: false, error: "Command x not found" }],
    [{ ok: false, error: { code: 1 } }, { ok: false, error: '{"code":1}' }],
    ["not json", { ok: false, error: MALFORMED_REPLY }],
    [undefined, { ok: false, error: MALFORMED_REPLY }],
    [42, { ok: false, error: MALFORMED_REPLY }],
    [{ value: 1 }, { ok: false, error: MALFORMED_REPLY }],
  ];
  for (const [raw, expected] of cases) assert.deepEqual(decodeReply(raw), expected, JSON.stringify(raw));
});

test("findEndpoint prefers the native endpoint over the test bridge", () => {
  const native = { postMessage: () => null };
  const testBridge = { postMessage: () => null };
  assert.equal(findEndpoint({ __qvNative: native, __qvTestBridge: testBridge }), native);
  assert.equal(findEndpoint({ __qvTestBridge: testBridge }), testBridge);
  assert.equal(findEndpoint({}), null);
});

test("invoke sends the command with its arguments and resolves with the value", async () => {
  const { endpoint, sent } = fakeEndpoint(() => ({ ok: true, value: 7 }));
  const bridge = createBridge(endpoint);
  assert.equal(await bridge.invoke<number>("start_import", { mountPoint: "/media/card" }), 7);
  assert.equal(await bridge.invoke("get_config"), 7);
  assert.deepEqual(sent, [
    { kind: "invoke", cmd: "start_import", args: { mountPoint: "/media/card" } },
    { kind: "invoke", cmd: "get_config", args: {} },
  ]);
});

test("invoke rejects with the exact error text, never an Error object", async () => {
  const refusal = "Cannot save configuration while an import is active or queued.";
  const refusing = createBridge(fakeEndpoint(() => ({ ok: false, error: refusal })).endpoint);
  assert.equal(await rejection(refusing.invoke("save_config")), refusal);

  const throwing = createBridge({
    postMessage: () => Promise.reject(new Error("handler gone")),
  });
  assert.equal(await rejection(throwing.invoke("get_config")), "handler gone");

  const throwingSync = createBridge({
    postMessage: () => {
      throw new TypeError("not callable");
    },
  });
  assert.equal(await rejection(throwingSync.invoke("get_config")), "not callable");

  assert.equal(await rejection(createBridge(null).invoke("get_config")), NO_BRIDGE);
});

test("events reach every current subscriber of their name until it unlistens", async () => {
  const bridge = createBridge(null);
  const seen: string[] = [];
  const endA = await bridge.listen<string>("device-disconnected", (p) => seen.push(`a:${p}`));
  const handler = (p: string) => seen.push(`b:${p}`);
  const endB1 = await bridge.listen<string>("device-disconnected", handler);
  await bridge.listen<string>("device-disconnected", handler); // the same function twice: two subscriptions
  await bridge.listen<string>("auto-import", (p) => seen.push(`auto:${p}`));

  bridge.receive("device-disconnected", "/media/a");
  endA();
  endB1();
  endB1(); // ending twice ends only that one subscription
  bridge.receive("device-disconnected", "/media/b");
  bridge.receive("nobody-listens", 1);

  assert.deepEqual(seen, ["a:/media/a", "b:/media/a", "b:/media/a", "b:/media/b"]);
});

test("a failing handler is reported and does not stop the others; unlisten during delivery holds", async () => {
  const reports: string[] = [];
  const bridge = createBridge(null, (message) => reports.push(message));
  const seen: string[] = [];
  let endSecond: () => void = () => {};
  await bridge.listen("confirm-delete", () => {
    endSecond();
    throw new Error("boom");
  });
  endSecond = await bridge.listen("confirm-delete", () => seen.push("second"));
  await bridge.listen("confirm-delete", () => seen.push("third"));

  bridge.receive("confirm-delete", {});
  assert.deepEqual(seen, ["third"]);
  assert.deepEqual(reports, ["Handler of event confirm-delete failed:"]);
});

test("ready and painted each post one message; a failure is only reported", async () => {
  for (const [kind, report] of [
    ["ready", "Failed to report the page ready:"],
    ["painted", "Failed to report the page painted:"],
  ] as const) {
    const { endpoint, sent } = fakeEndpoint(() => {
      throw new Error("no");
    });
    const reports: string[] = [];
    createBridge(endpoint, (message) => reports.push(message))[kind]();
    await new Promise((resolve) => setTimeout(resolve, 0));
    assert.deepEqual(sent, [{ kind }], kind);
    assert.deepEqual(reports, [report], kind);
  }
});

test("Subscriptions ends what it holds, and what resolves after the end", async () => {
  const bridge = createBridge(null);
  const seen: number[] = [];
  const subscriptions = new Subscriptions();
  subscriptions.add(bridge.listen<number>("pipeline-progress", (n) => seen.push(n)));
  await Promise.resolve();
  bridge.receive("pipeline-progress", 1);

  let resolveLate: (unlisten: () => void) => void = () => {};
  let lateEnded = false;
  subscriptions.add(new Promise((resolve) => (resolveLate = resolve)));
  subscriptions.end();
  resolveLate(() => (lateEnded = true));
  await new Promise((resolve) => setTimeout(resolve, 0));

  bridge.receive("pipeline-progress", 2);
  assert.deepEqual(seen, [1]);
  assert.equal(lateEnded, true);
});
