// What a user does in the page, through the driver: find by CSS and text, click, type,
// read, and the native dialogs (driven with xdotool, since they are not part of the page).

import { spawnSync } from "node:child_process";

import { saveScreenshot, sleep, waitFor } from "./desktop.mjs";

// The first element matching `css` whose text contains `text` (all of them when text is
// omitted), or null.
const FIND = `
  const [css, text] = arguments;
  for (const element of document.querySelectorAll(css)) {
    if (text === null || element.textContent.includes(text)) return element;
  }
  return null;`;

export class Page {
  constructor(driver) {
    this.driver = driver;
  }

  // Waits for an element matching `css` (containing `text`) and returns its id.
  async element(css, text = null, ms) {
    const what = text === null ? css : `${css} with "${text}"`;
    const found = await waitFor(what, () => this.driver.execute(FIND, [css, text]), ms);
    return Object.values(found)[0];
  }

  // The element matching `inner` inside the first `outer` whose text contains `text`.
  async elementWithin(outer, text, inner) {
    const found = await waitFor(`${inner} in ${outer} with "${text}"`, () =>
      this.driver.execute(
        `const [outer, text, inner] = arguments;
         const box = [...document.querySelectorAll(outer)].find((e) => e.textContent.includes(text));
         return box ? box.querySelector(inner) : null;`,
        [outer, text, inner],
      ),
    );
    return Object.values(found)[0];
  }

  async present(css, text = null) {
    return (await this.driver.execute(FIND, [css, text])) !== null;
  }

  async click(css, text = null) {
    const element = await this.element(css, text);
    await this.driver.click(element);
  }

  // The text of the first element matching `css`, shown or not.
  async text(css) {
    await this.element(css);
    return this.driver.execute("return document.querySelector(arguments[0]).textContent;", [css]);
  }

  // Replaces the text of the input matching `css`.
  async fill(css, value) {
    const element = await this.element(css);
    await this.driver.clear(element);
    await this.driver.type(element, value);
  }

  async view(label) {
    await this.click(".sidebar-item", label);
    await this.element(".sidebar-item.active", label);
  }

  script(body, args = []) {
    return this.driver.execute(body, args);
  }

  async screenshot(name) {
    await sleep(300);  // let a transition settle
    saveScreenshot(name, await this.driver.screenshot());
  }
}

function xdotool(args) {
  const result = spawnSync("xdotool", args, { encoding: "utf8" });
  if (result.status !== 0) throw new Error(`xdotool ${args.join(" ")}: ${result.stderr}`);
  return result.stdout.trim();
}

function dialogWindow(title) {
  const result = spawnSync("xdotool", ["search", "--onlyvisible", "--name", `^${title}$`], { encoding: "utf8" });
  return result.status === 0 ? result.stdout.trim().split("\n")[0] : false;
}

// Leaves the native folder dialog titled `title` open for `holdMs` (a user who takes their
// time), then cancels it with Escape.
export async function cancelDialogAfter(title, holdMs) {
  const window = await waitFor(`the dialog "${title}"`, () => dialogWindow(title));
  await sleep(holdMs);
  xdotool(["windowfocus", "--sync", window]);
  xdotool(["key", "Escape"]);
  await waitFor(`the dialog "${title}" to close`, () => !dialogWindow(title));
}

// Chooses `folder` in the native folder dialog titled `title` by typing its path into the
// dialog's location field, as a keyboard user would.
export async function chooseFolderInDialog(title, folder) {
  const window = await waitFor(`the dialog "${title}"`, () => dialogWindow(title));
  await sleep(2000);  // the dialog realizes its widgets
  xdotool(["windowfocus", "--sync", window]);
  xdotool(["key", "--clearmodifiers", "ctrl+l"]);
  await sleep(1000);  // the location field appears
  xdotool(["type", "--delay", "20", folder]);
  await sleep(300);
  xdotool(["key", "Return"]);
  await waitFor(`the dialog "${title}" to close`, () => !dialogWindow(title));
}
