import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const SCRIPT = fileURLToPath(new URL("../scripts/check-imports.mjs", import.meta.url));

/** Runs the check over a source folder holding `files` (path -> text); its exit status and output. */
function check(files: Record<string, string>): { status: number | null; output: string } {
  const root = mkdtempSync(join(tmpdir(), "check-imports-"));
  try {
    for (const [path, text] of Object.entries(files)) {
      mkdirSync(dirname(join(root, path)), { recursive: true });
      writeFileSync(join(root, path), text);
    }
    const run = spawnSync(process.execPath, [SCRIPT, root], { encoding: "utf8" });
    return { status: run.status, output: run.stdout + run.stderr };
  } finally {
    rmSync(root, { recursive: true });
  }
}

const TARGETS = {
  "client/client.ts": "export const invoke = 1;\n",
  "widgets/icons.tsx": "export const Icon = 1;\n",
  "views/dashboard/dashboard.tsx": "export const Dashboard = 1;\n",
  "shell/shell.tsx": "export const Shell = 1;\n",
  "shell/shell.css": ".shell {}\n",
};

test("imports that point down pass; those that point up, out or from an unknown folder fail", () => {
  // One run over every case, each in a file of its own: a case passes when the check names its
  // file, or not, as expected.
  const cases: Array<[string, string, string, boolean]> = [
    ["shell imports a view", "shell/sidebar.tsx", 'import { Dashboard } from "../views/dashboard/dashboard";', true],
    ["a view imports a widget", "views/history/list.tsx", 'import { Icon } from "../../widgets/icons";', true],
    ["a view imports another view", "views/history/rules.ts", 'import { Dashboard } from "../dashboard/dashboard";', true],
    ["an import named only in a comment", "views/comment.ts", '// import { Shell } from "../shell/shell";', true],
    ["a package", "client/bridge.ts", 'import { signal } from "@preact/signals";', true],
    ["a view imports the shell", "views/history/history.tsx", 'import type { Shell } from "../../shell/shell";', false],
    ["a view re-exports the shell", "views/reexport.ts", 'export { Shell } from "../shell/shell";', false],
    ["a widget imports a view", "widgets/card.tsx", 'import { Dashboard } from "../views/dashboard/dashboard";', false],
    ["the client imports a widget", "client/transport.ts", 'void import("../widgets/icons");', false],
    ["a widget's style sheet imports the shell's", "widgets/card.css", '@import "../shell/shell.css";', false],
    ["an import from outside the sources", "views/outside.ts", 'import { x } from "../../../elsewhere";', false],
    ["a folder the rules do not name", "helpers/a.ts", 'import { invoke } from "../client/client";', false],
  ];
  const files: Record<string, string> = { ...TARGETS };
  for (const [, file, line] of cases) files[file] = `${line}\n`;
  const { status, output } = check(files);
  assert.equal(status, 1, output);
  for (const [what, file, , passes] of cases) {
    assert.equal(output.includes(`${file}:`), !passes, `${what}: ${output}`);
  }
});
