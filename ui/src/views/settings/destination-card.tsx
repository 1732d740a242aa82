// One destination of a pipeline: its folder, path template, file types, copy order and
// duplicate handling. Every edit hands the whole new step to onUpdate.

import { useId } from "preact/hooks";
import { openFolderDialog } from "../../client/client";
import type { CopyToDirectoryStep, ShotGroup } from "../../client/types";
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

export function DestinationCard({ step, index, exampleGroup, onUpdate, onRemove }: DestinationCardProps) {
  const folderId = useId();
  const missing = lacksFolder(step);
  const set = <K extends keyof CopyToDirectoryStep>(key: K, value: CopyToDirectoryStep[K]) =>
    onUpdate({ ...step, [key]: value });

  const browse = () => {
    openFolderDialog({ title: "Select destination folder", multiple: false }).then(
      (path) => {
        if (path !== null) set("destination_root", path);
      },
      (error) => console.error("Failed to open folder dialog:", error),
    );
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
