import { test, type TestContext } from "node:test";
import assert from "node:assert/strict";
import type { AppConfig, DeviceInfo } from "../src/client/types";
import {
  allowListControl,
  deviceName,
  hasCapacity,
  startDeviceFeed,
  withConnected,
  type DeviceListState,
} from "../src/views/dashboard/device-feed";
import { deferred, FakeEvents, flush } from "./fixtures";

function device(mount_point: string, fields: Partial<DeviceInfo> = {}): DeviceInfo {
  return { mount_point, label: "EOS_DIGITAL", capacity_bytes: 64e9, is_camera_card: true, volume_serial: "A1B2", ...fields };
}

function configWith(...serials: string[]): AppConfig {
  return { allowed_cards: serials.map((volume_serial) => ({ volume_serial, label: "x" })) } as unknown as AppConfig;
}

/** A device feed whose scans are answered by the test, in any order. */
function harness(options: { config?: () => Promise<AppConfig>; devices?: () => Promise<DeviceInfo[]> } = {}) {
  const events = new FakeEvents();
  const calls: string[] = [];
  const scans = new Map<string, ReturnType<typeof deferred<number>>>();
  let state: DeviceListState | null = null;
  const feed = startDeviceFeed(
    {
      listen: (event, handler) => {
        calls.push(`listen ${event}`);
        return events.listen(event, handler);
      },
      getConfig: () => {
        calls.push("get_config");
        return options.config?.() ?? Promise.resolve(configWith());
      },
      listDevices: () => {
        calls.push("list_devices");
        return options.devices?.() ?? Promise.resolve([]);
      },
      countShots: (mountPoint) => {
        calls.push(`count_shots ${mountPoint}`);
        const reply = deferred<number>();
        scans.set(mountPoint, reply);
        return reply.promise;
      },
    },
    (next) => (state = next),
  );
  return {
    events,
    calls,
    scans,
    feed,
    get state(): DeviceListState {
      assert.ok(state, "no state reported yet");
      return state;
    },
  };
}

test("start: allow list, then the drives, a scan of every drive, then the subscriptions", async () => {
  const h = harness({
    config: () => Promise.resolve(configWith("A1B2")),
    devices: () => Promise.resolve([device("/media/a"), device("/media/usb", { is_camera_card: false })]),
  });
  await flush();
  assert.deepEqual(h.calls, [
    "get_config",
    "list_devices",
    "count_shots /media/a",
    "count_shots /media/usb",
    "listen device-connected",
    "listen device-disconnected",
    "listen import-started",
    "listen import-complete",
  ]);
  assert.deepEqual([...h.state.scanning], ["/media/a", "/media/usb"]);
  assert.deepEqual([...h.state.allowedSerials], ["A1B2"]);

  h.scans.get("/media/usb")!.resolve(0);
  h.scans.get("/media/a")!.reject("Not a directory: /media/a");
  await flush();
  assert.deepEqual([...h.state.scanning], []);
  assert.deepEqual([...h.state.shotCounts], [["/media/usb", 0]], "a failed scan leaves no count; 0 is a count");
  h.feed.stop();
});

test("failures: no allow list leaves the set empty; no device list logs and still follows events", async (t: TestContext) => {
  const logged = t.mock.method(console, "error", () => {});
  const h = harness({
    config: () => Promise.reject("Lock error: x"),
    devices: () => Promise.reject("Lock error: y"),
  });
  await flush();
  assert.deepEqual(logged.mock.calls.map((c) => c.arguments), [["Failed to list devices:", "Lock error: y"]]);
  h.events.emit("device-connected", device("/media/a"));
  assert.deepEqual(h.state.devices.map((d) => d.mount_point), ["/media/a"]);
  assert.equal(h.state.allowedSerials.size, 0);
  h.feed.stop();
});

test("a changed card leaves, comes back at the end and is scanned again", async () => {
  const h = harness({ devices: () => Promise.resolve([device("/media/a"), device("/media/b")]) });
  await flush();
  h.scans.get("/media/a")!.resolve(3);
  await flush();
  assert.equal(h.state.shotCounts.get("/media/a"), 3);

  h.events.emit("device-disconnected", "/media/a");
  assert.deepEqual(h.state.devices.map((d) => d.mount_point), ["/media/b"]);
  assert.equal(h.state.shotCounts.has("/media/a"), false);

  h.events.emit("device-connected", device("/media/a", { label: "RENAMED" }));
  assert.deepEqual(h.state.devices.map((d) => [d.mount_point, d.label]), [["/media/b", "EOS_DIGITAL"], ["/media/a", "RENAMED"]]);
  assert.equal(h.state.scanning.has("/media/a"), true);
  h.scans.get("/media/a")!.resolve(5);
  await flush();
  assert.equal(h.state.shotCounts.get("/media/a"), 5);
  h.feed.stop();
});

test("the importing set follows the import events; a finished card import counts the card's shots again", async () => {
  const h = harness({ devices: () => Promise.resolve([device("/media/a")]) });
  await flush();
  h.scans.get("/media/a")!.resolve(40);
  await flush();
  h.events.emit("import-started", { import_id: 1, label: "EOS", mount_point: "/media/a" });
  h.events.emit("import-started", { import_id: 2, label: "/home/p/in", mount_point: "/home/p/in" });
  assert.deepEqual([...h.state.importing], ["/media/a", "/home/p/in"]);
  h.events.emit("import-complete", { import_id: 9, label: "EOS", mount_point: "" }); // a queued import removed
  h.events.emit("import-complete", { import_id: 1, label: "EOS", mount_point: "/media/a" });
  h.events.emit("import-complete", { import_id: 2, label: "/home/p/in", mount_point: "/home/p/in" });
  assert.deepEqual([...h.state.importing], []);
  // The import deleted the card's files; a folder that was organized is no drive and is not scanned.
  assert.deepEqual(h.calls.filter((c) => c.startsWith("count_shots")), ["count_shots /media/a", "count_shots /media/a"]);
  h.scans.get("/media/a")!.resolve(0);
  await flush();
  assert.equal(h.state.shotCounts.get("/media/a"), 0);
  h.feed.stop();
});

test("the allow list is read again on request; after stop nothing changes", async () => {
  let config = configWith();
  const h = harness({ config: () => Promise.resolve(config), devices: () => Promise.resolve([device("/media/a")]) });
  await flush();
  assert.equal(allowListControl(h.state.devices[0]!, h.state.allowedSerials), "button");
  config = configWith("A1B2");
  await h.feed.reloadAllowedSerials();
  assert.equal(allowListControl(h.state.devices[0]!, h.state.allowedSerials), "indicator");

  h.feed.stop();
  await flush();
  assert.equal(h.events.subscribed, 0);
  const before = h.state;
  h.scans.get("/media/a")!.resolve(2);
  await flush();
  assert.equal(h.state, before);
});

test("names, capacity and the allow-list control of a drive", () => {
  const allowed = new Set(["A1B2"]);
  const cases: Array<[DeviceInfo, string, boolean, string]> = [
    [device("/m/1"), "EOS_DIGITAL", true, "indicator"],
    [device("/m/2", { label: null, volume_serial: "FFFF" }), "Removable Drive", true, "button"],
    [device("/m/3", { capacity_bytes: 0, volume_serial: null }), "EOS_DIGITAL", false, "none"],
    [device("/m/4", { capacity_bytes: null }), "EOS_DIGITAL", false, "indicator"],
  ];
  for (const [d, name, capacity, control] of cases) {
    assert.deepEqual([deviceName(d), hasCapacity(d), allowListControl(d, allowed)], [name, capacity, control], d.mount_point);
  }
  const list = [device("/m/1"), device("/m/2")];
  assert.deepEqual(withConnected(list, device("/m/1", { label: "NEW" })).map((d) => d.label), ["EOS_DIGITAL", "NEW"]);
});
