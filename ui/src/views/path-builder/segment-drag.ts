// Drag and drop in the path template builder: a folder level is dragged to another level's place;
// a token button or a pill is dragged into a segment's text, where it lands as a pill at the
// point of the drop (a pill moves, a token is copied). The file name never moves.

import { useRef, useState } from "preact/hooks";
import { caretRangeAt, createPill, outsidePills, PILL_ATTR, putAt, serializeSegment } from "./segment-dom";
import { moveLevel, setSegment } from "./segments";

export type Drag =
  | { kind: "segment"; from: number }
  | { kind: "token"; name: string }
  | { kind: "pill"; from: number; pill: HTMLElement };

/** What a drop on segment j would do, or null where the drag may not land: a folder level never
 *  lands on the file name's place. */
export function dropEffectOver(drag: Drag, j: number, fileIndex: number): "move" | "copy" | null {
  if (drag.kind === "segment") return j === fileIndex ? null : "move";
  return drag.kind === "token" ? "copy" : "move";
}

/** The segments after a drop on segment j at a point of the page, or null when nothing changes.
 *  A token or pill drop edits the editors' content in place before their text is read back. */
export function segmentsAfterDrop(
  drag: Drag,
  j: number,
  point: { x: number; y: number },
  segments: readonly string[],
  editors: ReadonlyMap<number, HTMLElement>,
): readonly string[] | null {
  if (drag.kind === "segment") return moveLevel(segments, drag.from, j);
  const editor = editors.get(j);
  if (!editor) return null;
  let place = caretRangeAt(editor, point.x, point.y);
  if (drag.kind === "pill" && drag.from === j && drag.pill.contains(place.startContainer)) return null;
  place = outsidePills(editor, place);
  const name = drag.kind === "token" ? drag.name : (drag.pill.getAttribute(PILL_ATTR) ?? "");
  putAt(place, [createPill(editor.ownerDocument, name)]);

  const changed = new Map<number, string>();
  const reread = (index: number, el: HTMLElement | undefined) => {
    if (!el) return;
    const text = serializeSegment(el);
    if (text !== segments[index]) changed.set(index, text);
  };
  if (drag.kind === "pill") {
    drag.pill.remove();
    if (drag.from !== j) reread(drag.from, editors.get(drag.from));
  }
  reread(j, editor);
  if (changed.size === 0) return null;
  // Later segments first, so that a text split at "/" does not shift the earlier index.
  let next = segments;
  for (const index of [...changed.keys()].sort((a, b) => b - a)) next = setSegment(next, index, changed.get(index)!);
  return next;
}

export interface SegmentDrag {
  /** The drag under way, as last rendered. */
  active: Drag | null;
  /** The segment a drop would land on. */
  over: number | null;
  startFolder(event: DragEvent, from: number): void;
  startToken(event: DragEvent, name: string): void;
  startPill(from: number, pill: HTMLElement): void;
  end(): void;
  dragOver(event: DragEvent, j: number): void;
  dragLeave(event: DragEvent): void;
  drop(event: DragEvent, j: number): void;
}

/** The builder's drag state over its current segments; `editors` holds each segment's editor. */
export function useSegmentDrag(
  segments: readonly string[],
  editors: ReadonlyMap<number, HTMLElement>,
  commit: (next: readonly string[]) => void,
): SegmentDrag {
  const [drag, setDrag] = useState<Drag | null>(null);
  const [over, setOver] = useState<number | null>(null);
  // The handlers read the drag here: events arrive before the state change has rendered.
  const dragRef = useRef<Drag | null>(null);

  const start = (next: Drag) => {
    dragRef.current = next;
    // Changing the page inside dragstart can cancel the drag in some engines; restyle just after.
    setTimeout(() => {
      if (dragRef.current === next) setDrag(next);
    }, 0);
  };
  const end = () => {
    dragRef.current = null;
    setDrag(null);
    setOver(null);
  };

  return {
    active: drag,
    over,
    startFolder(event, from) {
      if (!event.dataTransfer) return;
      event.dataTransfer.effectAllowed = "move";
      event.dataTransfer.setData("text/x-seg-idx", String(from));
      event.dataTransfer.setData("text/plain", `seg:${from}`);
      start({ kind: "segment", from });
    },
    startToken(event, name) {
      if (!event.dataTransfer) return;
      event.dataTransfer.effectAllowed = "copy";
      event.dataTransfer.setData("text/plain", `{${name}}`);
      start({ kind: "token", name });
    },
    startPill(from, pill) {
      start({ kind: "pill", from, pill });
    },
    end,
    dragOver(event, j) {
      const current = dragRef.current;
      if (!current || !event.dataTransfer) return;
      const effect = dropEffectOver(current, j, segments.length - 1);
      if (effect === null) return;
      event.dataTransfer.dropEffect = effect;
      event.preventDefault();
      setOver(j);
    },
    dragLeave(event) {
      const to = event.relatedTarget as Node | null;
      if (to && (event.currentTarget as Node).contains(to)) return;
      setOver(null);
    },
    drop(event, j) {
      // Also keeps the browser from dropping anything into the editor on its own.
      event.preventDefault();
      const current = dragRef.current;
      end();
      if (!current) return;
      const next = segmentsAfterDrop(current, j, { x: event.clientX, y: event.clientY }, segments, editors);
      if (next) commit(next);
    },
  };
}
