// Text forms of byte counts, durations and time stamps shown across the page. Pure functions;
// the locale parameters default to the user's locale and exist so the forms can be pinned.

const BYTE_UNITS = ["B", "KB", "MB", "GB", "TB"] as const;

/** "0 B" for anything not a positive number; otherwise the largest unit up to TB that the value
 *  reaches, chosen before rounding, with one decimal above bytes ("1023 B", "1.0 KB"). */
export function formatBytes(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes <= 0) return "0 B";
  let unit = 0;
  while (unit < BYTE_UNITS.length - 1 && bytes >= 1024 ** (unit + 1)) unit++;
  const value = bytes / 1024 ** unit;
  return `${value.toFixed(unit === 0 ? 0 : 1)} ${BYTE_UNITS[unit]}`;
}

/** "42s", "2m 5s", "2m", "1h 20m", "3h"; "—" for a negative or non-finite value. The value is
 *  rounded to the smallest unit shown before it is split, so 59.6 s reads "1m", never "60s". */
export function formatDuration(seconds: number): string {
  if (!Number.isFinite(seconds) || seconds < 0) return "—";
  const whole = Math.round(seconds);
  if (whole < 3600) return minutesAndSeconds(whole);
  const minutes = Math.round(seconds / 60);
  const rest = minutes % 60;
  const hours = (minutes - rest) / 60;
  return rest === 0 ? `${hours}h` : `${hours}h ${rest}m`;
}

/** Like formatDuration without hours: "45s", "121m 5s". */
export function formatSessionDuration(seconds: number): string {
  return minutesAndSeconds(Math.round(seconds));
}

function minutesAndSeconds(whole: number): string {
  if (whole < 60) return `${whole}s`;
  const rest = whole % 60;
  const minutes = (whole - rest) / 60;
  return rest === 0 ? `${minutes}m` : `${minutes}m ${rest}s`;
}

/** Local time of day with two-digit fields; the text itself when it is no readable time. */
export function formatLogTime(timestamp: string, locales?: string | string[]): string {
  return formatTimestamp(timestamp, locales, { hour: "2-digit", minute: "2-digit", second: "2-digit" });
}

/** Local date and time: numeric year, short month, day, two-digit hour and minute; the text
 *  itself when it is no readable time. */
export function formatHistoryDate(timestamp: string, locales?: string | string[]): string {
  return formatTimestamp(timestamp, locales, {
    year: "numeric",
    month: "short",
    day: "numeric",
    hour: "2-digit",
    minute: "2-digit",
  });
}

function formatTimestamp(
  timestamp: string,
  locales: string | string[] | undefined,
  options: Intl.DateTimeFormatOptions,
): string {
  try {
    // format() throws on an invalid date, where toLocale*String would print "Invalid Date".
    return new Intl.DateTimeFormat(locales, options).format(new Date(timestamp));
  } catch {
    return timestamp;
  }
}

/** A count and its noun, the noun in the singular for exactly one: "1 import", "3 imports". */
export function countText(count: number, singular: string, plural = `${singular}s`): string {
  return `${count} ${count === 1 ? singular : plural}`;
}
