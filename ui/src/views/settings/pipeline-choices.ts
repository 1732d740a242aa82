// The pipeline editor's selection lists and fixed texts.

import type { CopyPriority, DuplicateStrategy, TimePriority } from "../../client/types";
import type { PipelineKey } from "./pipeline-steps";

export interface Choice<T extends string> {
  value: T;
  text: string;
}

export const TIME_PRIORITIES: ReadonlyArray<Choice<TimePriority>> = [
  { value: "NewestFirst", text: "Newest shots first" },
  { value: "OldestFirst", text: "Oldest shots first" },
  { value: "NoPreference", text: "No time preference" },
];

export const COPY_PRIORITIES: ReadonlyArray<Choice<CopyPriority>> = [
  { value: "NoPriority", text: "No priority - move everything for each shot at once" },
  { value: "JpegFirst", text: "Copy JPEGs first" },
  { value: "RawFirst", text: "Copy RAWs first" },
];

export const DUPLICATE_STRATEGIES: ReadonlyArray<Choice<DuplicateStrategy>> = [
  { value: "PreserveBoth", text: "Always keep both copies (safest)" },
  { value: "OverwriteIfTimeMatches", text: "Only replace files from the same shot that differ (recommended)" },
  { value: "AlwaysOverwrite", text: "Overwrite existing files regardless of shot data" },
];

export const DUPLICATE_DESCRIPTIONS: Readonly<Record<DuplicateStrategy, string>> = {
  PreserveBoth:
    "If a file already exists at the destination but doesn't match the source, the new copy is saved alongside it with a numbered suffix (e.g. _dup01). Nothing is ever overwritten. If the files are already identical, the copy is skipped entirely.",
  OverwriteIfTimeMatches:
    "If a file already exists and both files were taken at the same time (matching EXIF data), the files are compared: if they’re identical the copy is skipped (your destination is already good); if they differ the existing file is replaced with the source (same shot, so the source card is the authoritative copy). If the times don’t match or can’t be read, both copies are kept instead.",
  AlwaysOverwrite:
    "If a file with the same name already exists at the destination, the files are compared: if they’re already identical the copy is skipped; if they differ the existing file is replaced regardless of shot metadata. Use with caution — this can permanently replace files that happen to share a filename.",
};

/** The name on the "Copy from " button: the other pipeline's. */
export const OTHER_PIPELINE_NAME: Readonly<Record<PipelineKey, string>> = {
  auto_import: "Organize",
  organize: "Auto Import",
};
