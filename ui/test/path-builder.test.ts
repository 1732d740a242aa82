import { test } from "node:test";
import assert from "node:assert/strict";
import type { MediaMetadata } from "../src/client/types";
import {
  isoWeekText,
  parseTemplate,
  photoOnlyTokensUsed,
  placeholderValues,
  PRESETS,
  renderTemplatePreview,
  shortCameraModel,
  TOKEN_TABS,
  tokenLabel,
  tokenValue,
  type TemplatePart,
} from "../src/views/path-builder/template-rules";
import {
  addLevel,
  joinSegments,
  moveLevel,
  removeLevel,
  segmentsOf,
  setSegment,
} from "../src/views/path-builder/segments";
import { serializeNodes } from "../src/views/path-builder/segment-dom";
import { dropEffectOver, type Drag } from "../src/views/path-builder/segment-drag";

const text = (value: string): TemplatePart => ({ type: "text", value });
const v = (name: string): TemplatePart => ({ type: "var", name });

function meta(fields: Partial<MediaMetadata> = {}): MediaMetadata {
  return {
    date_time: "2024-12-30T08:05:09",
    camera_make: "Canon",
    camera_model: "Canon EOS R5",
    camera_serial: "012345",
    lens_model: "RF24-70mm F2.8 L IS USM",
    artist: "Ana",
    copyright: "(c) Ana",
    original_filename: "IMG_1234",
    original_extension: "CR3",
    ...fields,
  };
}

test("parseTemplate: tokens, text, unclosed and odd braces", () => {
  const cases: Array<[string, TemplatePart[]]> = [
    ["", []],
    ["plain", [text("plain")]],
    ["{year}", [v("year")]],
    ["{year}/{date}/x.{original_extension}", [v("year"), text("/"), v("date"), text("/x."), v("original_extension")]],
    ["{}", [v("")]],
    ["a{b", [text("a"), text("{b")]],
    ["{year}-{mon", [v("year"), text("-"), text("{mon")]],
    ["{a{b}", [v("a{b")]],
    ["{a/b}c", [v("a/b"), text("c")]],
    ["}{x}}", [text("}"), v("x"), text("}")]],
  ];
  for (const [input, parts] of cases) assert.deepEqual(parseTemplate(input), parts, input);
});

test("tokenValue: date slices, English names, ISO week and time forms", () => {
  const m = meta();
  const expected: Record<string, string> = {
    year: "2024",
    year_short: "24",
    month: "12",
    month_name: "December",
    month_name_short: "Dec",
    day: "30",
    day_of_week: "Monday",
    day_of_week_short: "Mon",
    week: "01",
    hour: "08",
    minute: "05",
    second: "09",
    date: "2024-12-30",
    time: "08-05-09",
    datetime: "2024-12-30_08-05-09",
  };
  for (const [name, value] of Object.entries(expected)) assert.equal(tokenValue(name, m), value, name);
  assert.equal(tokenValue("week", meta({ date_time: "2021-01-03T00:00:00" })), "53");
});

test("tokenValue: absent, short or invalid dates give no value", () => {
  const noDate = meta({ date_time: null });
  for (const name of ["year", "date", "week", "time", "day_of_week"]) assert.equal(tokenValue(name, noDate), null, name);

  const dateOnly = meta({ date_time: "2024-05-01" });
  assert.equal(tokenValue("date", dateOnly), "2024-05-01");
  assert.equal(tokenValue("day_of_week", dateOnly), "Wednesday");
  for (const name of ["hour", "minute", "second", "time", "datetime"]) assert.equal(tokenValue(name, dateOnly), null, name);
  assert.equal(tokenValue("minute", meta({ date_time: "2024-05-01T10:3" })), null);
  assert.equal(tokenValue("hour", meta({ date_time: "2024-05-01T10:3" })), "10");

  const badMonth = meta({ date_time: "2024-13-01T00:00:00" });
  assert.equal(tokenValue("month", badMonth), "13");
  assert.equal(tokenValue("month_name", badMonth), null);
  assert.equal(tokenValue("day_of_week", badMonth), null);
  assert.equal(tokenValue("week", badMonth), null);
  assert.equal(tokenValue("day_of_week", meta({ date_time: "2023-02-29T00:00:00" })), null);
  assert.equal(tokenValue("day_of_week", meta({ date_time: "2024-02-29T00:00:00" })), "Thursday");
});

test("tokenValue: metadata fields, empty texts and unknown names", () => {
  assert.equal(tokenValue("year", null), null);
  assert.equal(tokenValue("lens_model", meta()), "RF24-70mm F2.8 L IS USM");
  assert.equal(tokenValue("camera_model_short", meta()), "EOS R5");
  assert.equal(tokenValue("artist", meta({ artist: "" })), "", "an empty field is a value");
  assert.equal(tokenValue("artist", meta({ artist: null })), null);
  assert.equal(tokenValue("original_filename", meta({ original_filename: "" })), null);
  assert.equal(tokenValue("original_extension", meta({ original_extension: "" })), null);
  assert.equal(tokenValue("original_extension", meta()), "CR3");
  for (const name of ["nope", "", "toString", "__proto__"]) assert.equal(tokenValue(name, meta()), null, name);
});

test("isoWeekText: weeks across year ends, invalid dates", () => {
  const cases: Array<[string, string | null]> = [
    ["2024-12-30", "01"],
    ["2021-01-03", "53"],
    ["2021-01-04", "01"],
    ["2020-12-31", "53"],
    ["2019-12-29", "52"],
    ["2026-01-01", "01"],
    ["2024-05-01", "18"],
    ["2024-02-30", null],
    ["2024-00-10", null],
    ["2024-5-1", null],
    ["", null],
  ];
  for (const [date, week] of cases) assert.equal(isoWeekText(date), week, date);
});

test("shortCameraModel: whole make, first word, no match, empty rest", () => {
  const cases: Array<[string | null, string | null, string | null]> = [
    ["Canon", "Canon EOS R5", "EOS R5"],
    ["  NIKON CORPORATION ", "NIKON CORPORATION Z 6_2", "Z 6_2"],
    ["NIKON CORPORATION", "NIKON Z 6_2", "Z 6_2"],
    ["Sony", "ILCE-7M4", "ILCE-7M4"],
    ["Canon", "canon eos r6", "eos r6"],
    ["Canon", "Canon", "Canon"],
    ["FUJIFILM", "FUJIFILMX-T5", "X-T5"],
    [null, "EOS R5", "EOS R5"],
    ["", "EOS R5", "EOS R5"],
    ["   ", "EOS R5", "EOS R5"],
    ["Canon", "", null],
    ["Canon", null, null],
  ];
  for (const [make, model, short] of cases) assert.equal(shortCameraModel(make, model), short, `${make} / ${model}`);
});

test("preview: metadata values, placeholders from the clock, unknown names and odd braces", () => {
  const now = new Date(2025, 2, 7, 9, 4, 5); // local time
  const yearDate = PRESETS[0]!.template;
  assert.equal(renderTemplatePreview(yearDate, null, now), "2025/2025-03-07/IMG_0001.CR2");
  assert.equal(renderTemplatePreview(yearDate, meta(), now), "2024/2024-12-30/IMG_1234.CR3");
  assert.equal(
    renderTemplatePreview("{camera_make}/{lens_model}/{datetime}", meta({ camera_make: null, lens_model: "" }), now),
    "Make//2024-12-30_08-05-09",
  );
  assert.equal(
    renderTemplatePreview("{week}-{month_name_short}-{day_of_week}-{time}", meta({ date_time: null }), now),
    "10-Mar-Friday-09-04-05",
  );
  assert.equal(renderTemplatePreview("{a{b}", null, now), "{a{b}");
  assert.equal(renderTemplatePreview("x/{nope}/{year", meta(), now), "x/{nope}/{year");
  assert.equal(renderTemplatePreview("{<img src=x>}/a?b:c", meta(), now), "{<img src=x>}/a?b:c", "not sanitised");
  assert.equal(renderTemplatePreview("", meta(), now), "");
  assert.equal(placeholderValues(new Date(2021, 0, 3)).get("week"), "53");
});

test("token list: 24 names, photo-only ones, labels", () => {
  const tokens = TOKEN_TABS.flatMap((t) => t.sections.flatMap((s) => s.tokens));
  assert.equal(tokens.length, 24);
  assert.deepEqual(TOKEN_TABS.map((t) => t.id), ["datetime", "camera", "metadata", "file"]);
  assert.deepEqual(tokens.filter((t) => t.photoOnly).map((t) => t.name), ["camera_serial", "lens_model", "copyright"]);
  assert.deepEqual(Object.keys(Object.fromEntries(placeholderValues())).sort(), tokens.map((t) => t.name).sort());
  assert.equal(tokenLabel("year"), "Year");
  assert.equal(tokenLabel("mystery"), "mystery");
});

test("photo-only tokens used: distinct, in order of first use", () => {
  assert.deepEqual(photoOnlyTokensUsed("{lens_model}/{copyright}/{lens_model}.{original_extension}"), [
    "lens_model",
    "copyright",
  ]);
  assert.deepEqual(photoOnlyTokensUsed("{year}/{camera_serial}-{artist}"), ["camera_serial"]);
  assert.deepEqual(photoOnlyTokensUsed(PRESETS[3]!.template), []);
});

test("segments: the empty template's default file name, splitting on '/'", () => {
  assert.deepEqual(segmentsOf(""), ["{original_filename}.{original_extension}"]);
  assert.deepEqual(segmentsOf(PRESETS[0]!.template), ["{year}", "{date}", "{original_filename}.{original_extension}"]);
  assert.deepEqual(segmentsOf("a//b/"), ["a", "", "b", ""]);

  const segs = ["{year}", "f"];
  assert.equal(joinSegments(setSegment(segs, 0, "{year}/{month}")), "{year}/{month}/f");
  assert.equal(joinSegments(setSegment(segs, 1, "x/y")), "{year}/x/y");
  assert.equal(joinSegments(setSegment(segs, 0, "")), "/f");
  assert.deepEqual(segs, ["{year}", "f"], "the input is not changed");
});

test("segments: remove, add and move levels", () => {
  const segs = ["a", "b", "c", "file"];
  assert.deepEqual(removeLevel(segs, 1, 1), { segments: ["a", "c", "file"], focused: null });
  assert.deepEqual(removeLevel(segs, 1, 2), { segments: ["a", "c", "file"], focused: 1 });
  assert.deepEqual(removeLevel(segs, 1, 0), { segments: ["a", "c", "file"], focused: 0 });
  assert.deepEqual(removeLevel(segs, 1, null), { segments: ["a", "c", "file"], focused: null });
  assert.equal(removeLevel(segs, 3, null), null, "the file name is not a level");
  assert.equal(removeLevel(["file"], 0, null), null);

  assert.deepEqual(addLevel(["{year}", "file"]), { segments: ["{year}", "", "file"], focused: 1 });
  assert.deepEqual(addLevel(["file"]), { segments: ["", "file"], focused: 0 });

  assert.deepEqual(moveLevel(segs, 0, 2), ["b", "c", "a", "file"]);
  assert.deepEqual(moveLevel(segs, 2, 0), ["c", "a", "b", "file"]);
  assert.equal(moveLevel(segs, 0, 3), null, "onto the file name");
  assert.equal(moveLevel(segs, 3, 0), null, "the file name itself");
  assert.equal(moveLevel(segs, 1, 1), null);
});

test("segment serialisation: text as is, pills as braced names, other elements as their text", () => {
  const textNode = (t: string) => ({ nodeType: 3, textContent: t });
  const element = (t: string, pill: string | null) => ({
    nodeType: 1,
    textContent: t,
    getAttribute: (name: string) => (name === "data-tpl-var" ? pill : null),
  });
  const comment = { nodeType: 8, textContent: "ignored" };
  assert.equal(
    serializeNodes([textNode("IMG-"), element("Year", "year"), element("<b>", null), comment, element("x", "")]),
    "IMG-{year}<b>{}",
  );
  assert.equal(serializeNodes([element("Lens", "lens_model"), textNode("")]), "{lens_model}");
  assert.equal(serializeNodes([]), "");
});

test("drop effects: a folder level moves but never onto the file name, a token copies, a pill moves", () => {
  const pill = {} as HTMLElement;
  const fileIndex = 2;
  const cases: Array<[Drag, number, "move" | "copy" | null]> = [
    [{ kind: "segment", from: 0 }, 1, "move"],
    [{ kind: "segment", from: 1 }, 0, "move"],
    [{ kind: "segment", from: 0 }, fileIndex, null],
    [{ kind: "token", name: "year" }, 0, "copy"],
    [{ kind: "token", name: "year" }, fileIndex, "copy"],
    [{ kind: "pill", from: 0, pill }, 1, "move"],
    [{ kind: "pill", from: fileIndex, pill }, fileIndex, "move"],
  ];
  for (const [drag, j, effect] of cases) {
    assert.equal(dropEffectOver(drag, j, fileIndex), effect, `${drag.kind} over ${j}`);
  }
});
