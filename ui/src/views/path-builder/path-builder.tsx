// Path template builder: edits one destination's path template as a row of segments holding
// token pills, with presets, a live preview and a token palette.

import type { MediaMetadata } from "../../client/types";

export interface PathBuilderProps {
  /** The template: folder levels joined by "/", the last level being the file name. */
  value: string;
  onChange: (template: string) => void;
  /** The card's sample metadata for the examples; placeholder values are shown without it. */
  exampleMetadata: MediaMetadata | null | undefined;
  /** True when the destination takes video files. */
  videoFilter: boolean;
}

export function PathBuilder(_props: PathBuilderProps) {
  return <div class="path-builder" />;
}
