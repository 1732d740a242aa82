// Path template builder: edits one destination's path template as a row of segments holding
// token pills, with presets, a live preview and a token palette.

import { Fragment } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import type { MediaMetadata } from "../../client/types";
import { classes } from "../../widgets/classes";
import { Icon } from "../../widgets/icons";
import { useSegmentDrag } from "./segment-drag";
import { SegmentEditor } from "./segment-editor";
import { addLevel, joinSegments, removeLevel, segmentsOf, setSegment } from "./segments";
import { photoOnlyTokensUsed, PRESETS, renderTemplatePreview } from "./template-rules";
import { TokenPalette } from "./token-palette";

export interface PathBuilderProps {
  /** The template: folder levels joined by "/", the last level being the file name. */
  value: string;
  onChange: (template: string) => void;
  /** The card's sample metadata for the examples; placeholder values are shown without it. */
  exampleMetadata: MediaMetadata | null | undefined;
  /** True when the destination takes video files. */
  videoFilter: boolean;
}

export function PathBuilder({ value, onChange, exampleMetadata, videoFilter }: PathBuilderProps) {
  const [focused, setFocused] = useState<number | null>(null);
  const inserts = useRef(new Map<number, (name: string) => void>());
  const editors = useRef(new Map<number, HTMLElement>());
  const focusAfterRender = useRef<number | null>(null);

  const segments = segmentsOf(value);
  const fileIndex = segments.length - 1;
  const commit = (next: readonly string[]) => onChange(joinSegments(next));
  const drag = useSegmentDrag(segments, editors.current, commit);

  useEffect(() => {
    const index = focusAfterRender.current;
    if (index === null) return;
    focusAfterRender.current = null;
    const editor = editors.current.get(index);
    if (!editor) return;
    editor.focus();
    editor.ownerDocument.getSelection()?.collapse(editor, 0);
  });

  const splitSegment = (i: number, before: string, after: string) => {
    setFocused(i + 1);
    focusAfterRender.current = i + 1;
    commit(setSegment(segments, i, `${before}/${after}`));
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

  const used = photoOnlyTokensUsed(value);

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
          drag.active?.kind === "segment" && "path-segments-dragging",
          (drag.active?.kind === "token" || drag.active?.kind === "pill") && "path-segments-pill-drag",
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
                drag.over === i && "path-segment-drag-over",
                drag.active?.kind === "segment" && drag.active.from === i && "path-segment-drag-source",
              )}
              onDragEnter={(event) => drag.dragOver(event, i)}
              onDragOver={(event) => drag.dragOver(event, i)}
              onDragLeave={drag.dragLeave}
              onDrop={(event) => drag.drop(event, i)}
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
                  onDragStart={(event) => drag.startFolder(event, i)}
                  onDragEnd={drag.end}
                >
                  <Icon name="folder" />
                </span>
              )}
              <SegmentEditor
                value={segment}
                onChange={(text) => commit(setSegment(segments, i, text))}
                onFocus={() => setFocused(i)}
                onSplit={(before, after) => splitSegment(i, before, after)}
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
                onPillDragStart={(pill) => drag.startPill(i, pill)}
                onPillDragEnd={drag.end}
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

      <TokenPalette
        exampleMetadata={exampleMetadata}
        videoFilter={videoFilter}
        onInsert={insertToken}
        onDragStart={drag.startToken}
        onDragEnd={drag.end}
      />
    </div>
  );
}
