// A private desktop for one run of the real program: its own session bus (with a stand-in
// panel when asked), home folders, data folder and test drives (folders that the program
// sees as removable drives), and a WebKitWebDriver that starts the program and drives it.

import { spawn, spawnSync } from "node:child_process";
import { once } from "node:events";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";

import { WebDriver } from "./webdriver.mjs";

export const PROGRAM = process.env.QUARVELLINE_PROGRAM;
export const FAKE_TRAY_HOST = process.env.QUARVELLINE_FAKE_TRAY_HOST;
export const WINDOW_FRAMES = process.env.QUARVELLINE_WINDOW_FRAMES;
export const ARTIFACTS = process.env.QUARVELLINE_ARTIFACTS ?? path.join(os.tmpdir(), "quarvelline-window");
export const FIXTURES = new URL("../../fixtures/", import.meta.url).pathname;

// ASan makes the program slow to start and to answer: every wait is generous.
export const PATIENCE_MS = 60_000;

export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Polls `probe` until it returns something other than undefined/false, or fails after `ms`.
export async function waitFor(what, probe, ms = PATIENCE_MS) {
  const deadline = Date.now() + ms;
  let last;
  for (;;) {
    try {
      const value = await probe();
      if (value !== undefined && value !== false && value !== null) return value;
    } catch (error) {
      last = error;
    }
    if (Date.now() > deadline) throw new Error(`Timed out waiting for ${what}${last ? `: ${last.message}` : ""}`);
    await sleep(100);
  }
}

async function freePort() {
  const server = net.createServer();
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  const { port } = server.address();
  server.close();
  await once(server, "close");
  return port;
}

// Runs `command` and resolves with its first line of output.
async function firstLine(child) {
  let text = "";
  for await (const chunk of child.stdout) {
    text += chunk;
    const end = text.indexOf("\n");
    if (end >= 0) return text.slice(0, end);
  }
  throw new Error(`${child.spawnfile} ended before it printed a line`);
}

export class Desktop {
  // options: trayHost ("status-notifier": a host on the bus; "system-tray": an X11 system
  // tray), dark (dark colour scheme), name (of the program's output file).
  constructor(options = {}) {
    this.options = options;
    this.root = fs.mkdtempSync(path.join(os.tmpdir(), "quarvelline-window-"));
    this.children = [];
    this.drivers = [];
    const dirs = ["home", "data", "config", "cache", "runtime", "drives"];
    for (const dir of dirs) fs.mkdirSync(path.join(this.root, dir), { recursive: true, mode: 0o700 });
    this.drives = path.join(this.root, "drives");
    this.dataDir = path.join(this.root, "data", "com.quarvelline.app");
    this.logName = options.name ?? "program";
  }

  async start() {
    const bus = spawn("dbus-daemon", ["--session", "--nofork", "--print-address=1"], {
      stdio: ["ignore", "pipe", "inherit"],
    });
    this.children.push(bus);
    const address = await firstLine(bus);
    this.env = {
      ...process.env,
      HOME: path.join(this.root, "home"),
      XDG_DATA_HOME: path.join(this.root, "data"),
      XDG_CONFIG_HOME: path.join(this.root, "config"),
      XDG_CACHE_HOME: path.join(this.root, "cache"),
      XDG_RUNTIME_DIR: path.join(this.root, "runtime"),
      QUARVELLINE_TEST_DRIVES: this.drives,
      DBUS_SESSION_BUS_ADDRESS: address,
      // Settings come from this desktop's own file (below).
      GSETTINGS_BACKEND: "keyfile",
    };
    const settings = path.join(this.root, "config", "glib-2.0", "settings");
    fs.mkdirSync(settings, { recursive: true });
    // The desktop's dark choice, as GNOME stores it (no portal runs here).
    const interfaceSettings = this.options.dark ? "[org/gnome/desktop/interface]\ncolor-scheme='prefer-dark'\n" : "";
    fs.writeFileSync(path.join(settings, "keyfile"), interfaceSettings);
    if (this.options.trayHost) {
      const host = spawn(FAKE_TRAY_HOST, [`--${this.options.trayHost}`], {
        env: this.env,
        stdio: ["pipe", "pipe", "inherit"],
      });
      this.children.push(host);
      this.trayHost = host;
      this.trayLines = readline.createInterface({ input: host.stdout })[Symbol.asyncIterator]();
      const [ready, trayWindow] = String((await this.trayLines.next()).value).split(" ");
      if (ready !== "ready") throw new Error("the stand-in panel did not start");
      this.trayWindow = trayWindow;
    }
    return this;
  }

  // A left click on the StatusNotifier item, as a panel reports it (its Activate call);
  // resolves with the host's answer ("activated" or why not).
  async activateTray() {
    this.trayHost.stdin.write("activate\n");
    const { value } = await this.trayLines.next();
    return String(value).trim();
  }

  // Writes the configuration the program will read at start.
  writeConfig(config) {
    fs.mkdirSync(this.dataDir, { recursive: true });
    fs.writeFileSync(path.join(this.dataDir, "config.json"), JSON.stringify(config, null, 2));
  }

  readConfig() {
    return JSON.parse(fs.readFileSync(path.join(this.dataDir, "config.json"), "utf8"));
  }

  // A camera card: a folder under the test drives with DCIM and the given files
  // ({name: bytes}). Files of one card differ in their last bytes, so none is a copy of another.
  insertCard(name, files) {
    const folder = path.join(this.drives, name, "DCIM", "100TEST");
    fs.mkdirSync(folder, { recursive: true });
    for (const [file, bytes] of Object.entries(files)) fs.writeFileSync(path.join(folder, file), bytes);
    return path.join(this.drives, name);
  }

  // Starts WebKitWebDriver, which starts the program; resolves with the driver.
  async launch() {
    const port = await freePort();
    fs.mkdirSync(ARTIFACTS, { recursive: true });
    const log = fs.openSync(path.join(ARTIFACTS, `${this.logName}.log`), "a");
    const driverProcess = spawn("WebKitWebDriver", [`--port=${port}`], {
      cwd: this.root,
      env: this.env,
      stdio: ["ignore", log, log],
    });
    this.children.push(driverProcess);
    const driver = new WebDriver(`http://127.0.0.1:${port}`);
    await waitFor("WebKitWebDriver", async () => (await driver.request("GET", "/status")).ready);
    await driver.start(PROGRAM, ["--automation"]);
    this.drivers.push(driver);
    // A program built before the page embeds only a note that says so; every wait would
    // then time out without saying why.
    const body = await waitFor("the page to load", () =>
      driver.execute("return document.readyState === 'complete' ? document.body.textContent : null;"),
    );
    if (body.includes("front end was not built")) {
      throw new Error("the program under test was built without the page: build ui/ (npm run build), then the program");
    }
    return driver;
  }

  // Runs the program once more in this desktop, without a driver, and resolves with its
  // exit status and output.
  runAgain(args = [], extraEnv = {}, ms = PATIENCE_MS) {
    const result = spawnSync(PROGRAM, args, { env: { ...this.env, ...extraEnv }, timeout: ms, encoding: "utf8" });
    return { status: result.status, signal: result.signal, output: `${result.stdout}${result.stderr}` };
  }

  // Every process left of this desktop: the program, its page's processes and whatever
  // they started, known by the environment this desktop gave them.
  desktopPids() {
    const pids = [];
    for (const entry of fs.readdirSync("/proc")) {
      if (!/^\d+$/.test(entry) || Number(entry) === process.pid) continue;
      try {
        const environ = fs.readFileSync(`/proc/${entry}/environ`, "utf8");
        if (environ.includes(`QUARVELLINE_TEST_DRIVES=${this.drives}\0`)) pids.push(Number(entry));
      } catch {
        // gone meanwhile
      }
    }
    return pids;
  }

  // Starts the program as a user would (no driver); resolves once it has started.
  async startProgram() {
    const child = spawn(PROGRAM, [], { env: this.env, stdio: ["ignore", "ignore", "pipe"] });
    this.children.push(child);
    child.output = "";
    child.stderr.on("data", (chunk) => (child.output += chunk));
    await waitFor("the program's start", () => this.logText().includes("Quarvelline started"));
    return child;
  }

  // Everything the program wrote to its log files.
  logText() {
    const logs = path.join(this.dataDir, "logs");
    if (!fs.existsSync(logs)) return "";
    return fs
      .readdirSync(logs)
      .map((name) => fs.readFileSync(path.join(logs, name), "utf8"))
      .join("");
  }

  // Whether the window "Quarvelline" of this desktop's program is mapped on the display.
  // xdotool matches names without regard to case, so the tray icon's own small window
  // ("quarvelline") is told apart by its size.
  windowVisible() {
    const result = spawnSync("xdotool", ["search", "--onlyvisible", "--name", "^Quarvelline$"], { encoding: "utf8" });
    if (result.status !== 0) return false;
    return result.stdout
      .split("\n")
      .filter((id) => id.trim() !== "")
      .some((id) => {
        const geometry = spawnSync("xdotool", ["getwindowgeometry", "--shell", id], { encoding: "utf8" }).stdout;
        return Number(/WIDTH=(\d+)/.exec(geometry)?.[1] ?? 0) > 100;
      });
  }

  // Starts watching the screen for the window "Quarvelline" (window_frames.cpp); resolves,
  // once it watches, with `frames`: a promise of what the screen showed for `watchMs` after
  // the window was mapped, one entry ("undrawn", "plain <rrggbb>" or "content <n>") for each
  // change.
  async watchWindowFrames(watchMs) {
    const watcher = spawn(WINDOW_FRAMES, ["Quarvelline", String(PATIENCE_MS), String(watchMs)], {
      stdio: ["ignore", "pipe", "inherit"],
    });
    this.children.push(watcher);
    const lines = readline.createInterface({ input: watcher.stdout })[Symbol.asyncIterator]();
    if ((await lines.next()).value !== "watching") throw new Error("window_frames did not start");
    const frames = (async () => {
      const seen = [];
      for await (const line of lines) seen.push(line.replace(/^\d+ /, ""));
      const [code] = watcher.exitCode !== null ? [watcher.exitCode] : await once(watcher, "exit");
      if (code !== 0) throw new Error(`window_frames: ${seen.join(" | ")}`);
      return seen;
    })();
    return { frames };
  }

  async stop() {
    for (const driver of this.drivers) await driver.end().catch(() => {});
    for (const child of this.children.reverse()) child.kill("SIGTERM");
    for (let round = 0; round < 50; round++) {
      const left = this.desktopPids();
      if (left.length === 0) break;
      for (const pid of left) {
        try {
          process.kill(pid, "SIGKILL");
        } catch {
          // gone meanwhile
        }
      }
      await sleep(100);
    }
    fs.rmSync(this.root, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
  }
}

// A JPEG of the fixtures that differs from its siblings by `tag` after its end marker,
// `padding` bytes larger for a copy that takes a while.
export function photo(tag, padding = 0) {
  const still = fs.readFileSync(path.join(FIXTURES, "still.jpg"));
  return Buffer.concat([still, Buffer.from(`quarvelline test ${tag}`), Buffer.alloc(padding, tag.length)]);
}

// A configuration file whose tour is done and whose pipelines still lack destinations.
export function configWithTourDone() {
  const pipeline = (enabled) => ({
    steps: [
      {
        type: "CopyToDirectory",
        destination_root: "",
        path_template: "{year}/{month}/{day}/{original_filename}.{original_extension}",
      },
    ],
    enabled,
    auto_delete_after_verify: false,
    notify_on_start: false,
    notify_on_complete: false,
    notify_on_error: false,
  });
  return {
    auto_import: pipeline(true),
    organize: pipeline(false),
    general: {
      checksum_algorithm: "Blake3",
      log_retention_days: 30,
      log_max_size_mb: 100,
      confirm_before_delete: true,
      start_on_boot: false,
      onboarding_completed: true,
      import_mode: "Serial",
    },
  };
}

export function saveScreenshot(name, png) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  fs.writeFileSync(path.join(ARTIFACTS, `${name}.png`), png);
}
