import { test } from "node:test";
import assert from "node:assert/strict";
import type { CopyToDirectoryStep, FileFilter, PipelineConfig, ShotGroup } from "../src/client/types";
import {
  addDestination,
  destinationsOf,
  exampleMetadataFor,
  lacksFolder,
  newDestination,
  removeDestination,
  updateDestination,
  withFileKind,
  withStepsOf,
} from "../src/views/settings/pipeline-steps";

const dest = (root: string, enabled = true): CopyToDirectoryStep => ({ ...newDestination(), destination_root: root, enabled });
const DELETE = { type: "DeleteFromSource" } as const;

function pipeline(...steps: PipelineConfig["steps"]): PipelineConfig {
  return {
    steps,
    enabled: true,
    time_priority: "NewestFirst",
    auto_delete_after_verify: true,
    notify_on_start: false,
    notify_on_complete: true,
    notify_on_error: true,
  };
}

const roots = (p: PipelineConfig) => p.steps.map((s) => (s.type === "CopyToDirectory" ? s.destination_root : "DELETE"));

test("destinations are counted among copy steps only; other steps keep their places", () => {
  const p = pipeline(DELETE, dest("/a"), DELETE, dest("/b"));
  const cases: Array<[string, PipelineConfig, string[]]> = [
    ["update 0", updateDestination(p, 0, dest("/x")), ["DELETE", "/x", "DELETE", "/b"]],
    ["update 1", updateDestination(p, 1, dest("/x")), ["DELETE", "/a", "DELETE", "/x"]],
    ["update past the end", updateDestination(p, 2, dest("/x")), ["DELETE", "/a", "DELETE", "/b"]],
    ["remove 0", removeDestination(p, 0), ["DELETE", "DELETE", "/b"]],
    ["remove 1", removeDestination(p, 1), ["DELETE", "/a", "DELETE"]],
    ["remove past the end", removeDestination(p, 5), ["DELETE", "/a", "DELETE", "/b"]],
    ["add", addDestination(p), ["DELETE", "/a", "DELETE", "/b", ""]],
  ];
  for (const [name, result, expected] of cases) assert.deepEqual(roots(result), expected, name);
  assert.deepEqual(roots(p), ["DELETE", "/a", "DELETE", "/b"], "the input is not changed");
});

test("removing the first of two destinations leaves the former second as destination 0", () => {
  const p = removeDestination(pipeline(dest("/first"), dest("/second")), 0);
  assert.deepEqual(destinationsOf(p).map((s) => s.destination_root), ["/second"]);
});

test("a new destination has the editor's defaults in the native key order", () => {
  assert.equal(
    JSON.stringify(addDestination(pipeline()).steps[0]),
    '{"type":"CopyToDirectory","destination_root":"","path_template":"{year}/{year}-{month}-{day}/{original_filename}.{original_extension}",' +
      '"file_filter":{"jpeg":true,"raw":true,"sidecar":true,"video":true},"copy_priority":"NoPriority",' +
      '"duplicate_strategy":"OverwriteIfTimeMatches","transfer_mode":"Copy","enabled":true}',
  );
});

test("copying the other pipeline's steps keeps this pipeline's settings and shares nothing", () => {
  const own = { ...pipeline(dest("/own")), time_priority: "OldestFirst" as const, notify_on_start: true };
  const other = { ...pipeline(dest("/other"), DELETE), auto_delete_after_verify: false };
  const result = withStepsOf(own, other);
  assert.deepEqual(roots(result), ["/other", "DELETE"]);
  assert.deepEqual({ ...result, steps: own.steps }, own);
  (result.steps[0] as CopyToDirectoryStep).destination_root = "/changed";
  assert.equal((other.steps[0] as CopyToDirectoryStep).destination_root, "/other");
});

test("a file type can be switched off only while another stays on", () => {
  const all: FileFilter = { jpeg: true, raw: true, sidecar: true, video: true };
  const rawOnly: FileFilter = { jpeg: false, raw: true, sidecar: false, video: false };
  assert.deepEqual(withFileKind(all, "video", false), { ...all, video: false });
  assert.equal(withFileKind(rawOnly, "raw", false), null);
  assert.deepEqual(withFileKind(rawOnly, "jpeg", true), { ...rawOnly, jpeg: true });
});

test("a folder is missing only for an enabled destination whose folder is blank", () => {
  const cases: Array<[CopyToDirectoryStep, boolean]> = [
    [dest(""), true],
    [dest("  \t"), true],
    [dest("/photos"), false],
    [dest("", false), false],
  ];
  for (const [step, missing] of cases) assert.equal(lacksFolder(step), missing, JSON.stringify(step.destination_root));
});

test("example metadata follows the destination's file types", () => {
  const metadata = {
    date_time: "2024-05-01T10:00:00",
    camera_make: "Canon",
    camera_model: "Canon EOS R5",
    camera_serial: null,
    lens_model: null,
    artist: null,
    copyright: null,
    original_filename: "IMG_0001",
    original_extension: "JPG",
  };
  const file = (path: string, file_type: ShotGroup["files"][number]["file_type"]) => ({
    path,
    file_type,
    size_bytes: 1,
    organize_relative_path: null,
  });
  const full: ShotGroup = {
    base_name: "IMG_0001",
    files: [
      file("/media/card.1/DCIM/IMG_0001.JPG", "Jpeg"),
      file("/media/card.1/DCIM/IMG_0001.xmp", "Sidecar"),
      file("/media/card.1/DCIM/IMG_0001.CR2", { Raw: "CR2" }),
      file("/media/card.1/DCIM/IMG_0001.mp4", "Video"),
    ],
    metadata,
    organize_anchor: null,
  };
  const jpegOnly: ShotGroup = { ...full, files: [full.files[0]] };
  const noMetadata: ShotGroup = { ...full, metadata: null };
  const only = (kinds: Partial<FileFilter>): FileFilter => ({ jpeg: false, raw: false, sidecar: false, video: false, ...kinds });
  const ext = (group: ShotGroup | null, filter: FileFilter) => exampleMetadataFor(group, filter)?.original_extension ?? null;

  const cases: Array<[string, ShotGroup | null, FileFilter, string | null]> = [
    ["no group", null, only({ jpeg: true }), null],
    ["jpeg on", full, only({ jpeg: true, raw: true }), "JPG"],
    ["raw before sidecar and video", full, only({ raw: true, sidecar: true, video: true }), "CR2"],
    ["sidecar, case kept", full, only({ sidecar: true, video: true }), "xmp"],
    ["video", full, only({ video: true }), "mp4"],
    ["raw only, no raw file", jpegOnly, only({ raw: true }), null],
    ["raw only, no metadata", noMetadata, only({ raw: true }), null],
    ["nothing on", full, only({}), "JPG"],
  ];
  for (const [name, group, filter, expected] of cases) assert.equal(ext(group, filter), expected, name);
  assert.deepEqual(exampleMetadataFor(full, only({ raw: true })), { ...metadata, original_extension: "CR2" });
});
