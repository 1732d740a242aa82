// Settings: the configuration panel. Not built yet; it never holds edits, so the shell's
// unsaved-changes guard does not engage.

import type { FocusTab } from "../../shell/shell-state";

export interface ConfigPanelProps {
  onDirtyChange: (dirty: boolean) => void;
  /** Each increase asks the panel to save and then call onSaveComplete. */
  saveRequested: number;
  onSaveComplete: (saved: boolean) => void;
  /** Read once, when the panel is created. */
  focusTab: FocusTab;
}

export function ConfigPanel(_props: ConfigPanelProps) {
  return <div class="config-panel" />;
}
