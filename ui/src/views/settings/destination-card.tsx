// One destination of a pipeline: its folder, path template, file types, copy order and
// duplicate handling. Every edit hands the whole new step to onUpdate.

import { useEffect, useId, useRef, useState } from "preact/hooks";
import { checkDestinationFolder, createDestinationFolder, openFolderDialog } from "../../client/client";
import type { CopyToDirectoryStep, FolderCheck, ShotGroup } from "../../client/types";
import { PathBuilder } from "../path-builder/path-builder";
import { ChoiceSelect } from "./choice-inputs";
import { COPY_PRIORITIES, DUPLICATE_DESCRIPTIONS, DUPLICATE_STRATEGIES } from "./pipeline-choices";
import { exampleMetadataFor, FILE_KINDS, lacksFolder, withFileKind } from "./pipeline-steps";

export interface DestinationCardProps {
  step: CopyToDirectoryStep;
  /** Position among the pipeline's CopyToDirectory steps, from 0. */
  index: number;
  exampleGroup: ShotGroup | null;
  onUpdate: (step: CopyToDirectoryStep) => void;
  onRemove: () => void;
}

/** How long the folder field rests before the folder is looked at. */
export const FOLDER_CHECK_DELAY_MS = 300;

/** What the native side found of the folder typed, kept with the text it was found for. */
function useFolderCheck(folder: string): [FolderCheck | null, () => void] {
  const [found, setFound] = useState<{ folder: string; check: FolderCheck } | null>(null);
  const [round, setRound] = useState(0);
  useEffect(() => {
    if (folder.trim() === "") return;
    let current = true;
    const timer = setTimeout(() => {
      checkDestinationFolder(folder).then(
        (check) => {
          if (current) setFound({ folder, check });
        },
        (error) => console.error("Failed to check the destination folder:", error),
      );
    }, FOLDER_CHECK_DELAY_MS);
    return () => {
      current = false;
      clearTimeout(timer);
    };
  }, [folder, round]);
  return [found && found.folder === folder ? found.check : null, () => setRound((n) => n + 1)];
}

export function DestinationCard({ step, index, exampleGroup, onUpdate, onRemove }: DestinationCardProps) {
  const folderId = useId();
  const missing = lacksFolder(step);
  const latest = useRef(step);
  latest.current = step;
  const set = <K extends keyof CopyToDirectoryStep>(key: K, value: CopyToDirectoryStep[K]) =>
    onUpdate({ ...latest.current, [key]: value });
  const [check, recheck] = useFolderCheck(step.destination_root);
  const [createError, setCreateError] = useState<string | null>(null);

  const browse = () => {
    const defaultPath = step.destination_root.trim() === "" ? undefined : step.destination_root;
    openFolderDialog({ title: "Select destination folder", multiple: false, defaultPath }).then(
      (path) => {
        if (path !== null) set("destination_root", path);
      },
      (error) => console.error("Failed to open folder dialog:", error),
    );
  };

  // Leaving the field puts the folder as it will be saved in it ("~" made the home folder).
  const settle = (text: string) => {
    if (!text.startsWith("~")) return;
    checkDestinationFolder(text).then(
      (found) => {
        if (latest.current.destination_root === text && found.path !== text) set("destination_root", found.path);
      },
      (error) => console.error("Failed to check the destination folder:", error),
    );
  };

  const create = (folder: string) => {
    setCreateError(null);
    createDestinationFolder(folder).then(recheck, (error) => setCreateError(String(error)));
  };

  return (
    <div class={step.enabled ? "dest-card" : "dest-card dest-card-disabled"}>
      <div class="step-header">
        <label class="toggle dest-enabled-toggle">
          <input type="checkbox" checked={step.enabled} onChange={(e) => set("enabled", e.currentTarget.checked)} />
          {`Destination ${index + 1}`}
        </label>
        <button type="button" class="step-remove" onClick={onRemove}>
          Remove
        </button>
      </div>
      <div class="step-fields">
        <div>
          <label for={folderId}>Folder</label>
          <div class={missing ? "dest-root-field dest-root-field-missing" : "dest-root-field"}>
            <input
              id={folderId}
              type="text"
              placeholder="Choose a folder..."
              value={step.destination_root}
              onInput={(e) => set("destination_root", e.currentTarget.value)}
              onBlur={(e) => settle(e.currentTarget.value)}
            />
            <button type="button" class="browse-btn" onClick={browse}>
              Browse
            </button>
          </div>
          {missing && (
            <p class="dest-root-missing-hint">
              Pick a folder before saving — we can't verify copies without a destination.
            </p>
          )}
          {!missing && check?.problem && <p class="dest-root-problem">{folderProblemText(check.problem)}</p>}
          {!missing && check && !check.problem && !check.exists && (
            <div class="dest-root-absent" role="status">
              <span>This folder does not exist yet; imports to it fail until it does.</span>
              <button type="button" class="create-folder-btn" onClick={() => create(check.path)}>
                Create Folder
              </button>
              {createError && <span class="dest-root-create-error">{createError}</span>}
            </div>
          )}
        </div>
        <div class="step-field-group">
          <label>Path Template</label>
          <PathBuilder
            value={step.path_template}
            exampleMetadata={exampleMetadataFor(exampleGroup, step.file_filter)}
            videoFilter={step.file_filter.video}
            onChange={(template) => set("path_template", template)}
          />
        </div>
        <fieldset class="file-type-checks">
          <legend>File Types</legend>
          {FILE_KINDS.map(({ kind, label }) => (
            <label key={kind} class="toggle">
              <input
                type="checkbox"
                checked={step.file_filter[kind]}
                onChange={(e) => {
                  const filter = withFileKind(step.file_filter, kind, e.currentTarget.checked);
                  // At least one file type stays on: the box shows ticked again.
                  if (!filter) e.currentTarget.checked = true;
                  else set("file_filter", filter);
                }}
              />
              {label}
            </label>
          ))}
        </fieldset>
        <details class="dest-advanced">
          <summary>Advanced</summary>
          <div class="dest-advanced-fields">
            <label>
              Copy Order
              <ChoiceSelect
                choices={COPY_PRIORITIES}
                value={step.copy_priority}
                onChange={(priority) => set("copy_priority", priority)}
              />
            </label>
            <label>
              Duplicate Handling
              <ChoiceSelect
                choices={DUPLICATE_STRATEGIES}
                value={step.duplicate_strategy}
                onChange={(strategy) => set("duplicate_strategy", strategy)}
              />
            </label>
            <p
              class={
                step.duplicate_strategy === "AlwaysOverwrite"
                  ? "setting-description setting-danger-text"
                  : "setting-description"
              }
            >
              {DUPLICATE_DESCRIPTIONS[step.duplicate_strategy]}
            </p>
          </div>
        </details>
      </div>
    </div>
  );
}

/** The native side's reason, as a sentence. */
function folderProblemText(problem: string): string {
  return `${problem.charAt(0).toUpperCase()}${problem.slice(1)}.`;
}
