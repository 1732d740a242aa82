// The sidebar: brand and a vertical tab list of the five views.

import type { ViewKey } from "../views/navigation";
import { SIDEBAR } from "./views";

export interface SidebarProps {
  current: ViewKey;
  onSelect: (view: ViewKey) => void;
}

export function Sidebar({ current, onSelect }: SidebarProps) {
  return (
    <nav class="sidebar" aria-label="Main navigation">
      <div class="sidebar-brand">Quarvelline</div>
      <div class="sidebar-nav" role="tablist" aria-orientation="vertical">
        {SIDEBAR.map(({ key, label }) => {
          const active = key === current;
          return (
            <div
              key={key}
              role="tab"
              tabIndex={0}
              class={active ? "sidebar-item active" : "sidebar-item"}
              aria-selected={active ? "true" : "false"}
              onClick={() => onSelect(key)}
              // Enter only: a tab here is no button, so Space does nothing.
              onKeyDown={(event) => {
                if (event.key === "Enter") onSelect(key);
              }}
            >
              {label}
            </div>
          );
        })}
      </div>
    </nav>
  );
}
