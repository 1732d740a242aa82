// Path template rules for the page: the token list, the presets, the parser and the preview.
// Token values follow the native renderer (same date slices, English names, ISO week and
// short-model rule); a missing value shows a placeholder instead of "unknown", and the preview
// is not sanitised.

import type { MediaMetadata } from "../../client/types";

export interface TokenInfo {
  name: string;
  label: string;
  photoOnly: boolean;
}

export interface TokenSection {
  title: string | null;
  tokens: readonly TokenInfo[];
}

export type TokenTabId = "datetime" | "camera" | "metadata" | "file";

export interface TokenTab {
  id: TokenTabId;
  label: string;
  sections: readonly TokenSection[];
}

const token = (name: string, label: string, photoOnly = false): TokenInfo => ({ name, label, photoOnly });

/** The palette, in order. */
export const TOKEN_TABS: readonly TokenTab[] = [
  {
    id: "datetime",
    label: "Date & Time",
    sections: [
      {
        title: null,
        tokens: [
          token("year", "Year"),
          token("year_short", "Year (short)"),
          token("month", "Month"),
          token("month_name", "Month name"),
          token("month_name_short", "Month (abbr)"),
          token("day", "Day"),
          token("day_of_week", "Day of week"),
          token("day_of_week_short", "Day (abbr)"),
          token("week", "Week number"),
          token("hour", "Hour"),
          token("minute", "Minute"),
          token("second", "Second"),
        ],
      },
      {
        title: "Combined",
        tokens: [token("date", "Full date"), token("time", "Full time"), token("datetime", "Date + Time")],
      },
    ],
  },
  {
    id: "camera",
    label: "Camera",
    sections: [
      {
        title: null,
        tokens: [
          token("camera_make", "Make"),
          token("camera_model", "Model"),
          token("camera_model_short", "Model (short)"),
          token("camera_serial", "Body serial", true),
          token("lens_model", "Lens", true),
        ],
      },
    ],
  },
  {
    id: "metadata",
    label: "Metadata",
    sections: [{ title: null, tokens: [token("artist", "Artist"), token("copyright", "Copyright", true)] }],
  },
  {
    id: "file",
    label: "File",
    sections: [
      { title: null, tokens: [token("original_filename", "Filename"), token("original_extension", "Extension")] },
    ],
  },
];

const TOKENS: ReadonlyMap<string, TokenInfo> = new Map(
  TOKEN_TABS.flatMap((tab) => tab.sections.flatMap((section) => section.tokens)).map((t) => [t.name, t]),
);

/** The pill text of a token: its label, or the name itself when it is not a known token. */
export function tokenLabel(name: string): string {
  return TOKENS.get(name)?.label ?? name;
}

export function isPhotoOnly(name: string): boolean {
  return TOKENS.get(name)?.photoOnly ?? false;
}

export interface Preset {
  label: string;
  template: string;
}

export const PRESETS: readonly Preset[] = [
  { label: "Year / Date", template: "{year}/{date}/{original_filename}.{original_extension}" },
  { label: "Year / Month / Day", template: "{year}/{month}/{day}/{original_filename}.{original_extension}" },
  { label: "Date only", template: "{year}-{month}-{day}/{original_filename}.{original_extension}" },
  {
    label: "Year / Date / Camera",
    template: "{year}/{date}/{camera_model_short}/{original_filename}.{original_extension}",
  },
  {
    label: "Camera / Year / Date",
    template: "{camera_model_short}/{year}/{date}/{original_filename}.{original_extension}",
  },
];

export type TemplatePart = { type: "text"; value: string } | { type: "var"; name: string };

/** Splits a template into text and token parts. Everything between a "{" and the next "}" is one
 *  token name, whatever it holds; a "{" with no "}" after it is text. */
export function parseTemplate(text: string): TemplatePart[] {
  const parts: TemplatePart[] = [];
  let pos = 0;
  while (pos < text.length) {
    const open = text.indexOf("{", pos);
    if (open < 0) break;
    if (open > pos) parts.push({ type: "text", value: text.slice(pos, open) });
    const close = text.indexOf("}", open + 1);
    if (close < 0) {
      pos = open;
      break;
    }
    parts.push({ type: "var", name: text.slice(open + 1, close) });
    pos = close + 1;
  }
  if (pos < text.length) parts.push({ type: "text", value: text.slice(pos) });
  return parts;
}

const MONTH_NAMES = [
  "January",
  "February",
  "March",
  "April",
  "May",
  "June",
  "July",
  "August",
  "September",
  "October",
  "November",
  "December",
];
const DAY_NAMES = ["Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"];
const DAY_MS = 86_400_000;

const two = (n: number) => String(n).padStart(2, "0");

/** The UTC midnight of a "YYYY-MM-DD" text, or null when it is not a real calendar date. */
function utcDate(text: string): Date | null {
  const match = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text);
  if (!match) return null;
  const [y, m, d] = [Number(match[1]), Number(match[2]), Number(match[3])];
  const date = new Date(0);
  date.setUTCFullYear(y, m - 1, d);
  if (date.getUTCFullYear() !== y || date.getUTCMonth() !== m - 1 || date.getUTCDate() !== d) return null;
  return date;
}

/** The ISO 8601 week number of a "YYYY-MM-DD" date, two digits, or null for an invalid date. */
export function isoWeekText(dateText: string): string | null {
  const date = utcDate(dateText);
  if (!date) return null;
  const weekday = date.getUTCDay() || 7; // Monday 1 … Sunday 7
  const thursday = new Date(date.getTime() + (4 - weekday) * DAY_MS);
  const newYear = Date.UTC(thursday.getUTCFullYear(), 0, 1);
  const day = Math.round((thursday.getTime() - newYear) / DAY_MS);
  return two(Math.ceil((day + 1) / 7));
}

/** The camera model without the make in front of it: a model that begins with the whole make
 *  (ignoring case) loses it, one that begins only with the make's first word loses that word. */
export function shortCameraModel(make: string | null | undefined, model: string | null | undefined): string | null {
  if (!model) return null;
  if (!make) return model;
  const m = make.trim();
  const lowerModel = model.toLowerCase();
  const rest = (prefix: string): string | null => {
    if (prefix === "" || !lowerModel.startsWith(prefix.toLowerCase())) return null;
    return model.slice(prefix.length).trim() || null;
  };
  return rest(m) ?? rest(m.split(/\s+/)[0] ?? "") ?? model;
}

const FIELD_TOKENS = ["camera_make", "camera_model", "camera_serial", "lens_model", "artist", "copyright"] as const;

function dateTokenValue(name: string, dt: string): string | null {
  const date = dt.slice(0, 10);
  const time = dt.length >= 19 ? `${dt.slice(11, 13)}-${dt.slice(14, 16)}-${dt.slice(17, 19)}` : null;
  switch (name) {
    case "year":
      return dt.slice(0, 4);
    case "year_short":
      return dt.slice(2, 4);
    case "month":
      return dt.slice(5, 7);
    case "day":
      return dt.slice(8, 10);
    case "date":
      return date;
    case "month_name":
    case "month_name_short": {
      const monthText = dt.slice(5, 7);
      const month = /^\d+$/.test(monthText) ? Number(monthText) : 0;
      if (month < 1 || month > 12) return null;
      const full = MONTH_NAMES[month - 1]!;
      return name === "month_name" ? full : full.slice(0, 3);
    }
    case "day_of_week":
    case "day_of_week_short": {
      const day = utcDate(date);
      if (!day) return null;
      const full = DAY_NAMES[day.getUTCDay()]!;
      return name === "day_of_week" ? full : full.slice(0, 3);
    }
    case "week":
      return isoWeekText(date);
    case "hour":
      return dt.length >= 13 ? dt.slice(11, 13) : null;
    case "minute":
      return dt.length >= 16 ? dt.slice(14, 16) : null;
    case "second":
      return dt.length >= 19 ? dt.slice(17, 19) : null;
    case "time":
      return time;
    case "datetime":
      return time === null ? null : `${date}_${time}`;
    default:
      return null;
  }
}

const DATE_TOKENS = new Set(TOKEN_TABS[0]!.sections.flatMap((s) => s.tokens.map((t) => t.name)));

/** The value the metadata gives a token, or null when it gives none. An empty metadata text is a
 *  value, except for the file name and extension. */
export function tokenValue(name: string, metadata: MediaMetadata | null | undefined): string | null {
  if (!metadata) return null;
  if (DATE_TOKENS.has(name)) return metadata.date_time == null ? null : dateTokenValue(name, metadata.date_time);
  if ((FIELD_TOKENS as readonly string[]).includes(name)) {
    return metadata[name as (typeof FIELD_TOKENS)[number]] ?? null;
  }
  if (name === "camera_model_short") return shortCameraModel(metadata.camera_make, metadata.camera_model);
  if (name === "original_filename" || name === "original_extension") return metadata[name] || null;
  return null;
}

/** The stand-in values shown where the metadata gives none: now's local date and time, and
 *  sample camera and file values. */
export function placeholderValues(now: Date = new Date()): ReadonlyMap<string, string> {
  const year = String(now.getFullYear()).padStart(4, "0");
  const month = two(now.getMonth() + 1);
  const day = two(now.getDate());
  const date = `${year}-${month}-${day}`;
  const time = `${two(now.getHours())}-${two(now.getMinutes())}-${two(now.getSeconds())}`;
  const monthName = MONTH_NAMES[now.getMonth()]!;
  const dayName = DAY_NAMES[now.getDay()]!;
  return new Map(Object.entries({
    year,
    year_short: year.slice(-2),
    month,
    month_name: monthName,
    month_name_short: monthName.slice(0, 3),
    day,
    day_of_week: dayName,
    day_of_week_short: dayName.slice(0, 3),
    week: isoWeekText(date) ?? "01",
    hour: two(now.getHours()),
    minute: two(now.getMinutes()),
    second: two(now.getSeconds()),
    date,
    time,
    datetime: `${date}_${time}`,
    camera_make: "Make",
    camera_model: "Model",
    camera_model_short: "Model",
    camera_serial: "Serial",
    lens_model: "Lens",
    artist: "Artist",
    copyright: "Copyright",
    original_filename: "IMG_0001",
    original_extension: "CR2",
  }));
}

/** The path a template gives for the metadata: each token's value, else its placeholder, else the
 *  token written back in braces. Not sanitised. */
export function renderTemplatePreview(
  template: string,
  metadata: MediaMetadata | null | undefined,
  now: Date = new Date(),
): string {
  const parts = parseTemplate(template);
  let placeholders: ReadonlyMap<string, string> | null = null;
  let out = "";
  for (const part of parts) {
    if (part.type === "text") {
      out += part.value;
      continue;
    }
    const value = tokenValue(part.name, metadata);
    if (value !== null) {
      out += value;
      continue;
    }
    placeholders ??= placeholderValues(now);
    out += placeholders.get(part.name) ?? `{${part.name}}`;
  }
  return out;
}

/** The distinct photo-only tokens a template uses, in order of first use. */
export function photoOnlyTokensUsed(template: string): string[] {
  const used: string[] = [];
  for (const part of parseTemplate(template)) {
    if (part.type === "var" && isPhotoOnly(part.name) && !used.includes(part.name)) used.push(part.name);
  }
  return used;
}
