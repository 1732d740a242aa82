// The Settings view's state and its traffic with the native side: the working copy of the whole
// configuration and its saved twin, the save, the sample camera card and the pipeline previews.
// No DOM here: the component renders the signals and calls the methods. One model lives as long
// as one panel; dispose() drops its subscriptions and timers.

import { batch, computed, effect, signal, untracked, type Signal } from "@preact/signals";
import { Subscriptions, type Unlisten } from "../../client/bridge";
import type { AppConfig, DeviceInfo, EventMap, FolderCheck, PipelineConfig, ShotGroup } from "../../client/types";
import {
  deepCopy,
  isDirty,
  keepingCompletedTour,
  LOG_LIMITS,
  logLimitProblem,
  parseWholeNumber,
  validationIssues,
  type LogLimit,
  type SettingsTab,
} from "./config-rules";
import { withoutEmptyLevels } from "../path-builder/segments";
import { isCopyStep, withStepsOf, type PipelineKey } from "./pipeline-steps";

/** What the panel needs of the client layer. */
export interface SettingsApi {
  getConfig(): Promise<AppConfig>;
  saveConfig(config: AppConfig): Promise<unknown>;
  listDevices(): Promise<DeviceInfo[]>;
  scanDevice(mountPoint: string): Promise<ShotGroup[]>;
  previewPipeline(config: PipelineConfig, sampleSource: string): Promise<string[]>;
  appVersion(): Promise<string>;
  checkDestinationFolder(folder: string): Promise<FolderCheck>;
  listen<K extends "device-connected" | "device-disconnected">(
    event: K,
    handler: (payload: EventMap[K]) => void,
  ): Promise<Unlisten>;
}

export const PREVIEW_DELAY_MS = 500;
export const SAVED_FLASH_MS = 2000;

type PerPipeline<T> = Readonly<Record<PipelineKey, T>>;

const otherPipeline = (key: PipelineKey): PipelineKey => (key === "auto_import" ? "organize" : "auto_import");

export class SettingsModel {
  readonly working = signal<AppConfig | null>(null);
  readonly saved = signal<AppConfig | null>(null);
  readonly saving = signal(false);
  readonly savedFlash = signal(false);
  readonly saveError = signal<string | null>(null);
  readonly disableConfirmOpen = signal(false);
  readonly tab: Signal<SettingsTab>;
  readonly sampleCard = signal<string | null>(null);
  readonly exampleGroup = signal<ShotGroup | null>(null);
  readonly previewLines = signal<PerPipeline<readonly string[]>>({ auto_import: [], organize: [] });
  readonly previewLoading = signal<PerPipeline<boolean>>({ auto_import: false, organize: false });
  readonly version = signal<string | null>(null);
  /** What the user typed into a log limit field since the last load or save. A text that is a
   *  whole number also sets the limit; any other stays here until the save refuses it. */
  readonly limitTexts = signal<Partial<Record<LogLimit, string>>>({});
  /** The refusal of each log limit that the last save found wrong, until the field is edited. */
  readonly limitProblems = signal<Partial<Record<LogLimit, string>>>({});

  readonly dirty = computed(() => this.isDirtyNow());
  readonly issues = computed(() => (this.working.value ? validationIssues(this.working.value) : []));

  private disposed = false;
  private readonly subscriptions = new Subscriptions();
  private previewTimer: ReturnType<typeof setTimeout> | undefined;
  private flashTimer: ReturnType<typeof setTimeout> | undefined;
  private stopDirtyReports = () => {};

  constructor(
    private readonly api: SettingsApi,
    focusTab: SettingsTab | undefined,
    private readonly onDirtyChange: (dirty: boolean) => void,
  ) {
    this.tab = signal<SettingsTab>(focusTab ?? "auto_import");
  }

  /** Loads the configuration, the version and the sample card, and follows arriving and
   *  leaving cards until dispose(). */
  start(): void {
    // Reported after every change of either copy, also when the value stays the same.
    this.stopDirtyReports = effect(() => {
      const dirty = this.isDirtyNow();
      untracked(() => this.onDirtyChange(dirty));
    });
    this.api.getConfig().then(
      (config) => {
        if (this.disposed) return;
        batch(() => {
          this.working.value = config;
          this.saved.value = deepCopy(config);
        });
      },
      (error) => console.error("Failed to load config:", error),
    );
    this.api.appVersion().then(
      (version) => {
        if (!this.disposed) this.version.value = version;
      },
      (error) => console.error("Failed to load app version:", error),
    );
    this.api.listDevices().then(
      (devices) => {
        const card = devices.find((device) => device.is_camera_card);
        if (card && !this.disposed && this.sampleCard.value === null) this.chooseSample(card.mount_point);
      },
      () => {},
    );
    this.subscriptions.add(
      this.api.listen("device-connected", (device) => {
        if (device.is_camera_card && this.sampleCard.value === null) this.chooseSample(device.mount_point);
      }),
    );
    this.subscriptions.add(
      this.api.listen("device-disconnected", (mountPoint) => {
        if (mountPoint !== this.sampleCard.value) return;
        batch(() => {
          this.sampleCard.value = null;
          this.exampleGroup.value = null;
        });
      }),
    );
  }

  dispose(): void {
    this.disposed = true;
    clearTimeout(this.previewTimer);
    clearTimeout(this.flashTimer);
    this.subscriptions.end();
    this.stopDirtyReports();
  }

  /** Every edit of the working copy goes through here; it clears a shown save error. */
  edit(change: (config: AppConfig) => AppConfig): void {
    const config = this.working.value;
    if (!config) return;
    batch(() => {
      this.working.value = change(config);
      this.saveError.value = null;
    });
  }

  mutatePipeline(key: PipelineKey, change: (pipeline: PipelineConfig) => PipelineConfig): void {
    batch(() => {
      this.edit((config) => ({ ...config, [key]: change(config[key]) }));
      this.clearPreview(key);
    });
  }

  /** This pipeline's steps become a copy of the other pipeline's; nothing else changes. */
  copyFromOther(key: PipelineKey): void {
    batch(() => {
      this.edit((config) => ({ ...config, [key]: withStepsOf(config[key], config[otherPipeline(key)]) }));
      this.clearPreview(key);
    });
  }

  /** The text a log limit field shows: what the user typed, else the limit itself. */
  limitText(limit: LogLimit): string {
    return this.limitTexts.value[limit] ?? String(this.working.value?.general[limit] ?? "");
  }

  /** A keystroke in a log limit field. Nothing is checked or put back here: a field being
   *  retyped passes through texts that are no limit at all; the save checks what is left. */
  setLimitText(limit: LogLimit, text: string): void {
    const n = parseWholeNumber(text);
    batch(() => {
      this.limitTexts.value = { ...this.limitTexts.value, [limit]: text };
      const { [limit]: _fixed, ...others } = this.limitProblems.value;
      this.limitProblems.value = others;
      if (n === null) this.saveError.value = null;
      else this.edit((config) => ({ ...config, general: { ...config.general, [limit]: n } }));
    });
  }

  /** Ticking turns confirmation on at once; unticking only asks (see confirmDisable). */
  setConfirmBeforeDelete(on: boolean): void {
    if (!on) {
      this.disableConfirmOpen.value = true;
      return;
    }
    this.edit((config) => ({ ...config, general: { ...config.general, confirm_before_delete: true } }));
  }

  confirmDisable(): void {
    batch(() => {
      this.edit((config) => ({ ...config, general: { ...config.general, confirm_before_delete: false } }));
      this.disableConfirmOpen.value = false;
    });
  }

  keepConfirmation(): void {
    this.disableConfirmOpen.value = false;
  }

  /** Asks for a preview of the pipeline as it is now, 500 ms from now; one timer serves both
   *  pipelines, so a newer request replaces a pending one. */
  refreshPreview(key: PipelineKey): void {
    const config = this.working.value;
    const card = this.sampleCard.value;
    if (!config || card === null) return;
    const pipeline = config[key];
    clearTimeout(this.previewTimer);
    this.previewTimer = setTimeout(() => {
      this.previewTimer = undefined;
      this.previewLoading.value = { ...this.previewLoading.value, [key]: true };
      this.api
        .previewPipeline(pipeline, card)
        .then(
          (lines) => lines,
          (error) => [`Preview error: ${String(error)}`],
        )
        .then((lines) => {
          if (this.disposed) return;
          batch(() => {
            this.previewLines.value = { ...this.previewLines.value, [key]: lines };
            this.previewLoading.value = { ...this.previewLoading.value, [key]: false };
          });
        });
    }, PREVIEW_DELAY_MS);
  }

  /** Saves the whole working copy; true when the native side stored it. */
  async save(): Promise<boolean> {
    const config = this.working.value;
    if (!config) return false;
    const [issue] = this.issues.value;
    if (issue) {
      batch(() => {
        this.tab.value = issue.pipelineKey;
        this.saveError.value = issue.message;
      });
      return false;
    }
    const problems = this.limitProblemsNow();
    if (Object.keys(problems).length > 0) {
      batch(() => {
        this.tab.value = "general";
        this.limitProblems.value = problems;
        this.saveError.value = Object.values(problems).join(" ");
      });
      return false;
    }
    batch(() => {
      this.saving.value = true;
      this.saveError.value = null;
    });
    const expanded = await this.readyToSave(config);
    if (expanded !== config && this.working.value === config) this.working.value = expanded;
    const sent = keepingCompletedTour(deepCopy(expanded), await this.storedConfig());
    try {
      await this.api.saveConfig(sent);
    } catch (error) {
      console.error("Failed to save config:", error);
      batch(() => {
        this.saveError.value = String(error);
        this.saving.value = false;
      });
      return false;
    }
    batch(() => {
      this.saved.value = deepCopy(sent);
      this.limitTexts.value = {};
      // The stored tour flag may be newer than the working copy's; take it over, so the copy
      // that was just saved does not read as edited.
      const working = this.working.value;
      if (working && sent.general.onboarding_completed && !working.general.onboarding_completed) {
        this.working.value = { ...working, general: { ...working.general, onboarding_completed: true } };
      }
      this.saving.value = false;
      this.savedFlash.value = true;
    });
    clearTimeout(this.flashTimer);
    this.flashTimer = setTimeout(() => (this.savedFlash.value = false), SAVED_FLASH_MS);
    return true;
  }

  /** The configuration as it is stored: every destination written with "~" as the native side
   *  spells it out, and path templates without empty folder levels. The same object when
   *  nothing changes. */
  private async readyToSave(config: AppConfig): Promise<AppConfig> {
    let result = config;
    for (const key of ["auto_import", "organize"] as const) {
      const steps = await Promise.all(
        result[key].steps.map(async (original) => {
          if (!isCopyStep(original)) return original;
          let step = original;
          const template = withoutEmptyLevels(step.path_template);
          if (template !== step.path_template) step = { ...step, path_template: template };
          if (!step.destination_root.startsWith("~")) return step;
          try {
            const found = await this.api.checkDestinationFolder(step.destination_root);
            return found.path === step.destination_root ? step : { ...step, destination_root: found.path };
          } catch (error) {
            console.error("Failed to check the destination folder:", error);
            return step;
          }
        }),
      );
      if (steps.some((step, i) => step !== result[key].steps[i])) {
        result = { ...result, [key]: { ...result[key], steps } };
      }
    }
    return result;
  }

  /** The configuration as stored now, read just before a save; null when it cannot be read
   *  (the save then goes ahead with the working copy's own values). */
  private async storedConfig(): Promise<AppConfig | null> {
    try {
      return await this.api.getConfig();
    } catch (error) {
      console.error("Failed to read the stored config before saving:", error);
      return null;
    }
  }

  /** Dirty when the two copies differ, or a log limit field holds a text that is no number. */
  private isDirtyNow(): boolean {
    const typed = Object.values(this.limitTexts.value).some((text) => parseWholeNumber(text) === null);
    return isDirty(this.working.value, this.saved.value) || (this.working.value !== null && typed);
  }

  private limitProblemsNow(): Partial<Record<LogLimit, string>> {
    const problems: Partial<Record<LogLimit, string>> = {};
    for (const limit of Object.keys(LOG_LIMITS) as LogLimit[]) {
      const problem = logLimitProblem(limit, this.limitText(limit));
      if (problem !== null) problems[limit] = problem;
    }
    return problems;
  }

  private chooseSample(mountPoint: string): void {
    batch(() => {
      this.sampleCard.value = mountPoint;
      this.exampleGroup.value = null;
    });
    this.api.scanDevice(mountPoint).then(
      (groups) => {
        // The card may have left, or another taken its place, while it was being scanned.
        if (this.disposed || this.sampleCard.value !== mountPoint || groups.length === 0) return;
        this.exampleGroup.value = groups[0];
      },
      () => {},
    );
  }

  private clearPreview(key: PipelineKey): void {
    if (this.previewLines.value[key].length === 0) return;
    this.previewLines.value = { ...this.previewLines.value, [key]: [] };
  }
}
