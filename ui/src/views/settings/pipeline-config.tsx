// The editor of one pipeline: its destinations, shot order, cleanup and notifications, and a
// preview on the sample card. It holds no state: every edit goes to onMutatePipeline as a
// function of the pipeline, and the Settings view saves the whole configuration later.

import type { PipelineConfig as Pipeline, ShotGroup } from "../../client/types";
import { ChoiceSelect } from "./choice-inputs";
import { DestinationCard } from "./destination-card";
import { OTHER_PIPELINE_NAME, TIME_PRIORITIES } from "./pipeline-choices";
import {
  addDestination,
  destinationsOf,
  removeDestination,
  updateDestination,
  type PipelineKey,
} from "./pipeline-steps";

export interface PipelineConfigProps {
  pipelineKey: PipelineKey;
  pipeline: Pipeline;
  exampleGroup: ShotGroup | null;
  /** The sample camera card, or null when none is connected. */
  cardMountPoint: string | null;
  previewLines: readonly string[];
  previewLoading: boolean;
  onMutatePipeline: (change: (pipeline: Pipeline) => Pipeline) => void;
  onCopyFromOther: () => void;
  onRefreshPreview: () => void;
}

type Flag = "auto_delete_after_verify" | "notify_on_start" | "notify_on_complete" | "notify_on_error";

const NOTIFY_TOGGLES: ReadonlyArray<{ flag: Flag; text: string }> = [
  { flag: "notify_on_start", text: "Notify on start" },
  { flag: "notify_on_complete", text: "Notify on complete" },
  { flag: "notify_on_error", text: "Notify on error" },
];

export function PipelineConfig(props: PipelineConfigProps) {
  const { pipelineKey, pipeline, exampleGroup, cardMountPoint, previewLines, previewLoading, onMutatePipeline } = props;
  const setFlag = (flag: Flag, on: boolean) => onMutatePipeline((p) => ({ ...p, [flag]: on }));

  return (
    <div class="pipeline-config">
      <section class="config-section">
        <h3>Destinations</h3>
        <div class="steps-list">
          {/* Keyed by position: a card's open "Advanced" block and the builder's focus stay
              with the place in the list, and removing a card renumbers the ones after it. */}
          {destinationsOf(pipeline).map((step, index) => (
            <DestinationCard
              key={index}
              step={step}
              index={index}
              exampleGroup={exampleGroup}
              onUpdate={(next) => onMutatePipeline((p) => updateDestination(p, index, next))}
              onRemove={() => onMutatePipeline((p) => removeDestination(p, index))}
            />
          ))}
        </div>
        <div class="step-actions">
          <button type="button" onClick={() => onMutatePipeline(addDestination)}>
            + Add Destination
          </button>
          <button type="button" class="copy-pipeline-btn" onClick={props.onCopyFromOther}>
            {`Copy from ${OTHER_PIPELINE_NAME[pipelineKey]}`}
          </button>
        </div>
      </section>

      <section class="config-section">
        <h3>Pipeline Settings</h3>
        <label>
          Shot Order
          <ChoiceSelect
            choices={TIME_PRIORITIES}
            value={pipeline.time_priority}
            onChange={(priority) => onMutatePipeline((p) => ({ ...p, time_priority: priority }))}
          />
        </label>
        {/* An organize run deletes nothing after verification, so that tab has no cleanup toggle. */}
        {pipelineKey === "auto_import" && (
          <CleanupToggle
            checked={pipeline.auto_delete_after_verify}
            onChange={(on) => setFlag("auto_delete_after_verify", on)}
          />
        )}
        <div class="config-toggles">
          {NOTIFY_TOGGLES.map(({ flag, text }) => (
            <label key={flag} class="toggle">
              <input type="checkbox" checked={pipeline[flag]} onChange={(e) => setFlag(flag, e.currentTarget.checked)} />
              {text}
            </label>
          ))}
        </div>
      </section>

      <section class="config-section pipeline-preview">
        <h3>Pipeline Preview</h3>
        {cardMountPoint === null ? (
          <p class="empty-state">Connect a camera card to preview pipeline actions.</p>
        ) : (
          <>
            <button type="button" class="preview-refresh-btn" disabled={previewLoading} onClick={props.onRefreshPreview}>
              {previewLoading ? "Loading..." : "Refresh Preview"}
            </button>
            {previewLines.length > 0 && (
              <div class="preview-lines">
                {previewLines.map((line, i) => (
                  <div key={i} class="preview-line">
                    {line}
                  </div>
                ))}
              </div>
            )}
          </>
        )}
      </section>
    </div>
  );
}

interface CleanupToggleProps {
  checked: boolean;
  onChange: (on: boolean) => void;
}

/** Deletion of the card's files after a verified copy. */
function CleanupToggle({ checked, onChange }: CleanupToggleProps) {
  return (
    <>
      <label class="toggle cleanup-toggle">
        <input type="checkbox" checked={checked} onChange={(e) => onChange(e.currentTarget.checked)} />
        Delete photos from card after verified copy
      </label>
      {checked && (
        <p class="cleanup-toggle-warning">
          Photos will be deleted from the card after verifying that both source and destination are identical.
          Deletion cannot be undone.
        </p>
      )}
    </>
  );
}
