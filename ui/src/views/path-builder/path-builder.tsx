// Path template builder: edits one destination's path template as a row of segments holding
// token pills, with presets, a live preview and a token palette.

import { Fragment } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import type { MediaMetadata } from "../../client/types";
import { Icon } from "../shared/icons";
import { caretRangeAt, createPill, outsidePills, PILL_ATTR, putAt, serializeSegment } from "./segment-dom";
import { SegmentEditor } from "./segment-editor";
import { addLevel, joinSegments, moveLevel, removeLevel, segmentsOf, setSegment } from "./segments";
import {
  photoOnlyTokensUsed,
  PRESETS,
  renderTemplatePreview,
  TOKEN_TABS,
  tokenValue,
  type TokenInfo,
  type TokenTabId,
} from "./template-rules";

export interface PathBuilderProps {
  /** The template: folder levels joined by "/", the last level being the file name. */
  value: string;
  onChange: (template: string) => void;
  /** The card's sample metadata for the examples; placeholder values are shown without it. */
  exampleMetadata: MediaMetadata | null | undefined;
  /** True when the destination takes video files. */
  videoFilter: boolean;
}

type Drag =
  | { kind: "segment"; from: number }
  | { kind: "token"; name: string }
  | { kind: "pill"; from: number; pill: HTMLElement };

const classes = (...names: Array<string | false>) => names.filter(Boolean).join(" ");

export function PathBuilder({ value, onChange, exampleMetadata, videoFilter }: PathBuilderProps) {
  const [focused, setFocused] = useState<number | null>(null);
  const [tab, setTab] = useState<TokenTabId>("datetime");
  const [drag, setDragState] = useState<Drag | null>(null);
  const [dragOver, setDragOver] = useState<number | null>(null);
  // Drag handlers read the drag here: events arrive before the state change has rendered.
  const dragRef = useRef<Drag | null>(null);
  const inserts = useRef(new Map<number, (name: string) => void>());
  const editors = useRef(new Map<number, HTMLElement>());
  const focusAfterRender = useRef<number | null>(null);

  const segments = segmentsOf(value);
  const fileIndex = segments.length - 1;
  const commit = (next: readonly string[]) => onChange(joinSegments(next));

  useEffect(() => {
    const index = focusAfterRender.current;
    if (index === null) return;
    focusAfterRender.current = null;
    editors.current.get(index)?.focus();
  });

  const startDrag = (next: Drag) => {
    dragRef.current = next;
    // Changing the page inside dragstart can cancel the drag in some engines; restyle just after.
    setTimeout(() => {
      if (dragRef.current === next) setDragState(next);
    }, 0);
  };
  const clearDrag = () => {
    dragRef.current = null;
    setDragState(null);
    setDragOver(null);
  };

  const insertToken = (name: string) => {
    let index = focused;
    if (index === null || !inserts.current.has(index)) {
      index = fileIndex;
      setFocused(index);
    }
    inserts.current.get(index)?.(name);
  };

  const addFolderLevel = () => {
    const added = addLevel(segments);
    setFocused(added.focused);
    focusAfterRender.current = added.focused;
    commit(added.segments);
  };

  const removeFolderLevel = (i: number) => {
    const removed = removeLevel(segments, i, focused);
    if (!removed) return;
    setFocused(removed.focused);
    commit(removed.segments);
  };

  const onSegmentDragOver = (event: DragEvent, j: number) => {
    const current = dragRef.current;
    if (!current || !event.dataTransfer) return;
    if (current.kind === "segment") {
      if (j === fileIndex) return;
      event.dataTransfer.dropEffect = "move";
    } else {
      event.dataTransfer.dropEffect = current.kind === "token" ? "copy" : "move";
    }
    event.preventDefault();
    setDragOver(j);
  };

  const onSegmentDragLeave = (event: DragEvent) => {
    const to = event.relatedTarget as Node | null;
    if (to && (event.currentTarget as Node).contains(to)) return;
    setDragOver(null);
  };

  const onSegmentDrop = (event: DragEvent, j: number) => {
    // Also keeps the browser from dropping anything into the editor on its own.
    event.preventDefault();
    const current = dragRef.current;
    clearDrag();
    if (!current) return;
    if (current.kind === "segment") {
      const moved = moveLevel(segments, current.from, j);
      if (moved) commit(moved);
      return;
    }
    const editor = editors.current.get(j);
    if (!editor) return;
    let place = caretRangeAt(editor, event.clientX, event.clientY);
    if (current.kind === "pill" && current.from === j && current.pill.contains(place.startContainer)) return;
    place = outsidePills(editor, place);
    const name = current.kind === "token" ? current.name : (current.pill.getAttribute(PILL_ATTR) ?? "");
    putAt(place, [createPill(editor.ownerDocument, name)]);

    const changed = new Map<number, string>();
    const reread = (index: number, el: HTMLElement | undefined) => {
      if (!el) return;
      const text = serializeSegment(el);
      if (text !== segments[index]) changed.set(index, text);
    };
    if (current.kind === "pill") {
      current.pill.remove();
      if (current.from !== j) reread(current.from, editors.current.get(current.from));
    }
    reread(j, editor);
    if (changed.size === 0) return;
    // Later segments first, so that a text split at "/" does not shift the earlier index.
    let next: string[] = segments;
    for (const index of [...changed.keys()].sort((a, b) => b - a)) next = setSegment(next, index, changed.get(index)!);
    commit(next);
  };

  const used = photoOnlyTokensUsed(value);
  const currentTab = TOKEN_TABS.find((t) => t.id === tab) ?? TOKEN_TABS[0]!;

  const tokenButton = (token: TokenInfo) => {
    const photoOnly = videoFilter && token.photoOnly;
    const example = tokenValue(token.name, exampleMetadata);
    return (
      <button
        key={token.name}
        type="button"
        class={classes("path-token", photoOnly && "path-token-photo-only")}
        data-var={token.name}
        draggable
        title={
          photoOnly
            ? `Insert ${token.name} — not available for videos, will render as 'unknown'`
            : `Insert ${token.name}`
        }
        onClick={() => insertToken(token.name)}
        onDragStart={(event) => {
          if (!event.dataTransfer) return;
          event.dataTransfer.effectAllowed = "copy";
          event.dataTransfer.setData("text/plain", `{${token.name}}`);
          startDrag({ kind: "token", name: token.name });
        }}
        onDragEnd={clearDrag}
      >
        <span class="path-token-name">{token.label}</span>
        {photoOnly && (
          <span class="photo-only-badge" title="Not available for videos">
            photo only
          </span>
        )}
        {example && <span class="path-token-ex">{example}</span>}
      </button>
    );
  };

  return (
    <div class="path-builder">
      <div class="path-presets">
        <span class="path-presets-label">Start from:</span>
        {PRESETS.map((preset) => (
          <button
            key={preset.label}
            type="button"
            class={classes("path-preset", value === preset.template && "path-preset-active")}
            title={renderTemplatePreview(preset.template, exampleMetadata)}
            onClick={() => onChange(preset.template)}
          >
            {preset.label}
          </button>
        ))}
      </div>

      <div
        class={classes(
          "path-segments",
          drag?.kind === "segment" && "path-segments-dragging",
          (drag?.kind === "token" || drag?.kind === "pill") && "path-segments-pill-drag",
        )}
      >
        {segments.map((segment, i) => {
          const isFile = i === fileIndex;
          return (
            <div
              key={i}
              class={classes(
                "path-segment",
                isFile && "path-segment-filename",
                focused === i && "path-segment-focused",
                dragOver === i && "path-segment-drag-over",
                drag?.kind === "segment" && drag.from === i && "path-segment-drag-source",
              )}
              onDragEnter={(event) => onSegmentDragOver(event, i)}
              onDragOver={(event) => onSegmentDragOver(event, i)}
              onDragLeave={onSegmentDragLeave}
              onDrop={(event) => onSegmentDrop(event, i)}
            >
              {isFile ? (
                <span class="path-segment-icon path-segment-icon-file">
                  <Icon name="file" />
                </span>
              ) : (
                <span
                  class="path-segment-icon path-segment-icon-folder"
                  title="Drag to reorder"
                  draggable
                  onDragStart={(event) => {
                    if (!event.dataTransfer) return;
                    event.dataTransfer.effectAllowed = "move";
                    event.dataTransfer.setData("text/x-seg-idx", String(i));
                    event.dataTransfer.setData("text/plain", `seg:${i}`);
                    startDrag({ kind: "segment", from: i });
                  }}
                  onDragEnd={clearDrag}
                >
                  <Icon name="folder" />
                </span>
              )}
              <SegmentEditor
                value={segment}
                onChange={(text) => commit(setSegment(segments, i, text))}
                onFocus={() => setFocused(i)}
                registerInsert={(insert) => inserts.current.set(i, insert)}
                registerEl={(el) => {
                  if (el) {
                    editors.current.set(i, el);
                    return;
                  }
                  // The editor leaves the document only after this call; a new editor at the
                  // same place may have registered by then and is kept.
                  queueMicrotask(() => {
                    const known = editors.current.get(i);
                    if (known && !known.isConnected) {
                      editors.current.delete(i);
                      inserts.current.delete(i);
                    }
                  });
                }}
                onPillDragStart={(pill) => startDrag({ kind: "pill", from: i, pill })}
                onPillDragEnd={clearDrag}
              />
              {!isFile && (
                <button
                  type="button"
                  class="path-segment-remove"
                  title="Remove folder level"
                  onClick={() => removeFolderLevel(i)}
                >
                  ×
                </button>
              )}
            </div>
          );
        })}
        <button type="button" class="path-add-level" onClick={addFolderLevel}>
          + Add folder level
        </button>
      </div>

      <div class="path-preview">
        <span class="path-preview-label">Preview:</span>
        <span class={classes("path-preview-value", !exampleMetadata && "path-preview-placeholder")}>
          {renderTemplatePreview(value, exampleMetadata)}
        </span>
      </div>

      {videoFilter && used.length > 0 && (
        <div class="path-preview-warning" role="status">
          Videos will use <code>"unknown"</code> for{" "}
          {used.map((name, k) => (
            <Fragment key={name}>
              {k > 0 && ", "}
              <code>{`{${name}}`}</code>
            </Fragment>
          ))}
          .
        </div>
      )}

      <div class="path-palette">
        <div class="path-tabs">
          {TOKEN_TABS.map((t) => (
            <button
              key={t.id}
              type="button"
              class={classes("path-tab", t.id === tab && "path-tab-active")}
              onClick={() => setTab(t.id)}
            >
              {t.label}
            </button>
          ))}
        </div>
        <div class="path-tab-panel">
          {currentTab.sections.map((section, k) => (
            <Fragment key={k}>
              {section.title !== null && <div class="path-token-divider">{section.title}</div>}
              <div class="path-token-grid">{section.tokens.map(tokenButton)}</div>
            </Fragment>
          ))}
        </div>
      </div>
    </div>
  );
}
