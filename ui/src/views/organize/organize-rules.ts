// Rules of the Organize view: whether the organize pipeline can run, the check of a chosen folder
// against its destinations, and the figures the view shows for a scan and for a run. Pure.

import type {
  AppConfig,
  CopyToDirectoryStep,
  PipelineStatus,
  PipelineStep,
  ShotGroup,
} from "../../client/types";
import { countText } from "../../format/format";
import { isTerminalState } from "../../widgets/run-phase";

// ---- Readiness ----

/** `loading` until the configuration is read; `disabled` and `no-destination` block the view. */
export type Readiness = "loading" | "ready" | "disabled" | "no-destination";

export function organizeReadiness(config: AppConfig | null): Readiness {
  if (!config) return "loading";
  if (!config.organize.enabled) return "disabled";
  const usable = config.organize.steps.some(
    (step) => isEnabledCopy(step) && step.destination_root.trim() !== "",
  );
  return usable ? "ready" : "no-destination";
}

export const BLOCKED_REASONS: Readonly<Record<"disabled" | "no-destination", string>> = {
  disabled:
    "The Organize pipeline is disabled. Enable it in Configuration before selecting a folder to organize.",
  "no-destination":
    "The Organize pipeline doesn't have an enabled destination folder yet. Pick a destination in Configuration so Quarvelline knows where to move organized files.",
};

function isEnabledCopy(step: PipelineStep): step is CopyToDirectoryStep {
  return step.type === "CopyToDirectory" && step.enabled;
}

// ---- Overlap of the source folder with a destination ----

/** A path as comparable components, the way the native side compares paths: "/" and "\" both
 *  separate; empty and "." components do not count; ".." removes the name before it (and is
 *  dropped at the start); a drive prefix matches in either case; every other component must be
 *  equal byte for byte, so letter case counts. */
export function pathComponents(path: string): string[] {
  const components: string[] = [];
  let rest = path;
  const drive = /^[A-Za-z]:/.exec(rest);
  if (drive) {
    components.push(`\u0000${drive[0].toUpperCase()}`);
    rest = rest.slice(2);
  }
  if (/^[/\\]/.test(rest)) components.push("\u0000/");
  const fixed = components.length;
  for (const name of rest.split(/[/\\]/)) {
    if (name === "" || name === ".") continue;
    if (name === "..") {
      if (components.length > fixed) components.pop();
      continue;
    }
    components.push(name);
  }
  return components;
}

/** True when `base`'s components are the first components of `path` (equal paths too). */
function startsWith(path: readonly string[], base: readonly string[]): boolean {
  return base.length <= path.length && base.every((component, i) => path[i] === component);
}

export const OVERLAP_ADVICE = " Choose a different source or destination in your Organize settings.";

/** The warning for a source folder that is, lies inside or contains an enabled destination of the
 *  organize pipeline; the first such step decides. Null when there is no overlap. */
export function overlapMessage(source: string, steps: readonly PipelineStep[]): string | null {
  const src = pathComponents(source);
  for (const step of steps) {
    if (!isEnabledCopy(step) || step.destination_root.trim() === "") continue;
    const root = step.destination_root;
    const dst = pathComponents(root);
    if (dst.length === src.length && startsWith(src, dst)) {
      return `The source directory is the same as a destination (${root}).`;
    }
    if (startsWith(src, dst)) return `The source directory is inside a destination (${root}).`;
    if (startsWith(dst, src)) return `A destination (${root}) is inside the source directory.`;
  }
  return null;
}

// ---- Scan result ----

export const MAX_GROUP_CARDS = 50;

export interface ScanSummary {
  groups: number;
  files: number;
  bytes: number;
}

export function scanSummary(groups: readonly ShotGroup[]): ScanSummary {
  let files = 0;
  let bytes = 0;
  for (const group of groups) {
    files += group.files.length;
    for (const file of group.files) bytes += file.size_bytes;
  }
  return { groups: groups.length, files, bytes };
}

/** The camera and date lines of a group card; each only when the metadata has a non-empty value. */
export function groupDetails(group: ShotGroup): { camera: string | null; date: string | null } {
  const metadata = group.metadata;
  return {
    camera: metadata?.camera_model ? metadata.camera_model : null,
    date: metadata?.date_time ? metadata.date_time : null,
  };
}

// ---- Run progress ----

export function errorCountText(count: number): string {
  return countText(count, "error");
}

/** Where a finished run filed its files: one line per enabled destination, its folder followed by
 *  the folders its path template makes ("/Sorted/{year}/{month}/"). Empty before the end, or
 *  when nothing was filed. */
export function filedWhere(progress: PipelineStatus, steps: readonly PipelineStep[]): string[] {
  if (!isTerminalState(progress.state) || progress.completed_files === 0) return [];
  return steps
    .filter(isEnabledCopy)
    .filter((step) => step.destination_root.trim() !== "")
    .map((step) => {
      const folders = step.path_template.split("/").slice(0, -1).join("/");
      const root = step.destination_root.replace(/\/+$/, "");
      return folders === "" ? `${root}/` : `${root}/${folders}/`;
    });
}
