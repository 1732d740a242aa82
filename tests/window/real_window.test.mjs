// The real program in its real window, driven as a user would through WebKitWebDriver
// under a virtual display: first-run tour, settings, a card on the dashboard, imports with
// their delete confirmations, history, activity, organize switched on, the dark scheme,
// and a second start. Each desktop is private (bus, home, data folder, test drives). Screenshots
// of every view are saved in QUARVELLINE_ARTIFACTS.

import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { ARTIFACTS, configWithTourDone, Desktop, FIXTURES, photo, sleep, waitFor } from "./lib/desktop.mjs";
import { cancelDialogAfter, chooseFolderInDialog, Page } from "./lib/page.mjs";

fs.rmSync(ARTIFACTS, { recursive: true, force: true });
fs.mkdirSync(ARTIFACTS, { recursive: true });

const MANIFEST = ".quarvelline-manifest.jsonl";

function filesUnder(root) {
  if (!fs.existsSync(root)) return [];
  return fs.readdirSync(root, { recursive: true }).filter((entry) => fs.statSync(path.join(root, entry)).isFile());
}

function manifestSessions(root) {
  return fs
    .readFileSync(path.join(root, MANIFEST), "utf8")
    .split("\n")
    .filter((line) => line.trim() !== "")
    .map((line) => JSON.parse(line));
}

describe("the real window", { concurrency: false }, () => {
  describe("a photographer's first day", () => {
    const desktop = new Desktop({ name: "first-day" });
    let page;
    const destinations = [path.join(desktop.root, "Photos"), path.join(desktop.root, "Backup")];

    before(async () => {
      await desktop.start();
      page = new Page(await desktop.launch());
    });
    after(() => desktop.stop());

    test("a first start shows the window with the tour; finishing it is stored", async () => {
      await page.element(".onboarding-card");
      assert.ok(desktop.windowVisible(), "the window is on the screen");
      await page.screenshot("01-tour");
      for (let step = 0; step < 20 && !(await page.present(".onboarding-next", "Finish")); step++) {
        await page.click(".onboarding-next", "Next");
      }
      await page.screenshot("02-tour-last-step");
      await page.click(".onboarding-next", "Finish");
      await waitFor("the tour to close", async () => !(await page.present(".onboarding-card")));
      // Stored although no destination is chosen yet.
      await waitFor("the finished tour in config.json", () => desktop.readConfig().general.onboarding_completed);
    });

    test("settings: a missing folder is named, two destinations with a template are saved", async () => {
      await page.view("Settings");
      await page.element(".config-panel .dest-card");
      const issue = await page.text(".config-issues");
      assert.match(issue, /pick a destination folder/i);
      assert.equal(await page.script("return document.querySelector('.save-btn').disabled;"), true);
      await page.screenshot("03-settings-missing-folder");

      // Chosen destinations exist; the import makes only the folders below them.
      for (const root of destinations) fs.mkdirSync(root, { recursive: true });
      await page.fill(".dest-card input[type=text]", destinations[0]);
      await page.click(".path-preset", "Year / Month / Day");
      await page.click(".step-actions button", "+ Add Destination");
      await page.element(".dest-card:nth-child(2)");
      // The native dialog kept open for a while, as a user would, then cancelled: the
      // page's call stays unanswered all that time and must still be answered.
      await page.driver.click(await page.element(".dest-card:nth-child(2) .browse-btn"));
      await cancelDialogAfter("Select destination folder", 12_000);
      await page.fill(".dest-card:nth-child(2) input[type=text]", destinations[1]);
      await page.click(".cleanup-toggle input");
      await waitFor("no validation issue", async () => !(await page.present(".config-issues")));
      await page.click(".save-btn");
      await page.element(".save-indicator", "Saved");
      await page.screenshot("04-settings-saved");

      const saved = desktop.readConfig();
      const steps = saved.auto_import.steps.filter((step) => step.type === "CopyToDirectory");
      assert.deepEqual(
        steps.map((step) => step.destination_root),
        destinations,
      );
      assert.equal(steps[0].path_template, "{year}/{month}/{day}/{original_filename}.{original_extension}");
      assert.equal(saved.auto_import.auto_delete_after_verify, true);
      assert.equal(saved.general.onboarding_completed, true);
    });

    test("a card appears on the dashboard with its shots", async () => {
      desktop.insertCard("CARD_A", {
        "IMG_0001.JPG": photo("a1"),
        "IMG_0002.JPG": photo("a2"),
        "IMG_0003.JPG": photo("a3", 48 << 20),
      });
      await page.view("Dashboard");
      await page.element(".device-card", "CARD_A");
      await page.element(".device-shots", "3 shots");
      await page.screenshot("05-dashboard-card");
    });

    test("an import shows its progress, asks before deleting, and keeps the files when told", async () => {
      await page.click(".device-card .import-btn");
      const seen = new Set();
      const dialog = await waitFor("the delete confirmation", async () => {
        const state = await page.script(
          "const s = document.querySelector('.status-bar-container'); return s ? s.textContent : '';",
        );
        if (state) seen.add(state);
        return page.present(".dialog .dialog-question");
      });
      assert.ok(dialog);
      assert.ok([...seen].some((text) => /files/.test(text)), `progress was shown: ${[...seen].join(" | ")}`);
      const question = await page.text(".dialog .dialog-question");
      assert.match(question, /Delete 3 verified files/);
      assert.match(question, /CARD_A/);
      await page.screenshot("06-delete-confirmation");
      await page.click(".dialog .dialog-cancel", "Keep Files");

      await waitFor("the import summary", () => page.present(".summary-row"));
      await page.screenshot("07-import-complete");
      assert.equal(filesUnder(path.join(desktop.drives, "CARD_A")).length, 3, "the card keeps its files");
      for (const root of destinations) {
        assert.equal(filesUnder(root).filter((file) => file.endsWith(".JPG")).length, 3, root);
        const [session] = manifestSessions(root);
        assert.equal(session.files.length, 3);
        assert.ok(session.files.every((file) => file.verified));
      }
    });

    test("a second card is deleted from the card once confirmed", async () => {
      desktop.insertCard("CARD_B", { "IMG_0101.JPG": photo("b1"), "IMG_0102.JPG": photo("b2") });
      await page.elementWithin(".device-card", "CARD_B", ".device-shots");
      await page.driver.click(await page.elementWithin(".device-card", "CARD_B", ".import-btn"));
      await page.element(".dialog .dialog-question", "CARD_B");
      await page.click(".dialog .dialog-confirm", "Delete");
      await waitFor("the card's files to go", () => filesUnder(path.join(desktop.drives, "CARD_B")).length === 0);
      for (const root of destinations) {
        assert.equal(filesUnder(root).filter((file) => file.endsWith(".JPG")).length, 5, root);
      }
    });

    test("history lists both destinations with their files", async () => {
      await page.view("History");
      await page.element(".dest-root-label", destinations[0]);
      await page.element(".dest-root-label", destinations[1]);
      await page.click(".session-toggle");
      await page.element(".session-files .file-verified", "verified");
      await page.screenshot("08-history");
    });

    test("activity filters by level, and Open Log Folder says why it cannot", async () => {
      await page.view("Activity");
      await page.element(".log-entries .log-message", "Quarvelline started");
      await page.click(".log-filters button", "Error");
      await waitFor("no info entries under Error", async () => !(await page.present(".log-entries .log-message", "Quarvelline started")));
      await page.click(".log-filters button", "All");
      await page.element(".log-entries .log-message", "Import complete");
      await page.screenshot("09-activity");
      await page.click(".open-log-folder-btn");
      const error = await page.text(".log-folder-error");
      assert.match(error, /no application is set up to open folders/);
    });

    test("organize: switched on in settings, a folder chosen in its dialog is filed by date", async () => {
      const sorted = path.join(desktop.root, "Sorted");
      fs.mkdirSync(sorted, { recursive: true });
      const shoot = path.join(desktop.root, "Shoot");
      fs.mkdirSync(shoot);
      fs.copyFileSync(path.join(FIXTURES, "raw.NEF"), path.join(shoot, "DSC_0001.NEF"));  // taken 2023-11-02
      await page.view("Settings");
      await page.click(".config-tabs button", "Organize");
      await page.click(".organize-enabled-toggle input");
      await page.fill(".dest-card input[type=text]", sorted);
      await waitFor("no validation issue", async () => !(await page.present(".config-issues")));
      await page.click(".save-btn");
      await page.element(".save-indicator", "Saved");
      await waitFor("organize switched on in config.json", () => desktop.readConfig().organize.enabled);

      await page.view("Organize");
      await page.screenshot("10-organize");
      await page.click(".pick-dir-btn");
      await cancelDialogAfter("Select folder to organize", 2_000);
      await page.click(".pick-dir-btn");
      await chooseFolderInDialog("Select folder to organize", shoot);
      await page.element(".selected-dir", shoot);
      await page.element(".shot-group-card .group-name", "DSC_0001");
      await page.screenshot("11-organize-scanned");
      await page.click(".organize-btn", "Start Organize");
      await page.element(".organize-progress .status-state", "Complete");
      await page.screenshot("12-organize-complete");
      const filed = filesUnder(sorted).filter((file) => file.endsWith("DSC_0001.NEF"));
      assert.equal(filed.length, 1, filesUnder(sorted).join(", "));
      assert.match(filed[0], /^2023\/11\/02\//);
      // After a long dialog, History (where the page's process once ended) still answers.
      await page.view("History");
      await page.element(".dest-root-label", destinations[0]);
      await page.screenshot("13-history-after-dialogs");
    });

    test("the page's process never ended", () => {
      assert.doesNotMatch(desktop.logText(), /The page's process ended/);
    });
  });

  describe("a day in the tray: hidden start, a card, the delete question", () => {
    const desktop = new Desktop({ name: "tray-day", trayHost: "status-notifier" });
    const photos = path.join(desktop.root, "Photos");
    let page;

    before(async () => {
      await desktop.start();
      fs.mkdirSync(photos, { recursive: true });
      const config = configWithTourDone();
      config.auto_import_mode = "AnyCard";
      config.auto_import.steps[0].destination_root = photos;
      config.auto_import.auto_delete_after_verify = true;
      config.auto_import.notify_on_complete = true;
      desktop.writeConfig(config);
      page = new Page(await desktop.launch());
    });
    after(() => desktop.stop());

    test("starts hidden; a left click on the tray icon opens the window, which shows the page at once", async () => {
      await page.element(".sidebar");
      // The page paints its first frames off the screen, then waits, hidden, in the window.
      await waitFor("the painted page put away", () => page.script("return document.visibilityState === 'hidden';"));
      assert.equal(desktop.windowVisible(), false, "with a tray host the window starts hidden");
      const { frames } = await desktop.watchWindowFrames(1500);
      assert.equal(await desktop.activateTray(), "activated");
      // What the screen showed from the window's mapping on: before the program first draws
      // into it, the screen still shows what was there; its first drawing holds the page.
      const shown = await frames;
      const drawn = shown.filter((frame) => frame !== "undrawn");
      assert.match(drawn[0] ?? "nothing drawn", /^content /, `the screen showed: ${shown.join(" | ")}`);
      assert.ok(desktop.windowVisible());
      assert.ok((await page.text(".sidebar")).includes("Dashboard"));
      await page.screenshot("16-opened-from-the-tray");
    });

    test("a card inserted while the window is hidden brings the window up with its delete question", async () => {
      spawnSync("xdotool", ["search", "--onlyvisible", "--name", "^Quarvelline$", "windowunmap"]);
      await waitFor("the window to be hidden", () => !desktop.windowVisible());
      desktop.insertCard("CARD_T", { "IMG_0201.JPG": photo("t1"), "IMG_0202.JPG": photo("t2") });

      await waitFor("the window to come up for the question", () => desktop.windowVisible());
      const question = await page.text(".dialog .dialog-question");
      assert.match(question, /Delete 2 verified files/);
      assert.match(question, /CARD_T/);
      await page.screenshot("17-question-brought-forward");
      await page.element(".status-bar .state-awaiting", "Waiting for your answer");
      assert.equal(await page.present(".status-bar .cancel-btn", "Cancel"), false, "no Cancel beside the question");
      assert.equal(filesUnder(path.join(desktop.drives, "CARD_T")).length, 2, "nothing goes before the answer");

      await page.click(".dialog .dialog-confirm", "Delete");
      await waitFor("the card's files to go", () => filesUnder(path.join(desktop.drives, "CARD_T")).length === 0);
      assert.equal(filesUnder(photos).filter((file) => file.endsWith(".JPG")).length, 2);
      // The outcome is logged once the run has ended, a moment after its last deletion.
      await waitFor("the import's outcome in the log", () =>
        /Import complete: 2 copied, 2 deleted from source/.test(desktop.logText()),
      );
    });
  });

  describe("settings and history: folders as typed, a failed import's reason, path levels", () => {
    const desktop = new Desktop({ name: "folders" });
    const kept = path.join(desktop.root, "Kept");
    const gone = path.join(desktop.root, "Gone");
    let page;

    before(async () => {
      await desktop.start();
      fs.mkdirSync(kept, { recursive: true });
      const config = configWithTourDone();
      config.auto_import.steps[0].destination_root = kept;
      config.auto_import.steps.push({ ...config.auto_import.steps[0], destination_root: gone });
      desktop.writeConfig(config);
      page = new Page(await desktop.launch());
    });
    after(() => desktop.stop());

    test("a failed import's reason is shown in History after the dashboard has let it go", async () => {
      desktop.insertCard("CARD_F", { "IMG_0301.JPG": photo("f1") });
      await page.driver.click(await page.elementWithin(".device-card", "CARD_F", ".import-btn"));
      await waitFor("the import's end", () => page.present(".status-summary"));
      await page.view("History");
      const errors = await page.text(".session-errors");
      assert.match(errors, /1 error/);
      assert.match(errors, /Destination folder does not exist/);
      assert.ok(errors.includes(gone), errors);
      assert.match(await page.text(".history-count"), /^1 import$/);
      await page.screenshot("18-history-keeps-the-reason");
    });

    test("a folder typed with ~ is spelt out, and a missing one is offered to be made", async () => {
      await page.view("Settings");
      await page.element(".dest-card:nth-child(2) input[type=text]");
      await page.fill(".dest-card:nth-child(2) input[type=text]", "~/Pictures/Shoots");
      await page.click(".config-header h2");  // leaves the field
      const home = path.join(desktop.root, "home");
      const expanded = path.join(home, "Pictures", "Shoots");
      await waitFor("the home folder spelt out", async () =>
        (await page.script("return document.querySelectorAll('.dest-card input[type=text]')[1].value;")) === expanded,
      );
      await page.element(".dest-root-absent", "does not exist");
      await page.screenshot("19-settings-missing-folder");
      await page.click(".create-folder-btn", "Create Folder");
      await waitFor("the folder made", () => fs.existsSync(expanded));
      await waitFor("the warning gone", async () => !(await page.present(".dest-root-absent")));
      await page.click(".save-btn");
      await page.element(".save-indicator", "Saved");
      assert.equal(desktop.readConfig().auto_import.steps[1].destination_root, expanded);
    });

    test("typing / in a path level goes on in the new level; an empty level is not saved", async () => {
      const segments = ".dest-card:nth-child(1) .path-seg-editor";
      const count = () => page.script(`return document.querySelectorAll('${segments}').length;`);
      const focusedLevel = (i) =>
        page.script(`return document.activeElement === document.querySelectorAll('${segments}')[${i}];`);
      const before = await count();
      // Typed as a person types: the next key after "/" comes once the new level is there. The
      // driver puts the caret at the start of the level, before its Year pill: what follows the
      // caret moves on with it.
      await page.driver.type(await page.element(segments), "ab/");
      await waitFor("the caret in the new level", () => focusedLevel(1));
      await page.driver.type(Object.values(await page.script("return document.activeElement;"))[0], "cd/");
      await waitFor("the caret in the next new level", () => focusedLevel(2));
      const levels = await page.script(`return [...document.querySelectorAll('${segments}')].map((e) => e.textContent);`);
      assert.deepEqual(levels.slice(0, 3), ["ab", "cd", "Year"], levels.join(" | "));
      assert.equal(levels.length, before + 2, levels.join(" | "));
      // An empty level left in the editor is not saved as "//".
      await page.click(".dest-card:nth-child(1) .path-add-level");
      await waitFor("the empty level", async () => (await count()) === before + 3);
      await page.screenshot("20-path-levels");
      await page.click(".save-btn");
      await page.element(".save-indicator", "Saved");
      const saved = desktop.readConfig().auto_import.steps[0].path_template;
      assert.equal(saved, "ab/cd/{year}/{month}/{day}/{original_filename}.{original_extension}");
    });
  });

  describe("a big history, and a destination that cannot be written", () => {
    const desktop = new Desktop({ name: "big-history" });
    const photos = path.join(desktop.root, "Photos");
    const locked = path.join(desktop.root, "Locked");
    const FILES = 100_000;
    let page;
    let mounted = false;

    // The manifest line of an import of `count` photos, as the program writes it.
    function importLine(count, day) {
      const files = [];
      for (let i = 0; i < count; i++) {
        const name = `P${1_000_000 + i}.JPG`;
        files.push({
          source: `/media/user/CARD/DCIM/${100 + Math.floor(i / 1000)}_PANA/${name}`,
          destination: `2024/2024-05-${String(1 + (i % 28)).padStart(2, "0")}/${name}`,
          blake3_hash: i.toString(16).padStart(64, "0"),
          size_bytes: 2048 + (i % 12288),
          verified: true,
        });
      }
      const summary = {
        status: "complete", files_scanned: count, files_copied: count, files_skipped: 0, files_verified: count,
        verification_failures: 0, files_unverified: 0, files_deleted: 0, files_moved: 0, files_not_imported: 0,
        total_bytes_copied: count * 8192, duration_secs: count / 250,
      };
      return JSON.stringify({
        timestamp: `2024-05-0${day}T10:00:00.000000Z`, app_version: "0.8.2", source_path: "/media/user/CARD",
        volume_serial: "ABCD-1234", summary, files,
      });
    }

    before(async () => {
      await desktop.start();
      fs.mkdirSync(photos, { recursive: true });
      fs.writeFileSync(path.join(photos, MANIFEST), `${importLine(3, 1)}\n${importLine(FILES, 2)}\n`);
      // A folder no file can be made in, whoever asks: a read-only file system.
      fs.mkdirSync(locked, { recursive: true });
      mounted = spawnSync("mount", ["-t", "tmpfs", "-o", "ro,size=16m", "quarvelline-test", locked]).status === 0;
      const config = configWithTourDone();
      config.auto_import.steps[0].destination_root = photos;
      config.auto_import.steps.push({ ...config.auto_import.steps[0], destination_root: locked });
      desktop.writeConfig(config);
      page = new Page(await desktop.launch());
    });
    after(() => {
      if (mounted) spawnSync("umount", [locked]);
      desktop.stop();
    });

    // Runs `action` in the page and gives the milliseconds until a frame shows an element
    // matching `css` with `text`: measured in the page, without the driver's round trips.
    async function framesUntil(action, css, text) {
      await page.script(
        `const [css, text] = arguments;
         window.__qvShownAfter = null;
         const start = performance.now();
         const look = () => {
           const shown = [...document.querySelectorAll(css)].some((e) => e.textContent.includes(text));
           if (shown) window.__qvShownAfter = performance.now() - start;
           else requestAnimationFrame(look);
         };
         ${action}
         requestAnimationFrame(look);`,
        [css, text],
      );
      return Math.round(await waitFor(`${css} with "${text}"`, () => page.script("return window.__qvShownAfter;")));
    }
    const clickOn = (css, text) =>
      `[...document.querySelectorAll(${JSON.stringify(css)})].find((e) => e.textContent.includes(${JSON.stringify(text)})).click();`;

    test("History opens with an import of 100,000 files and draws only the rows in view", async () => {
      await page.element(".sidebar");
      const timings = {};
      // The first view shown after the start pays for the page's own warming up, whatever it is.
      timings.first_view_after_start_ms = await framesUntil(clickOn(".sidebar-item", "Activity"), "h2", "Activity");
      await page.view("Dashboard");
      timings.open_history_ms = await framesUntil(clickOn(".sidebar-item", "History"), ".session-stats", `${FILES} files`);
      timings.show_files_ms = await framesUntil(
        clickOn(".session-toggle", `Show ${FILES} files`),
        ".session-file .file-dest",
        "2024/2024-05-01/P1000000.JPG",
      );
      const drawn = () => page.script("return document.querySelectorAll('.session-file').length;");
      assert.ok((await drawn()) < 100, `${await drawn()} rows drawn`);
      await page.screenshot("22-history-big-import");

      timings.scroll_to_end_ms = await framesUntil(
        "const list = document.querySelector('.session-files'); list.scrollTop = list.scrollHeight;",
        ".session-file .file-dest",
        `P${1_000_000 + FILES - 1}.JPG`,
      );
      assert.ok((await drawn()) < 100, `${await drawn()} rows drawn at the end`);
      await page.screenshot("23-history-big-import-end");

      await page.click(".session-toggle", `Hide ${FILES} files`);
      await waitFor("the rows gone", async () => (await drawn()) === 0);
      fs.writeFileSync(path.join(ARTIFACTS, "big-history-timings.json"), `${JSON.stringify(timings)}\n`);
      console.log(`big history: ${JSON.stringify(timings)}`);
    });

    test("a read-only folder is named in Settings, and its row in an import says why it failed", async (t) => {
      if (!mounted) return t.skip("no read-only file system can be mounted here");
      await page.view("Settings");
      await page.element(".dest-card:nth-child(2) .dest-root-problem", "cannot be written to: Read-only file system");
      await page.script("document.querySelector('.dest-card:nth-child(2) .dest-root-problem').scrollIntoView({ block: 'center' });");
      await page.screenshot("24-settings-read-only-folder");

      desktop.insertCard("CARD_R", { "IMG_0401.JPG": photo("r1") });
      await page.view("Dashboard");
      await page.driver.click(await page.elementWithin(".device-card", "CARD_R", ".import-btn"));
      await page.element(".dest-status-label", "Destination 1: Ready for editing");
      await page.element(".dest-status-label", "Destination 2:");
      const text = await page.script(
        "return [...document.querySelectorAll('.dest-status-label')].map((e) => e.textContent)" +
          ".find((label) => label.includes('Destination 2:'));",
      );
      assert.match(text, /Read-only file system/, text);
      assert.doesNotMatch(text, /Verification error/);
      await page.screenshot("25-dashboard-read-only-destination");
    });
  });

  describe("the dark colour scheme", () => {
    const desktop = new Desktop({ name: "dark", dark: true });
    let page;
    before(async () => {
      await desktop.start();
    });
    after(() => desktop.stop());

    test("without a tray host the window shows after the tour, in the desktop's dark scheme", async () => {
      desktop.writeConfig(configWithTourDone());
      page = new Page(await desktop.launch());
      await page.element(".sidebar");
      assert.equal(await page.script("return matchMedia('(prefers-color-scheme: dark)').matches;"), true);
      const luminance = await page.script(`
        const [r, g, b] = getComputedStyle(document.body).backgroundColor.match(/\\d+/g).map(Number);
        return (r + g + b) / 3;`);
      assert.ok(luminance < 80, `a dark background (${luminance})`);
      assert.ok(desktop.windowVisible(), "the window is on the screen");
      await page.screenshot("14-dark-dashboard");
      await page.view("Settings");
      await page.element(".dest-card");
      await page.screenshot("15-dark-settings");
    });
  });

  describe("a second start", () => {
    const desktop = new Desktop({ name: "second-start", trayHost: "status-notifier" });
    before(async () => {
      await desktop.start();
      desktop.writeConfig(configWithTourDone());
    });
    after(() => desktop.stop());

    test("shows the running program's window and ends; a second core on the data folder is refused", async () => {
      const first = await desktop.startProgram();
      await sleep(1000);
      assert.equal(desktop.windowVisible(), false, "with a tray host the window starts hidden");

      const second = desktop.runAgain();
      assert.equal(second.status, 0, second.output);
      await waitFor("the first program's window", () => desktop.windowVisible());
      assert.equal(first.exitCode, null, "the first program keeps running");
      spawnSync("import", ["-window", "root", path.join(ARTIFACTS, "21-second-start.png")]);

      // Without the session bus the two cannot meet; the data folder's lock still refuses.
      const third = desktop.runAgain([], { DBUS_SESSION_BUS_ADDRESS: "unix:path=/nonexistent" });
      assert.equal(third.status, 1, third.output);
      assert.match(third.output, /already running with the data folder/);
      assert.equal(first.exitCode, null, "the first program keeps running");

      // The end of a session quits it as the tray would, and its log is complete.
      first.kill("SIGTERM");
      const [code] = await new Promise((resolve) => first.once("exit", (...args) => resolve(args)));
      assert.equal(code, 0, first.output);
      assert.ok(desktop.logText().endsWith("\n"), "the log's last line is whole");
    });
  });

  describe("a system tray without a StatusNotifier host", () => {
    const desktop = new Desktop({ name: "system-tray", trayHost: "system-tray" });
    before(async () => {
      await desktop.start();
      desktop.writeConfig(configWithTourDone());
    });
    after(() => desktop.stop());

    test("keeps the window hidden at start and opens it on a click of the tray icon", async () => {
      await desktop.startProgram();
      await sleep(2000);  // the icon docks in the tray
      assert.equal(desktop.windowVisible(), false, "the tray can bring the window back, so it starts hidden");
      spawnSync("xdotool", ["mousemove", "--window", desktop.trayWindow, "12", "12", "click", "1"]);
      await waitFor("the window after a click on the tray icon", () => desktop.windowVisible());
    });
  });
});
