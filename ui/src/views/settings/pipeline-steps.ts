// Edits of one pipeline, as pure functions of the pipeline. A destination is addressed by its
// position among the pipeline's CopyToDirectory steps only: other steps keep their places and
// are never counted.

import type {
  CopyToDirectoryStep,
  FileFilter,
  MediaMetadata,
  PipelineConfig,
  PipelineStep,
  ShotGroup,
} from "../../client/types";

export type PipelineKey = "auto_import" | "organize";

export function isCopyStep(step: PipelineStep): step is CopyToDirectoryStep {
  return step.type === "CopyToDirectory";
}

export function destinationsOf(pipeline: PipelineConfig): CopyToDirectoryStep[] {
  return pipeline.steps.filter(isCopyStep);
}

/** A new destination; its key order is the one the native side writes. */
export function newDestination(): CopyToDirectoryStep {
  return {
    type: "CopyToDirectory",
    destination_root: "",
    path_template: "{year}/{year}-{month}-{day}/{original_filename}.{original_extension}",
    file_filter: { jpeg: true, raw: true, sidecar: true, video: true },
    copy_priority: "NoPriority",
    duplicate_strategy: "OverwriteIfTimeMatches",
    transfer_mode: "Copy",
    enabled: true,
  };
}

/** Index in `steps` of the destination counted `index` (from 0), or -1. */
function stepIndexOfDestination(steps: readonly PipelineStep[], index: number): number {
  let counted = -1;
  return steps.findIndex((step) => isCopyStep(step) && ++counted === index);
}

export function updateDestination(pipeline: PipelineConfig, index: number, step: CopyToDirectoryStep): PipelineConfig {
  const at = stepIndexOfDestination(pipeline.steps, index);
  if (at < 0) return pipeline;
  return { ...pipeline, steps: pipeline.steps.map((old, i) => (i === at ? step : old)) };
}

export function removeDestination(pipeline: PipelineConfig, index: number): PipelineConfig {
  const at = stepIndexOfDestination(pipeline.steps, index);
  if (at < 0) return pipeline;
  return { ...pipeline, steps: pipeline.steps.filter((_, i) => i !== at) };
}

export function addDestination(pipeline: PipelineConfig): PipelineConfig {
  return { ...pipeline, steps: [...pipeline.steps, newDestination()] };
}

/** This pipeline with a deep copy of the other's steps; its own settings stay. */
export function withStepsOf(pipeline: PipelineConfig, other: PipelineConfig): PipelineConfig {
  return { ...pipeline, steps: structuredClone(other.steps) };
}

export type FileKind = keyof FileFilter;
export const FILE_KINDS: ReadonlyArray<{ kind: FileKind; label: string }> = [
  { kind: "jpeg", label: "JPEG" },
  { kind: "raw", label: "RAW" },
  { kind: "sidecar", label: "Sidecar" },
  { kind: "video", label: "Video" },
];

/** The filter with one flag changed, or null when that would leave no file type on. */
export function withFileKind(filter: FileFilter, kind: FileKind, on: boolean): FileFilter | null {
  const next = { ...filter, [kind]: on };
  return next.jpeg || next.raw || next.sidecar || next.video ? next : null;
}

/** An enabled destination that has no folder yet; the save is blocked until it gets one. */
export function lacksFolder(step: CopyToDirectoryStep): boolean {
  return step.enabled && step.destination_root.trim() === "";
}

/** The metadata a destination's path examples are rendered from: the group's own metadata when
 *  the destination takes JPEGs, otherwise with the extension of the first file of the first kind
 *  it takes (RAW, then sidecar, then video); null when the group lacks such a file. */
export function exampleMetadataFor(group: ShotGroup | null, filter: FileFilter): MediaMetadata | null {
  if (!group) return null;
  if (filter.jpeg) return group.metadata;
  const kind = filter.raw ? "raw" : filter.sidecar ? "sidecar" : filter.video ? "video" : null;
  if (!kind) return group.metadata;
  const file = group.files.find((f) => fileKindOf(f.file_type) === kind);
  if (!file || !group.metadata) return null;
  return { ...group.metadata, original_extension: extensionOf(file.path) };
}

function fileKindOf(type: ShotGroup["files"][number]["file_type"]): FileKind | null {
  if (typeof type === "object") return "raw";
  if (type === "Sidecar") return "sidecar";
  if (type === "Video") return "video";
  if (type === "Jpeg") return "jpeg";
  return null;
}

/** The text after the file name's last dot, case kept; empty when the name has none. */
function extensionOf(path: string): string {
  const name = path.slice(Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\")) + 1);
  const dot = name.lastIndexOf(".");
  return dot < 0 ? "" : name.slice(dot + 1);
}
