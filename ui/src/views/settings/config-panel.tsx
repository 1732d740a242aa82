// Settings: the configuration panel. It edits a working copy of the whole configuration and
// saves it whole; the state and the calls live in SettingsModel, this file only renders them.

import { Fragment } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import {
  appVersion,
  checkDestinationFolder,
  getConfig,
  listDevices,
  listen,
  previewPipeline,
  saveConfig,
  scanDevice,
} from "../../client/client";
import type { AppConfig, AutoImportMode, ImportMode } from "../../client/types";
import { AlertDialog } from "../../widgets/alert-dialog";
import { RESTART_TOUR_EVENT } from "../navigation";
import { LOG_LIMITS, TAB_TITLES, TABS, withCardLabel, withoutCard, type FocusTab, type LogLimit } from "./config-rules";
import { RadioGroup } from "./choice-inputs";
import type { Choice } from "./pipeline-choices";
import { PipelineConfig } from "./pipeline-config";
import type { PipelineKey } from "./pipeline-steps";
import { SettingsModel, type SettingsApi } from "./settings-model";

export interface ConfigPanelProps {
  onDirtyChange: (dirty: boolean) => void;
  /** Each increase asks the panel to save and then call onSaveComplete. */
  saveRequested: number;
  /** With false, the reason the save failed. */
  onSaveComplete: (saved: boolean, error: string | null) => void;
  /** Read once, when the panel is created. */
  focusTab: FocusTab;
}

const API: SettingsApi = {
  getConfig,
  saveConfig,
  listDevices,
  scanDevice,
  previewPipeline,
  appVersion,
  checkDestinationFolder,
  listen,
};

const AUTO_IMPORT_MODES: ReadonlyArray<Choice<AutoImportMode>> = [
  { value: "Never", text: "Never (manual import only)" },
  { value: "AnyCard", text: "Any camera card" },
  { value: "AllowList", text: "Only cards on my allow list" },
];

const IMPORT_MODES: ReadonlyArray<Choice<ImportMode>> = [
  { value: "Serial", text: "One at a time (safer for slow destinations)" },
  { value: "Parallel", text: "All at the same time (faster with multiple cards)" },
];

type Edit = (change: (config: AppConfig) => AppConfig) => void;

export function ConfigPanel(props: ConfigPanelProps) {
  const latest = useRef(props);
  latest.current = props;
  const [model] = useState(() => new SettingsModel(API, props.focusTab, (dirty) => latest.current.onDirtyChange(dirty)));
  const lastSaveRequest = useRef(props.saveRequested);

  useEffect(() => {
    model.start();
    return () => model.dispose();
  }, []);

  useEffect(() => {
    if (props.saveRequested <= lastSaveRequest.current) return;
    lastSaveRequest.current = props.saveRequested;
    void model.save().then((saved) => latest.current.onSaveComplete(saved, saved ? null : model.saveError.value));
  }, [props.saveRequested]);

  const config = model.working.value;
  if (!config) {
    return (
      <div class="config-panel">
        <p class="empty-state">Loading configuration...</p>
      </div>
    );
  }

  const tab = model.tab.value;
  const issues = model.issues.value;
  const saveError = model.saveError.value;
  const edit: Edit = (change) => model.edit(change);

  const pipelineEditor = (key: PipelineKey) => (
    <PipelineConfig
      pipelineKey={key}
      pipeline={config[key]}
      exampleGroup={model.exampleGroup.value}
      cardMountPoint={model.sampleCard.value}
      previewLines={model.previewLines.value[key]}
      previewLoading={model.previewLoading.value[key]}
      onMutatePipeline={(change) => model.mutatePipeline(key, change)}
      onCopyFromOther={() => model.copyFromOther(key)}
      onRefreshPreview={() => model.refreshPreview(key)}
    />
  );

  return (
    <div class="config-panel">
      <div class="config-header">
        <div class="config-header-top">
          <h2>Configuration</h2>
          <div class="config-save">
            {model.savedFlash.value && <span class="save-indicator">Saved</span>}
            {!model.savedFlash.value && model.dirty.value && issues.length === 0 && (
              <span class="unsaved-indicator">Unsaved changes</span>
            )}
            {/* On the save button's own line, so the page does not move while a folder is
                being retyped; the destination card names its own problem as well. */}
            {issues.length > 0 && (
              <span class="config-issues" role="status" title={issues.map((issue) => issue.message).join("\n")}>
                {issues.length === 1 ? issues[0].message : `${issues[0].message} (+${issues.length - 1} more)`}
              </span>
            )}
            <button
              type="button"
              class="save-btn"
              disabled={model.saving.value || issues.length > 0}
              title={issues[0]?.message}
              onClick={() => void model.save()}
            >
              {model.saving.value ? "Saving..." : "Save"}
            </button>
          </div>
        </div>
        {saveError !== null && (
          <div class="config-save-error" role="alert">
            {saveError}
          </div>
        )}
        <div class="config-tabs" role="tablist">
          {TABS.map((key) => (
            <button
              key={key}
              type="button"
              role="tab"
              aria-selected={key === tab}
              class={key === tab ? "active" : undefined}
              onClick={() => (model.tab.value = key)}
            >
              {TAB_TITLES[key]}
            </button>
          ))}
        </div>
      </div>

      {/* Keyed by tab: only the current tab exists, so the other one's display state starts afresh. */}
      <Fragment key={tab}>
        {tab === "auto_import" && (
          <>
            <AutoImportSection config={config} edit={edit} />
            {pipelineEditor("auto_import")}
          </>
        )}
        {tab === "organize" && (
          <>
            <OrganizeSwitch
              enabled={config.organize.enabled}
              onChange={(on) => model.mutatePipeline("organize", (p) => ({ ...p, enabled: on }))}
            />
            {pipelineEditor("organize")}
          </>
        )}
        {tab === "general" && <GeneralTab config={config} edit={edit} model={model} />}
      </Fragment>

      {model.disableConfirmOpen.value && (
        <DisableConfirmationDialog onKeep={() => model.keepConfirmation()} onDisable={() => model.confirmDisable()} />
      )}
    </div>
  );
}

function AutoImportSection({ config, edit }: { config: AppConfig; edit: Edit }) {
  return (
    <section class="config-section auto-import-mode">
      <h3>Auto-Import Trigger</h3>
      <p class="setting-description">
        When should Quarvelline automatically start importing from a newly inserted card?
      </p>
      <RadioGroup
        name="auto-import-mode"
        choices={AUTO_IMPORT_MODES}
        value={config.auto_import_mode}
        onChange={(mode) => edit((c) => ({ ...c, auto_import_mode: mode }))}
      />
      {config.auto_import_mode === "AllowList" && <AllowedCards config={config} edit={edit} />}
    </section>
  );
}

/** The Organize view runs only while the organize pipeline is on. */
function OrganizeSwitch({ enabled, onChange }: { enabled: boolean; onChange: (on: boolean) => void }) {
  return (
    <section class="config-section organize-enabled">
      <label class="toggle organize-enabled-toggle">
        <input type="checkbox" checked={enabled} onChange={(e) => onChange(e.currentTarget.checked)} />
        Enable the Organize pipeline
      </label>
      <p class="setting-description">
        Organize copies the photos of a folder that is already on disk into the destinations below. While it is off,
        the Organize view cannot start a run.
      </p>
    </section>
  );
}

function AllowedCards({ config, edit }: { config: AppConfig; edit: Edit }) {
  const cards = config.allowed_cards;
  // Entries are addressed by serial; a serial listed twice still gets rows of its own.
  const seen = new Map<string, number>();
  const rowKey = (serial: string) => {
    const n = seen.get(serial) ?? 0;
    seen.set(serial, n + 1);
    return n === 0 ? serial : `${serial}#${n}`;
  };
  return (
    <div class="allowed-cards">
      <h4>Allowed Cards</h4>
      {cards.length === 0 ? (
        <p class="empty-state">{'No cards added yet. Insert a card and click "+ Auto-Import List" on the Dashboard.'}</p>
      ) : (
        <ul class="allowed-cards-list">
          {cards.map((card) => (
            <li key={rowKey(card.volume_serial)} class="allowed-card-item">
              <input
                type="text"
                class="card-label-input"
                value={card.label}
                onInput={(e) => {
                  const label = e.currentTarget.value;
                  edit((c) => withCardLabel(c, card.volume_serial, label));
                }}
              />
              <span class="card-serial">{card.volume_serial}</span>
              <button
                type="button"
                class="card-remove-btn"
                onClick={() => edit((c) => withoutCard(c, card.volume_serial))}
              >
                Remove
              </button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

function GeneralTab({ config, edit, model }: { config: AppConfig; edit: Edit; model: SettingsModel }) {
  const general = config.general;
  const setGeneral = <K extends keyof AppConfig["general"]>(key: K, value: AppConfig["general"][K]) =>
    edit((c) => ({ ...c, general: { ...c.general, [key]: value } }));


  const version = model.version.value;
  return (
    <>
      <section class="config-section general-config import-mode-section">
        <h3>Multiple Card Imports</h3>
        <p class="setting-description">
          When you plug in more than one card at once, should Quarvelline copy them one at a time or all at the same
          time?
        </p>
        <RadioGroup
          name="import-mode"
          choices={IMPORT_MODES}
          value={general.import_mode}
          onChange={(mode) => setGeneral("import_mode", mode)}
        />
      </section>

      <section class="config-section general-config">
        <h3>General</h3>
        <label class="toggle">
          <input
            type="checkbox"
            checked={general.confirm_before_delete}
            onChange={(e) => {
              const on = e.currentTarget.checked;
              // Switching it off is asked first; until then the box stays ticked.
              if (!on) e.currentTarget.checked = true;
              model.setConfirmBeforeDelete(on);
            }}
          />
          Confirm before deleting source files
        </label>
        {!general.confirm_before_delete && (
          <p class="setting-warning">
            Delete confirmation is disabled. Files on your source card will be deleted automatically after successful
            copy and verification.
          </p>
        )}
        <label class="toggle">
          <input
            type="checkbox"
            checked={general.start_on_boot}
            onChange={(e) => setGeneral("start_on_boot", e.currentTarget.checked)}
          />
          Start Quarvelline when I log in
        </label>
        <p class="setting-description">
          Quarvelline will launch hidden in the system tray, ready to detect cards as soon as you plug them in.
        </p>
        <LogLimitField limit="log_retention_days" model={model} />
        <LogLimitField limit="log_max_size_mb" model={model} />
        <p class="setting-description">
          Logs older than the retention period are removed. If total log size still exceeds the limit, the oldest files
          are pruned first.
        </p>
        <div class="tour-restart">
          <button
            type="button"
            class="tour-restart-button"
            onClick={() => window.dispatchEvent(new CustomEvent(RESTART_TOUR_EVENT))}
          >
            Show the welcome tour again
          </button>
          <p class="setting-description">
            Walks through the basics of Quarvelline — what each panel does, and how verification and safety work.
          </p>
        </div>
      </section>

      <p class="app-version">
        {"Quarvelline "}
        {version !== null && `v${version}`}
      </p>
    </>
  );
}

/** A log limit: the field keeps what is typed; the save checks it against the range. */
function LogLimitField({ limit, model }: { limit: LogLimit; model: SettingsModel }) {
  const { label, min, max } = LOG_LIMITS[limit];
  const problem = model.limitProblems.value[limit];
  return (
    <label>
      {label}
      <input
        type="number"
        inputMode="numeric"
        min={min}
        max={max}
        step={1}
        class={problem ? "field-invalid" : undefined}
        aria-invalid={problem ? "true" : undefined}
        title={problem}
        value={model.limitText(limit)}
        onInput={(e) => model.setLimitText(limit, e.currentTarget.value)}
      />
    </label>
  );
}

function DisableConfirmationDialog({ onKeep, onDisable }: { onKeep: () => void; onDisable: () => void }) {
  return (
    <AlertDialog titleId="confirm-disable-delete-title" title="Disable Delete Confirmation?" onEscape={onKeep}>
    <p>
      If you disable this, files on your source card will be deleted automatically after successful copy and
      verification, without asking you first.
    </p>
    <p>Your pipeline's delete rules will still apply, but you won't see a confirmation prompt before deletion begins.</p>
    <p class="dialog-warning">Only disable this if you are confident your pipeline is configured correctly.</p>
    <div class="dialog-actions">
      <button type="button" class="dialog-cancel" data-autofocus onClick={onKeep}>
        Keep Enabled
      </button>
      <button type="button" class="dialog-confirm" onClick={onDisable}>
        Disable Confirmation
      </button>
    </div>
    </AlertDialog>
  );
}
