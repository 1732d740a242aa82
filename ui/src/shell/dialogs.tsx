// The shell's two dialogs. Both keep the keyboard inside, start it on their least destructive
// button, and take that button's way out on Escape.

import { AlertDialog } from "../widgets/alert-dialog";
import { deleteQuestion, queueNote, type ConfirmQueue, type DeleteRequest } from "./confirm-queue";

export interface DeleteConfirmDialogProps {
  request: DeleteRequest;
  queue: ConfirmQueue;
  onAnswer: (approved: boolean) => void;
}

export function DeleteConfirmDialog({ request, queue, onAnswer }: DeleteConfirmDialogProps) {
  const note = queueNote(queue);
  return (
    <AlertDialog titleId="confirm-delete-title" title="Confirm Delete" onEscape={() => onAnswer(false)}>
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
    </AlertDialog>
  );
}

export interface UnsavedChangesDialogProps {
  /** Why the last Save failed; the user stays in Settings to mend it. */
  error: string | null;
  onCancel: () => void;
  onDiscard: () => void;
  onSave: () => void;
}

export function UnsavedChangesDialog({ error, onCancel, onDiscard, onSave }: UnsavedChangesDialogProps) {
  return (
    <AlertDialog titleId="unsaved-settings-title" title="Unsaved Changes" onEscape={onCancel}>
    <p>You have unsaved changes in Settings. What would you like to do?</p>
    {error !== null && (
      <p class="dialog-error" role="alert">
        {`Not saved: ${error} Choose Cancel to mend it.`}
      </p>
    )}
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
    </AlertDialog>
  );
}
