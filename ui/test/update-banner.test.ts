import { test } from "node:test";
import assert from "node:assert/strict";
import type { UpdateInfo } from "../src/client/types";
import {
  bannerShown,
  bannerText,
  canInstall,
  createBannerController,
  installLabel,
  type BannerState,
  type Updater,
} from "../src/views/update-banner/update-state";

type Answer<T> = { value: T } | { error: string };

/** An updater whose answers are scripted in order; it records every call. */
function fakeUpdater(script: { checks?: Answer<UpdateInfo | null>[]; install?: Answer<null>; restart?: Answer<null> }) {
  const calls: string[] = [];
  const answer = <T>(a: Answer<T> | undefined, fallback: T): Promise<T> =>
    !a ? Promise.resolve(fallback) : "error" in a ? Promise.reject(a.error) : Promise.resolve(a.value);
  const checks = [...(script.checks ?? [])];
  const updater: Updater = {
    check: () => {
      calls.push("check");
      return answer(checks.shift(), null);
    },
    downloadAndInstall: (rid) => {
      calls.push(`download_and_install ${rid}`);
      return answer(script.install, null);
    },
    restart: () => {
      calls.push("restart");
      return answer(script.restart, null);
    },
  };
  return { updater, calls };
}

function setUp(script: Parameters<typeof fakeUpdater>[0]) {
  const { updater, calls } = fakeUpdater(script);
  const shown: BannerState[] = [];
  const reports: string[] = [];
  const controller = createBannerController(updater, (s) => shown.push(s), (message, error) =>
    reports.push(`${message} ${String(error)}`),
  );
  return { controller, calls, shown, reports };
}

const offer = (version: string, rid: number): Answer<UpdateInfo | null> => ({ value: { version, rid } });

test("check at start: an offer shows the banner; nothing, or a failed check, shows none", async () => {
  const cases: Array<[string, Answer<UpdateInfo | null>, boolean, string]> = [
    ["newer version", offer("0.9.0", 7), true, "Version 0.9.0 is available."],
    ["no newer version", { value: null }, false, "Version  is available."],
    ["check fails", { error: "network unreachable" }, false, "Version  is available."],
  ];
  for (const [name, answer, visible, text] of cases) {
    const { controller, reports } = setUp({ checks: [answer] });
    await controller.checkAtStart();
    assert.equal(bannerShown(controller.state), visible, name);
    assert.equal(bannerText(controller.state), text, name);
    assert.equal(installLabel(controller.state), "Update & Restart", name);
    assert.deepEqual(reports, "error" in answer ? ["Failed to check for updates: network unreachable"] : [], name);
  }
});

test("a check at start that timed out says so, offers nothing to install, and Later hides it", async () => {
  const { controller, calls, reports } = setUp({
    checks: [{ error: "The update check timed out: Cannot download https://u/latest.json: Operation timed out" }],
  });
  await controller.checkAtStart();
  assert.equal(bannerShown(controller.state), true);
  assert.equal(bannerText(controller.state), "The update check timed out.");
  assert.equal(canInstall(controller.state), false);
  assert.equal(reports.length, 1);
  controller.dismiss();
  assert.equal(bannerShown(controller.state), false);
  assert.deepEqual(calls, ["check"]);
});

test("Update & Restart checks again, installs the newly found resource and restarts", async () => {
  const { controller, calls, shown, reports } = setUp({ checks: [offer("0.9.0", 7), offer("0.9.1", 9)] });
  await controller.checkAtStart();
  await controller.install();
  assert.deepEqual(calls, ["check", "check", "download_and_install 9", "restart"]);
  assert.deepEqual(reports, []);
  // The button said "Installing..." and stays so until the restart ends the page.
  assert.equal(installLabel(shown[1]), "Installing...");
  assert.equal(controller.state.installing, true);
});

test("a failure at any step writes Update failed: and gives the button back", async () => {
  const cases: Array<[string, Parameters<typeof fakeUpdater>[0], string[]]> = [
    ["second check", { checks: [offer("0.9.0", 7), { error: "timed out" }] }, ["check", "check"]],
    [
      "download and install",
      { checks: [offer("0.9.0", 7), offer("0.9.0", 8)], install: { error: "signature mismatch" } },
      ["check", "check", "download_and_install 8"],
    ],
    [
      "restart",
      { checks: [offer("0.9.0", 7), offer("0.9.0", 8)], restart: { error: "refused" } },
      ["check", "check", "download_and_install 8", "restart"],
    ],
  ];
  for (const [name, script, expectedCalls] of cases) {
    const { controller, calls, reports } = setUp(script);
    await controller.checkAtStart();
    await controller.install();
    assert.deepEqual(calls, expectedCalls, name);
    assert.equal(reports.length, 1, name);
    assert.match(reports[0], /^Update failed: /, name);
    assert.equal(controller.state.installing, false, name);
    assert.equal(bannerShown(controller.state), true, name);
    assert.equal(installLabel(controller.state), "Update & Restart", name);
  }
});

test("a second check that finds nothing ends Installing... without installing or reporting", async () => {
  const { controller, calls, reports } = setUp({ checks: [offer("0.9.0", 7), { value: null }] });
  await controller.checkAtStart();
  await controller.install();
  assert.deepEqual(calls, ["check", "check"]);
  assert.deepEqual(reports, []);
  assert.equal(installLabel(controller.state), "Update & Restart");
});

test("a press while installing starts nothing more", async () => {
  const { controller, calls } = setUp({ checks: [offer("0.9.0", 7), offer("0.9.0", 8)] });
  await controller.checkAtStart();
  const first = controller.install();
  await controller.install();
  await first;
  assert.deepEqual(calls, ["check", "check", "download_and_install 8", "restart"]);
});

test("Later hides the banner for the rest of the run; no further check is made", async () => {
  const { controller, calls } = setUp({ checks: [offer("0.9.0", 7), offer("0.9.1", 8)] });
  await controller.checkAtStart();
  controller.dismiss();
  assert.equal(bannerShown(controller.state), false);
  assert.deepEqual(calls, ["check"]);
});

test("answers that arrive after the banner has gone change nothing it shows", async () => {
  const { controller, shown } = setUp({ checks: [offer("0.9.0", 7)] });
  const pending = controller.checkAtStart();
  controller.end();
  await pending;
  assert.deepEqual(shown, []);
});
