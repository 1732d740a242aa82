// Rules of the Settings view's working copy: dirtiness, the page-side check before saving, and
// the edits of fields outside the pipelines. Framework-free.

import type { AppConfig, PipelineConfig } from "../../client/types";
import { isCopyStep, lacksFolder, type PipelineKey } from "./pipeline-steps";

export type SettingsTab = PipelineKey | "general";
/** The pipeline tab the shell asks the view to show when it opens. */
export type FocusTab = "auto_import" | "organize";

export const TAB_TITLES: Readonly<Record<SettingsTab, string>> = {
  auto_import: "Card Import Pipeline",
  organize: "Organize Pipeline",
  general: "General",
};
export const TABS: readonly SettingsTab[] = ["auto_import", "organize", "general"];

export function deepCopy<T>(value: T): T {
  return structuredClone(value);
}

/** Both copies are serialised whole and the same way, so an edit that is undone is clean again. */
export function isDirty(working: AppConfig | null, saved: AppConfig | null): boolean {
  if (!working || !saved) return false;
  return JSON.stringify(working) !== JSON.stringify(saved);
}

export interface ValidationIssue {
  pipelineKey: PipelineKey;
  pipelineLabel: string;
  /** Counted from 1 among the pipeline's CopyToDirectory steps. */
  destinationIndex: number;
  message: string;
}

/** One issue per enabled destination without a folder; none for a disabled pipeline. */
export function validatePipelineDestinations(
  pipeline: PipelineConfig,
  pipelineKey: PipelineKey,
  pipelineLabel: string,
): ValidationIssue[] {
  if (!pipeline.enabled) return [];
  const issues: ValidationIssue[] = [];
  pipeline.steps.filter(isCopyStep).forEach((step, i) => {
    if (!lacksFolder(step)) return;
    const destinationIndex = i + 1;
    issues.push({
      pipelineKey,
      pipelineLabel,
      destinationIndex,
      message: `${pipelineLabel}: pick a destination folder for Destination ${destinationIndex} before saving.`,
    });
  });
  return issues;
}

/** Profiles are not examined: the native save checks them. */
export function validationIssues(config: AppConfig): ValidationIssue[] {
  return [
    ...validatePipelineDestinations(config.auto_import, "auto_import", TAB_TITLES.auto_import),
    ...validatePipelineDestinations(config.organize, "organize", TAB_TITLES.organize),
  ];
}

/** A completed tour stays completed: the tour may have finished, and been saved by the shell,
 *  after this copy was loaded. `current` is the configuration as stored now, when known. */
export function keepingCompletedTour(config: AppConfig, current: AppConfig | null): AppConfig {
  if (config.general.onboarding_completed || !current?.general.onboarding_completed) return config;
  return { ...config, general: { ...config.general, onboarding_completed: true } };
}

// ---- Log limits ----

export type LogLimit = "log_retention_days" | "log_max_size_mb";

export const LOG_LIMITS: Readonly<Record<LogLimit, { label: string; min: number; max: number }>> = {
  log_retention_days: { label: "Log retention (days)", min: 1, max: 365 },
  log_max_size_mb: { label: "Log size limit (MB)", min: 10, max: 1000 },
};

/** The number a field's text spells out in digits alone (blanks around allowed), or null. */
export function parseWholeNumber(text: string): number | null {
  const trimmed = text.trim();
  return /^\d+$/.test(trimmed) ? Number(trimmed) : null;
}

/** Why a log limit's text cannot be saved, or null when it can: a whole number within the
 *  field's range. Checked when saving, so typing may pass through anything on the way. */
export function logLimitProblem(limit: LogLimit, text: string): string | null {
  const { label, min, max } = LOG_LIMITS[limit];
  const n = parseWholeNumber(text);
  if (n !== null && n >= min && n <= max) return null;
  return `${label} must be a whole number from ${min} to ${max}.`;
}

/** Allowed cards are addressed by serial: an edit reaches every entry with that serial. */
export function withCardLabel(config: AppConfig, volumeSerial: string, label: string): AppConfig {
  return {
    ...config,
    allowed_cards: config.allowed_cards.map((card) =>
      card.volume_serial === volumeSerial ? { ...card, label } : card,
    ),
  };
}

export function withoutCard(config: AppConfig, volumeSerial: string): AppConfig {
  return { ...config, allowed_cards: config.allowed_cards.filter((card) => card.volume_serial !== volumeSerial) };
}
