// Fails the build unless dist/ holds what the native asset table embeds: the page, one script,
// one style sheet and the eight font faces, each referenced where the page expects it.
import { readdirSync, readFileSync } from "node:fs";

const fail = (message) => {
  console.error(`check-dist: ${message}`);
  process.exit(1);
};

const top = readdirSync("dist").sort();
if (top.join() !== "assets,index.html") fail(`dist/ should hold index.html and assets/, found ${top.join(", ")}`);

const assets = readdirSync("dist/assets");
const byExt = (ext) => assets.filter((name) => name.endsWith(ext));
const [scripts, sheets, fonts] = [byExt(".js"), byExt(".css"), byExt(".woff2")];
if (scripts.length !== 1 || sheets.length !== 1 || fonts.length !== 8 || assets.length !== 10) {
  fail(`expected 1 script, 1 style sheet and 8 fonts, found ${assets.join(", ")}`);
}

const page = readFileSync("dist/index.html", "utf8");
for (const name of [...scripts, ...sheets]) {
  if (!page.includes(`"/assets/${name}"`)) fail(`index.html does not reference ${name}`);
}
const sheet = readFileSync(`dist/assets/${sheets[0]}`, "utf8");
for (const name of fonts) {
  if (!sheet.includes(`/assets/${name}`)) fail(`the style sheet does not reference ${name}`);
}
console.log(`check-dist: index.html, ${scripts[0]}, ${sheets[0]} and ${fonts.length} fonts`);
