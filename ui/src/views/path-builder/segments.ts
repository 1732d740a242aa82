// Segment operations of the path template builder. A template's segments are its pieces between
// "/": every piece but the last is a folder level, the last is the file name.

/** What the editor shows for an empty template, which itself stays empty until an edit. */
export const DEFAULT_FILE_SEGMENT = "{original_filename}.{original_extension}";

export function segmentsOf(template: string): string[] {
  return (template === "" ? DEFAULT_FILE_SEGMENT : template).split("/");
}

export function joinSegments(segments: readonly string[]): string {
  return segments.join("/");
}

/** Segment i set to a text; a text holding "/" becomes several levels in its place. */
export function setSegment(segments: readonly string[], i: number, text: string): string[] {
  const next = segments.slice();
  next.splice(i, 1, ...text.split("/"));
  return next;
}

export interface SegmentsAndFocus {
  segments: string[];
  focused: number | null;
}

/** Removes folder level i, or gives null when the template has a single segment. */
export function removeLevel(segments: readonly string[], i: number, focused: number | null): SegmentsAndFocus | null {
  if (segments.length < 2 || i < 0 || i >= segments.length - 1) return null;
  const next = segments.slice();
  next.splice(i, 1);
  let focus = focused;
  if (focused === i) focus = null;
  else if (focused !== null && focused > i) focus = focused - 1;
  return { segments: next, focused: focus };
}

/** Adds an empty level just before the file name and focuses it. */
export function addLevel(segments: readonly string[]): SegmentsAndFocus {
  const at = segments.length - 1;
  const next = segments.slice();
  next.splice(at, 0, "");
  return { segments: next, focused: at };
}

/** Moves folder level i to place j; null when either is the file name's place or i equals j. */
export function moveLevel(segments: readonly string[], i: number, j: number): string[] | null {
  const file = segments.length - 1;
  if (i === j || i < 0 || j < 0 || i >= file || j >= file) return null;
  const next = segments.slice();
  const [level] = next.splice(i, 1);
  next.splice(j, 0, level!);
  return next;
}

/** The template without its empty folder levels ("a//b" is "a/b"), the file name kept as it is. */
export function withoutEmptyLevels(template: string): string {
  if (template === "") return template;
  const segments = template.split("/");
  const file = segments.pop()!;
  return joinSegments([...segments.filter((segment) => segment !== ""), file]);
}
