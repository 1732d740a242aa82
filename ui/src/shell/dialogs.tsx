// The shell's two dialogs. Both keep the keyboard inside, start it on their least destructive
// button, and take that button's way out on Escape.

import { deleteQuestion, queueNote, type ConfirmQueue, type DeleteRequest } from "./confirm-queue";
import { useModal } from "./modal";

export interface DeleteConfirmDialogProps {
  request: DeleteRequest;
  queue: ConfirmQueue;
  onAnswer: (approved: boolean) => void;
}

export function DeleteConfirmDialog({ request, queue, onAnswer }: DeleteConfirmDialogProps) {
  const ref = useModal<HTMLDivElement>(100, () => onAnswer(false));
  const note = queueNote(queue);
  return (
    <div class="dialog-overlay" role="presentation">
      <div
        class="dialog"
        role="alertdialog"
        aria-modal="true"
        aria-labelledby="confirm-delete-title"
        tabIndex={-1}
        ref={ref}
      >
        <h3 id="confirm-delete-title">Confirm Delete</h3>
        <p class="dialog-question">{deleteQuestion(request)}</p>
        {note !== null && <p class="dialog-queue-note">{note}</p>}
        <p class="dialog-warning">This action cannot be undone.</p>
        <div class="dialog-actions">
          <button type="button" class="dialog-cancel" data-autofocus onClick={() => onAnswer(false)}>
            Keep Files
          </button>
          <button type="button" class="dialog-confirm" onClick={() => onAnswer(true)}>
            Delete
          </button>
        </div>
      </div>
    </div>
  );
}

export interface UnsavedChangesDialogProps {
  onCancel: () => void;
  onDiscard: () => void;
  onSave: () => void;
}

export function UnsavedChangesDialog({ onCancel, onDiscard, onSave }: UnsavedChangesDialogProps) {
  const ref = useModal<HTMLDivElement>(100, onCancel);
  return (
    <div class="dialog-overlay" role="presentation">
      <div
        class="dialog"
        role="alertdialog"
        aria-modal="true"
        aria-labelledby="unsaved-settings-title"
        tabIndex={-1}
        ref={ref}
      >
        <h3 id="unsaved-settings-title">Unsaved Changes</h3>
        <p>You have unsaved changes in Settings. What would you like to do?</p>
        <div class="dialog-actions">
          <button type="button" class="dialog-cancel" data-autofocus onClick={onCancel}>
            Cancel
          </button>
          <button type="button" class="dialog-confirm" onClick={onDiscard}>
            Discard
          </button>
          <button type="button" class="dialog-save" onClick={onSave}>
            Save
          </button>
        </div>
      </div>
    </div>
  );
}
