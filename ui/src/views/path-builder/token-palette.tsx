// The token palette of the path template builder: the tokens by tab, each a button that puts its
// token at the caret of the focused segment or is dragged into a segment. Each button shows the
// token's value for the card's sample, and marks the tokens videos cannot fill.

import { Fragment } from "preact";
import { useState } from "preact/hooks";
import type { MediaMetadata } from "../../client/types";
import { classes } from "../../widgets/classes";
import { TOKEN_TABS, tokenValue, type TokenInfo, type TokenTabId } from "./template-rules";

export interface TokenPaletteProps {
  /** The card's sample metadata for the examples; no example is shown without it. */
  exampleMetadata: MediaMetadata | null | undefined;
  /** True when the destination takes video files. */
  videoFilter: boolean;
  onInsert: (name: string) => void;
  onDragStart: (event: DragEvent, name: string) => void;
  onDragEnd: () => void;
}

export function TokenPalette({ exampleMetadata, videoFilter, onInsert, onDragStart, onDragEnd }: TokenPaletteProps) {
  const [tab, setTab] = useState<TokenTabId>("datetime");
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
        onClick={() => onInsert(token.name)}
        onDragStart={(event) => onDragStart(event, token.name)}
        onDragEnd={onDragEnd}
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
  );
}
