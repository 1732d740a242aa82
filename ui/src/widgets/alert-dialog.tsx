// The frame of the page's questions: an alert dialog over the dimmed page, named by its heading
// and kept modal by useModal. The content ends with the answers, the least destructive one
// marked `data-autofocus`, where the keyboard starts.

import type { ComponentChildren } from "preact";
import { useModal } from "./modal";

export interface AlertDialogProps {
  /** The heading's id, by which the dialog is named. */
  titleId: string;
  title: string;
  /** The least destructive answer, taken on Escape. */
  onEscape: () => void;
  children: ComponentChildren;
}

export function AlertDialog({ titleId, title, onEscape, children }: AlertDialogProps) {
  const ref = useModal<HTMLDivElement>(100, onEscape);
  return (
    <div class="dialog-overlay" role="presentation">
      <div class="dialog" role="alertdialog" aria-modal="true" aria-labelledby={titleId} tabIndex={-1} ref={ref}>
        <h3 id={titleId}>{title}</h3>
        {children}
      </div>
    </div>
  );
}
