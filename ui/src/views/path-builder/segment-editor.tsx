// One segment of a path template, edited in place: text and token pills in an editable region.
// The region is not rendered by Preact: its content is rebuilt from `value` only when `value`
// differs from the last text the editor knows (its own last output or the last value it
// rendered), so typing never loses the caret.

import { useEffect, useLayoutEffect, useRef } from "preact/hooks";
import { parseTemplate } from "./template-rules";
import {
  createPill,
  endOf,
  isPill,
  outsidePills,
  partsToNodes,
  PILL_ATTR,
  putAt,
  rangeInside,
  renderSegment,
  selectionInside,
  serializeNodes,
  serializeSegment,
} from "./segment-dom";

export interface SegmentEditorProps {
  value: string;
  onChange: (text: string) => void;
  onFocus: () => void;
  /** Hands the builder the function that puts a token pill at the caret. */
  registerInsert: (insert: (name: string) => void) => void;
  /** Hands the builder the editor element, and null when the editor goes. */
  registerEl: (el: HTMLElement | null) => void;
  onPillDragStart: (pill: HTMLElement) => void;
  onPillDragEnd: () => void;
  /** "/" typed: the text before the caret stays, the text after it becomes the next level,
   *  where the typing goes on. */
  onSplit: (before: string, after: string) => void;
}

export function SegmentEditor(props: SegmentEditorProps) {
  const ref = useRef<HTMLDivElement>(null);
  const rendering = useRef(false);
  const lastText = useRef<string | null>(null);
  const remembered = useRef<Range | null>(null);
  const current = useRef(props);
  current.current = props;

  useLayoutEffect(() => {
    const editor = ref.current!;
    if (props.value === lastText.current) return;
    rendering.current = true;
    try {
      renderSegment(editor, parseTemplate(props.value));
    } finally {
      rendering.current = false;
    }
    lastText.current = props.value;
  });

  const commit = () => {
    const text = serializeSegment(ref.current!);
    lastText.current = text;
    current.current.onChange(text);
  };

  useEffect(() => {
    const editor = ref.current!;
    const insert = (name: string) => {
      // The place is taken before focusing: focus alone may put the caret at the start.
      const saved = remembered.current;
      const place = rangeInside(editor, saved) ? saved : (selectionInside(editor)?.cloneRange() ?? endOf(editor));
      editor.focus();
      putAt(outsidePills(editor, place), [createPill(editor.ownerDocument, name)]);
      remembered.current = null;
      commit();
    };
    current.current.registerInsert(insert);
    current.current.registerEl(editor);
    return () => current.current.registerEl(null);
  }, []);

  const onInput = () => {
    if (!rendering.current) commit();
  };

  const onBlur = () => {
    const range = selectionInside(ref.current!);
    if (range) remembered.current = range.cloneRange();
  };

  const onPaste = (event: ClipboardEvent) => {
    event.preventDefault();
    const editor = ref.current!;
    const text = event.clipboardData?.getData("text/plain") ?? "";
    const place = selectionInside(editor)?.cloneRange() ?? endOf(editor);
    putAt(outsidePills(editor, place), partsToNodes(editor.ownerDocument, parseTemplate(text)));
    commit();
  };

  const onCopy = (event: ClipboardEvent) => {
    const range = selectionInside(ref.current!);
    if (!range || range.collapsed || !event.clipboardData) return;
    const text = serializeNodes(Array.from(range.cloneContents().childNodes));
    if (text === "") return;
    event.clipboardData.setData("text/plain", text);
    event.preventDefault();
  };

  const onDragStart = (event: DragEvent) => {
    const target = event.target as Node | null;
    if (!isPill(target) || target.parentNode !== ref.current || !event.dataTransfer) {
      event.preventDefault();
      return;
    }
    event.dataTransfer.effectAllowed = "move";
    event.dataTransfer.setData("text/plain", `{${target.getAttribute(PILL_ATTR) ?? ""}}`);
    current.current.onPillDragStart(target);
  };

  // A segment is one line: Enter would add a break or a wrapper that the template cannot hold.
  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key === "Enter") event.preventDefault();
    if (event.key !== "/") return;
    event.preventDefault();
    const editor = ref.current!;
    const place = selectionInside(editor) ?? endOf(editor);
    const [before, after] = splitAt(editor, place);
    // The editor keeps what it shows until the new value (the text before the caret) comes
    // back, and then shows that.
    current.current.onSplit(before, after);
  };

  return (
    <div
      ref={ref}
      class="path-seg-editor"
      contentEditable
      spellcheck={false}
      onInput={onInput}
      onFocus={() => current.current.onFocus()}
      onBlur={onBlur}
      onPaste={onPaste}
      onCopy={onCopy}
      onDragStart={onDragStart}
      onDragEnd={() => current.current.onPillDragEnd()}
      onKeyDown={onKeyDown}
    />
  );
}

/** The segment's text before and after the selection (the selection itself is replaced). */
function splitAt(editor: HTMLElement, place: Range): [string, string] {
  const head = editor.ownerDocument.createRange();
  head.setStart(editor, 0);
  head.setEnd(place.startContainer, place.startOffset);
  const tail = editor.ownerDocument.createRange();
  tail.setStart(place.endContainer, place.endOffset);
  tail.setEnd(editor, editor.childNodes.length);
  const text = (range: Range) => serializeNodes(Array.from(range.cloneContents().childNodes));
  return [text(head), text(tail)];
}
