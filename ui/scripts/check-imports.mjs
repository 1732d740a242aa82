// Fails unless the page's imports point one way: client <- format <- widgets <- views <- shell
// <- main. Each top-level folder of src/ may import only the folders its entry names (and
// packages); a new folder needs an entry before anything in it passes. Reads the script
// imports with TypeScript's own pre-processor (comments and strings are not mistaken for
// imports) and the style sheets' @import rules.
//
//   node scripts/check-imports.mjs [source folder, default src]
import { readdirSync, readFileSync } from "node:fs";
import { dirname, extname, join, relative, resolve, sep } from "node:path";
import ts from "typescript";

/** Top-level folder (or file) of the sources -> what it may import besides itself. */
const MAY_IMPORT = {
  client: [],
  format: ["client"],
  widgets: ["client", "format"],
  views: ["client", "format", "widgets"],
  shell: ["client", "format", "widgets", "views"],
  styles: ["widgets", "views", "shell"],
  main: ["client", "shell", "styles"],
};

const root = resolve(process.argv[2] ?? "src");

function sourceFiles(folder) {
  return readdirSync(folder, { withFileTypes: true }).flatMap((entry) => {
    const path = join(folder, entry.name);
    if (entry.isDirectory()) return sourceFiles(path);
    return [".ts", ".tsx", ".css"].includes(extname(entry.name)) ? [path] : [];
  });
}

function specifiers(path) {
  const text = readFileSync(path, "utf8");
  if (extname(path) === ".css") {
    return [...text.matchAll(/@import\s+(?:url\()?\s*["']([^"']+)["']/g)].map((match) => match[1]);
  }
  return ts.preProcessFile(text, true, true).importedFiles.map((file) => file.fileName);
}

/** The top-level folder of src/ that `path` lies in (a file of src/ itself: its name without
 *  extension), or null outside src/. */
function layerOf(path) {
  const inside = relative(root, path);
  if (inside === "" || inside.startsWith("..")) return null;
  const [top, ...below] = inside.split(sep);
  return below.length ? top : top.replace(/\.[^.]*$/, "");
}

const problems = [];
for (const file of sourceFiles(root)) {
  const name = relative(process.cwd(), file);
  const from = layerOf(file);
  const allowed = MAY_IMPORT[from];
  if (!allowed) {
    problems.push(`${name}: ${from}/ has no entry in the import rules of scripts/check-imports.mjs`);
    continue;
  }
  for (const spec of specifiers(file)) {
    if (!spec.startsWith(".")) continue; // a package
    const to = layerOf(resolve(dirname(file), spec));
    if (to === null) {
      problems.push(`${name}: "${spec}" lies outside ${relative(process.cwd(), root) || "."}`);
    } else if (to !== from && !allowed.includes(to)) {
      problems.push(`${name}: "${spec}" imports ${to}; ${from} may import ${[from, ...allowed].join(", ")}`);
    }
  }
}

if (problems.length) {
  for (const problem of problems) console.error(`check-imports: ${problem}`);
  process.exit(1);
}
console.log(`check-imports: the imports of ${relative(process.cwd(), root) || "."} point one way`);
