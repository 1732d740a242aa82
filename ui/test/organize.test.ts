import { test } from "node:test";
import assert from "node:assert/strict";
import type {
  AppConfig,
  CopyToDirectoryStep,
  PipelineConfig,
  PipelineProgressPayload,
  PipelineStateName,
  PipelineStep,
  ShotGroup,
} from "../src/client/types";
import {
  filedWhere,
  groupDetails,
  organizeReadiness,
  overlapMessage,
  scanSummary,
} from "../src/views/organize/organize-rules";
import { runStateText } from "../src/widgets/run-phase";
import {
  canCancel,
  completeReceived,
  NO_RUN,
  progressCleared,
  progressReceived,
  runRequested,
  runStarted,
  runStartFailed,
  showsProgress,
  type RunState,
} from "../src/views/organize/organize-run";

function copyStep(destination_root: string, enabled = true): CopyToDirectoryStep {
  return {
    type: "CopyToDirectory",
    destination_root,
    path_template: "{year}/{original_filename}.{original_extension}",
    file_filter: { jpeg: true, raw: true, sidecar: true, video: true },
    copy_priority: "NoPriority",
    duplicate_strategy: "PreserveBoth",
    transfer_mode: "Move",
    enabled,
  };
}

function configWith(organize: Partial<PipelineConfig>): AppConfig {
  const pipeline: PipelineConfig = {
    steps: [],
    enabled: true,
    time_priority: "NoPreference",
    auto_delete_after_verify: false,
    notify_on_start: false,
    notify_on_complete: false,
    notify_on_error: false,
    ...organize,
  };
  return { organize: pipeline } as AppConfig;
}

// ---- Readiness ----

test("readiness: loading, disabled, no usable destination, ready", () => {
  const cases: Array<[string, AppConfig | null, string]> = [
    ["not loaded", null, "loading"],
    ["pipeline disabled, even with a destination", configWith({ enabled: false, steps: [copyStep("/d")] }), "disabled"],
    ["no steps", configWith({ steps: [] }), "no-destination"],
    ["only a blank root", configWith({ steps: [copyStep("  \t")] }), "no-destination"],
    ["only a disabled step", configWith({ steps: [copyStep("/d", false)] }), "no-destination"],
    ["a delete step only", configWith({ steps: [{ type: "DeleteFromSource" }] }), "no-destination"],
    ["one enabled step with a root", configWith({ steps: [copyStep(""), copyStep("/d")] }), "ready"],
  ];
  for (const [name, config, expected] of cases) assert.equal(organizeReadiness(config), expected, name);
});

// ---- Overlap check ----

const SAME = (root: string) => `The source directory is the same as a destination (${root}).`;
const INSIDE = (root: string) => `The source directory is inside a destination (${root}).`;
const CONTAINS = (root: string) => `A destination (${root}) is inside the source directory.`;

test("overlap check compares by components, case-sensitively", () => {
  const cases: Array<[string, string, string, string | null]> = [
    ["equal", "/data/Photos", "/data/Photos", SAME("/data/Photos")],
    ["equal with a trailing separator and a dot", "/data/Photos/", "/data/./Photos", SAME("/data/./Photos")],
    ["repeated and mixed separators", "/data//Photos", "\\data\\Photos\\", SAME("\\data\\Photos\\")],
    ["inside", "/data/Photos/2023/May", "/data/Photos", INSIDE("/data/Photos")],
    ["contains", "/data", "/data/Photos", CONTAINS("/data/Photos")],
    ["a longer name is not inside", "/data/Photos2", "/data/Photos", null],
    ["a shorter name does not contain", "/data/Photo", "/data/Photos", null],
    ["letter case counts", "/data/Photos", "/data/photos", null],
    ["letter case counts below", "/data/Photos/2023", "/data/photos", null],
    ["the root contains everything", "/", "/data/Photos", CONTAINS("/data/Photos")],
    ["'..' is resolved", "/data/Photos/../Photos/x", "/data/Photos", INSIDE("/data/Photos")],
    ["a drive letter matches in either case", "C:\\Photos\\2023", "c:/Photos/", INSIDE("c:/Photos/")],
    ["a drive root contains its destinations", "E:\\", "e:/Photos", CONTAINS("e:/Photos")],
    ["other drives are apart", "D:\\Photos", "E:\\Photos", null],
    ["a relative path is not the absolute one", "data/Photos", "/data/Photos", null],
  ];
  for (const [name, source, root, expected] of cases) {
    assert.equal(overlapMessage(source, [copyStep(root)]), expected, name);
  }
});

test("overlap check: disabled and blank steps are skipped; the first matching step decides", () => {
  const steps: PipelineStep[] = [
    { type: "DeleteFromSource" },
    copyStep("/data/Photos", false),
    copyStep("   "),
    copyStep("/elsewhere"),
    copyStep("/data/Photos/Sorted"),
    copyStep("/data"),
  ];
  assert.equal(overlapMessage("/data/Photos", steps), CONTAINS("/data/Photos/Sorted"));
  assert.equal(overlapMessage("/data/Photos", steps.slice(0, 4)), null);
});

// ---- Scan result ----

function group(base_name: string, sizes: number[], metadata: Partial<ShotGroup["metadata"]> | null = null): ShotGroup {
  return {
    base_name,
    files: sizes.map((size_bytes, i) => ({
      path: `/src/${base_name}.${i}`,
      file_type: "Jpeg",
      size_bytes,
      organize_relative_path: null,
    })),
    metadata: metadata as ShotGroup["metadata"],
    organize_anchor: null,
  };
}

test("scan summary counts every group, file and byte", () => {
  assert.deepEqual(scanSummary([]), { groups: 0, files: 0, bytes: 0 });
  const many = Array.from({ length: 51 }, (_, i) => group(`IMG_${i}`, [100, 50]));
  assert.deepEqual(scanSummary(many), { groups: 51, files: 102, bytes: 7650 });
});

test("group details show camera and date only when present and not empty", () => {
  assert.deepEqual(groupDetails(group("a", [1])), { camera: null, date: null });
  assert.deepEqual(groupDetails(group("a", [1], { camera_model: "", date_time: null })), { camera: null, date: null });
  assert.deepEqual(
    groupDetails(group("a", [1], { camera_model: "EOS R5", date_time: "2024-05-01T13:04:05" })),
    { camera: "EOS R5", date: "2024-05-01T13:04:05" },
  );
});

test("state texts", () => {
  assert.equal(runStateText("Complete"), "Complete");
  assert.equal(runStateText("Cleaning"), "Cleaning up...");
  assert.equal(runStateText("Idle"), "Ready");
});

// ---- The followed run ----

function progress(import_id: number, state: PipelineStateName): PipelineProgressPayload {
  return {
    import_id,
    state,
    total_files: 4,
    completed_files: 1,
    total_bytes: 400,
    copied_bytes: 100,
    transferred_bytes: 100,
    total_verify_bytes: 0,
    verified_bytes: 0,
    current_file: null,
    total_shots: 2,
    completed_shots: 0,
    current_shot: null,
    errors: [],
    destination_statuses: [],
  };
}

type Step =
  | ["request"]
  | ["started", number]
  | ["failed"]
  | ["progress", number, PipelineStateName]
  | ["complete", number]
  | ["clear"];

function play(steps: Step[], from: RunState = NO_RUN): RunState {
  let state = from;
  for (const step of steps) {
    switch (step[0]) {
      case "request":
        state = runRequested();
        break;
      case "started":
        state = runStarted(state, step[1]);
        break;
      case "failed":
        state = runStartFailed(state);
        break;
      case "progress":
        state = progressReceived(state, progress(step[1], step[2]));
        break;
      case "complete":
        state = completeReceived(state, step[1]);
        break;
      case "clear":
        state = progressCleared(state);
        break;
    }
  }
  return state;
}

function view(state: RunState) {
  return {
    running: state.running,
    runId: state.runId,
    progress: state.progress ? `${state.progress.import_id}:${state.progress.state}` : null,
    showsProgress: showsProgress(state),
    canCancel: canCancel(state),
  };
}

test("the followed run: answers, progress and ends in every order", () => {
  const cases: Array<[string, Step[], ReturnType<typeof view>]> = [
    [
      "waiting for the answer shows Starting... without Cancel",
      [["request"]],
      { running: true, runId: null, progress: null, showsProgress: true, canCancel: false },
    ],
    [
      "queued run: id known, no progress yet",
      [["request"], ["started", 7]],
      { running: true, runId: 7, progress: null, showsProgress: true, canCancel: true },
    ],
    [
      "progress after the answer",
      [["request"], ["started", 7], ["progress", 7, "Copying"]],
      { running: true, runId: 7, progress: "7:Copying", showsProgress: true, canCancel: true },
    ],
    [
      "terminal progress ends the run and stays on screen",
      [["request"], ["started", 7], ["progress", 7, "Copying"], ["progress", 7, "Complete"], ["complete", 7]],
      { running: false, runId: 7, progress: "7:Complete", showsProgress: true, canCancel: false },
    ],
    [
      "another import's progress is ignored",
      [["request"], ["started", 7], ["progress", 8, "Copying"], ["complete", 8]],
      { running: true, runId: 7, progress: null, showsProgress: true, canCancel: true },
    ],
    [
      "progress before the answer is kept for that id",
      [["request"], ["progress", 8, "Scanning"], ["progress", 7, "Scanning"], ["progress", 7, "Copying"], ["started", 7]],
      { running: true, runId: 7, progress: "7:Copying", showsProgress: true, canCancel: true },
    ],
    [
      "the whole run before the answer",
      [["request"], ["progress", 7, "Copying"], ["progress", 7, "Error"], ["complete", 7], ["started", 7]],
      { running: false, runId: 7, progress: "7:Error", showsProgress: true, canCancel: false },
    ],
    [
      "another id's early events are dropped with the answer",
      [["request"], ["progress", 8, "Complete"], ["complete", 8], ["started", 7]],
      { running: true, runId: 7, progress: null, showsProgress: true, canCancel: true },
    ],
    [
      "dropped from the queue: import-complete alone ends the waiting",
      [["request"], ["started", 7], ["complete", 7]],
      { running: false, runId: 7, progress: null, showsProgress: false, canCancel: false },
    ],
    [
      "dropped from the queue before the answer",
      [["request"], ["complete", 7], ["started", 7]],
      { running: false, runId: 7, progress: null, showsProgress: false, canCancel: false },
    ],
    [
      "a refused start ends the waiting",
      [["request"], ["progress", 7, "Copying"], ["failed"]],
      { running: false, runId: null, progress: null, showsProgress: false, canCancel: false },
    ],
    [
      "a late answer after a refusal changes nothing",
      [["request"], ["failed"], ["started", 7], ["progress", 7, "Copying"]],
      { running: false, runId: null, progress: null, showsProgress: false, canCancel: false },
    ],
    [
      "another folder clears the final progress",
      [["request"], ["started", 7], ["progress", 7, "Cancelled"], ["clear"]],
      { running: false, runId: 7, progress: null, showsProgress: false, canCancel: false },
    ],
    [
      "a second run forgets the first",
      [["request"], ["started", 7], ["progress", 7, "Complete"], ["request"], ["progress", 7, "Copying"], ["started", 9]],
      { running: true, runId: 9, progress: null, showsProgress: true, canCancel: true },
    ],
  ];
  for (const [name, steps, expected] of cases) assert.deepEqual(view(play(steps)), expected, name);
});

test("no run requested: events change nothing", () => {
  const state = play([["progress", 7, "Copying"], ["complete", 7], ["started", 7]]);
  assert.equal(state, NO_RUN);
});

test("a finished run says where it filed its files: each enabled destination and its template's folders", () => {
  const steps: PipelineStep[] = [
    { ...copyStep("/Sorted/"), path_template: "{year}/{month}/{original_filename}" },
    copyStep("/Off", false),
    { ...copyStep("/Flat"), path_template: "{original_filename}.{original_extension}" },
  ];
  const done = { ...progress(1, "Complete"), completed_files: 3 };
  assert.deepEqual(filedWhere(done, steps), ["/Sorted/{year}/{month}/", "/Flat/"]);
  assert.deepEqual(filedWhere({ ...done, state: "Copying" }, steps), []);
  assert.deepEqual(filedWhere({ ...done, completed_files: 0 }, steps), []);
});
