import { test } from "node:test";
import assert from "node:assert/strict";
import type { AppConfig, CopyToDirectoryStep, DeviceInfo, PipelineConfig, ShotGroup } from "../src/client/types";
import {
  isDirty,
  keepingCompletedTour,
  logLimitProblem,
  validatePipelineDestinations,
  validationIssues,
  withCardLabel,
  withoutCard,
} from "../src/views/settings/config-rules";
import { newDestination } from "../src/views/settings/pipeline-steps";
import { SettingsModel, type SettingsApi } from "../src/views/settings/settings-model";
import { appConfig } from "./fixtures";

const dest = (root: string, enabled = true): CopyToDirectoryStep => ({ ...newDestination(), destination_root: root, enabled });

function pipeline(steps: PipelineConfig["steps"], enabled = true): PipelineConfig {
  return {
    steps,
    enabled,
    time_priority: "NewestFirst",
    auto_delete_after_verify: false,
    notify_on_start: false,
    notify_on_complete: true,
    notify_on_error: true,
  };
}

function config(overrides: Partial<AppConfig> = {}): AppConfig {
  return appConfig({
    auto_import: pipeline([dest("/photos")]),
    organize: pipeline([dest("/organized")]),
    ...overrides,
  });
}

// ---- Rules ----

test("validation: one issue per enabled destination without a folder in an enabled pipeline", () => {
  const DELETE = { type: "DeleteFromSource" } as const;
  const cases: Array<[string, PipelineConfig, number[]]> = [
    ["all folders set", pipeline([dest("/a"), dest("/b")]), []],
    ["blank after trimming", pipeline([dest("/a"), dest("  ")]), [2]],
    ["disabled destination", pipeline([dest("", false), dest("")]), [2]],
    ["disabled pipeline", pipeline([dest(""), dest("")], false), []],
    ["other steps not counted", pipeline([DELETE, dest("/a"), DELETE, dest("")]), [2]],
  ];
  for (const [name, p, numbers] of cases) {
    assert.deepEqual(
      validatePipelineDestinations(p, "organize", "Organize Pipeline").map((i) => i.destinationIndex),
      numbers,
      name,
    );
  }
  const issues = validationIssues(
    config({
      auto_import: pipeline([dest("")]),
      organize: pipeline([dest("/x"), dest("")]),
      profiles: [{ name: "p", config: pipeline([dest("")]) }],
    }),
  );
  assert.deepEqual(issues, [
    {
      pipelineKey: "auto_import",
      pipelineLabel: "Card Import Pipeline",
      destinationIndex: 1,
      message: "Card Import Pipeline: pick a destination folder for Destination 1 before saving.",
    },
    {
      pipelineKey: "organize",
      pipelineLabel: "Organize Pipeline",
      destinationIndex: 2,
      message: "Organize Pipeline: pick a destination folder for Destination 2 before saving.",
    },
  ]);
});

test("dirty only when both copies exist and differ; an undone edit is clean", () => {
  const saved = config();
  const edited = { ...saved, general: { ...saved.general, start_on_boot: false } };
  const undone = { ...edited, general: { ...edited.general, start_on_boot: true } };
  assert.equal(isDirty(null, saved), false);
  assert.equal(isDirty(saved, null), false);
  assert.equal(isDirty(structuredClone(saved), saved), false);
  assert.equal(isDirty(edited, saved), true);
  assert.equal(isDirty(undone, saved), false);
});

test("log limits: a whole number within the field's range, nothing else", () => {
  const days = "Log retention (days) must be a whole number from 1 to 365.";
  const size = "Log size limit (MB) must be a whole number from 10 to 1000.";
  const cases: Array<["log_retention_days" | "log_max_size_mb", string, string | null]> = [
    ["log_retention_days", "1", null],
    ["log_retention_days", " 365 ", null],
    ["log_retention_days", "007", null],
    ["log_retention_days", "0", days],
    ["log_retention_days", "366", days],
    ["log_retention_days", "5000", days],
    ["log_retention_days", "12.7", days],
    ["log_retention_days", "-3", days],
    ["log_retention_days", "", days],
    ["log_retention_days", "1e2", days],
    ["log_max_size_mb", "10", null],
    ["log_max_size_mb", "1000", null],
    ["log_max_size_mb", "9", size],
    ["log_max_size_mb", "1001", size],
  ];
  for (const [limit, text, expected] of cases) assert.equal(logLimitProblem(limit, text), expected, `${limit} ${JSON.stringify(text)}`);
});

test("allowed cards are edited and removed by serial, every entry with it", () => {
  const c = config({
    allowed_cards: [
      { volume_serial: "AAAA-0001", label: "one" },
      { volume_serial: "BBBB-0002", label: "two" },
      { volume_serial: "AAAA-0001", label: "again" },
    ],
  });
  assert.deepEqual(
    withCardLabel(c, "AAAA-0001", "renamed").allowed_cards.map((card) => card.label),
    ["renamed", "two", "renamed"],
  );
  assert.deepEqual(withoutCard(c, "AAAA-0001").allowed_cards, [{ volume_serial: "BBBB-0002", label: "two" }]);
});

test("a save never turns a completed tour back to not completed", () => {
  const open = config();
  const done = config({ general: { ...open.general, onboarding_completed: true } });
  assert.equal(keepingCompletedTour(open, done).general.onboarding_completed, true);
  assert.equal(keepingCompletedTour(open, null).general.onboarding_completed, false);
  assert.equal(keepingCompletedTour(done, open).general.onboarding_completed, true);
  assert.equal(keepingCompletedTour(open, open), open);
});

// ---- The panel's model, against a scripted client ----

interface Fake {
  api: SettingsApi;
  calls: Array<[string, unknown?]>;
  stored: AppConfig;
  saveFails: string | null;
  emit(event: "device-connected" | "device-disconnected", payload: unknown): void;
  scans: Map<string, ShotGroup[]>;
  listeners: number;
}

function fakeApi(initial: AppConfig, devices: DeviceInfo[] = []): Fake {
  const handlers = new Map<string, Set<(payload: never) => void>>();
  const fake: Fake = {
    calls: [],
    stored: initial,
    saveFails: null,
    scans: new Map(),
    get listeners() {
      return [...handlers.values()].reduce((n, set) => n + set.size, 0);
    },
    emit(event, payload) {
      for (const handler of handlers.get(event) ?? []) handler(payload as never);
    },
    api: {
      getConfig: async () => {
        fake.calls.push(["get_config"]);
        return structuredClone(fake.stored);
      },
      saveConfig: async (c) => {
        fake.calls.push(["save_config", c]);
        if (fake.saveFails) throw fake.saveFails;
        fake.stored = structuredClone(c);
        return null;
      },
      listDevices: async () => devices,
      scanDevice: async (mountPoint) => {
        fake.calls.push(["scan_device", mountPoint]);
        return fake.scans.get(mountPoint) ?? [];
      },
      previewPipeline: async (c, sample) => {
        fake.calls.push(["preview_pipeline", { config: c, sample }]);
        if (sample === "/bad") throw "Scan task failed: gone";
        return [`${c.steps.length} steps on ${sample}`];
      },
      appVersion: async () => "0.8.2",
      checkDestinationFolder: async (folder) => {
        fake.calls.push(["check_destination_folder", folder]);
        const path = folder.replace(/^~(?=\/|$)/, "/home/ana");
        return { path, problem: null, exists: true };
      },
      listen: async (event, handler) => {
        let set = handlers.get(event);
        if (!set) handlers.set(event, (set = new Set()));
        set.add(handler as (payload: never) => void);
        return () => set.delete(handler as (payload: never) => void);
      },
    },
  };
  return fake;
}

// Taken before any test fakes the timers: lets pending promise callbacks run.
const realSetImmediate = setImmediate;
const settle = () => new Promise((resolve) => realSetImmediate(resolve));

async function started(initial: AppConfig, devices: DeviceInfo[] = [], focusTab?: "organize") {
  const fake = fakeApi(initial, devices);
  const dirtyReports: boolean[] = [];
  const model = new SettingsModel(fake.api, focusTab, (dirty) => dirtyReports.push(dirty));
  model.start();
  await settle();
  return { fake, model, dirtyReports };
}

const card = (mount_point: string, is_camera_card = true): DeviceInfo => ({
  mount_point,
  label: null,
  capacity_bytes: null,
  is_camera_card,
  volume_serial: null,
});

test("loading, editing and undoing: dirtiness is reported after every change", async () => {
  const { model, dirtyReports } = await started(config());
  assert.equal(model.version.value, "0.8.2");
  assert.equal(model.tab.value, "auto_import");
  model.edit((c) => ({ ...c, auto_import_mode: "AnyCard" }));
  model.edit((c) => ({ ...c, auto_import_mode: "AllowList" }));
  assert.deepEqual(dirtyReports, [false, false, true, false]);
  model.dispose();
});

test("a blocked save switches to the first issue's tab and sends nothing", async () => {
  const { fake, model } = await started(config({ organize: pipeline([dest("/o"), dest(" ")]) }));
  assert.equal(await model.save(), false);
  assert.equal(model.tab.value, "organize");
  assert.equal(model.saveError.value, "Organize Pipeline: pick a destination folder for Destination 2 before saving.");
  assert.ok(!fake.calls.some(([cmd]) => cmd === "save_config"));
  model.dispose();
});

test("a refused save shows the refusal word for word; the next edit clears it", async () => {
  const { fake, model } = await started(config());
  const refusal =
    "Cannot save configuration while an import is active or queued. Wait for all imports to finish, then try again.";
  fake.saveFails = refusal;
  model.edit((c) => ({ ...c, auto_import_mode: "Never" }));
  assert.equal(await model.save(), false);
  assert.equal(model.saveError.value, refusal);
  assert.equal(model.saving.value, false);
  assert.equal(model.dirty.value, true);
  model.edit((c) => ({ ...c, auto_import_mode: "AnyCard" }));
  assert.equal(model.saveError.value, null);
  model.dispose();
});

test("a successful save sends the whole copy, is clean and flashes Saved for two seconds", async (t) => {
  t.mock.timers.enable(["setTimeout"]);
  const { fake, model } = await started(config());
  model.edit((c) => ({ ...c, general: { ...c.general, log_retention_days: 12 } }));
  assert.equal(await model.save(), true);
  const [, sent] = fake.calls.filter(([cmd]) => cmd === "save_config")[0];
  assert.deepEqual(sent, model.working.value);
  assert.equal(model.dirty.value, false);
  assert.equal(model.savedFlash.value, true);
  t.mock.timers.tick(1999);
  assert.equal(model.savedFlash.value, true);
  t.mock.timers.tick(1);
  assert.equal(model.savedFlash.value, false);
  model.dispose();
});

test("saved as stored: ~ spelt out as the home folder, no empty folder level", async () => {
  const { fake, model } = await started(config({ auto_import: pipeline([dest("~/Pictures"), dest("/b")]) }));
  model.mutatePipeline("auto_import", (p) => ({
    ...p,
    steps: p.steps.map((s, i) => (i === 1 ? { ...s, path_template: "/{year}//{month}/{original_filename}" } : s)),
  }));
  assert.equal(await model.save(), true);
  const [, sent] = fake.calls.find(([cmd]) => cmd === "save_config")!;
  const steps = (sent as AppConfig).auto_import.steps as Array<{ destination_root: string; path_template: string }>;
  assert.deepEqual(
    steps.map((s) => s.destination_root),
    ["/home/ana/Pictures", "/b"],
  );
  assert.equal(steps[1]!.path_template, "{year}/{month}/{original_filename}");
  assert.equal(model.dirty.value, false);
  model.dispose();
});

test("log limits are typed freely and checked on save", async () => {
  const { fake, model } = await started(config());
  // Backspacing 30 and typing 7 gives 7: no default comes back in between.
  for (const text of ["3", "", "7"]) model.setLimitText("log_retention_days", text);
  assert.equal(model.limitText("log_retention_days"), "7");
  assert.equal(model.working.value?.general.log_retention_days, 7);

  model.setLimitText("log_retention_days", "5000");
  model.setLimitText("log_max_size_mb", "");
  assert.equal(model.dirty.value, true, "a field left empty is an unsaved edit");
  assert.equal(model.issues.value.length, 0, "nothing is checked while typing");
  model.tab.value = "auto_import";
  assert.equal(await model.save(), false);
  assert.ok(!fake.calls.some(([cmd]) => cmd === "save_config"));
  assert.equal(model.tab.value, "general");
  assert.deepEqual(model.limitProblems.value, {
    log_retention_days: "Log retention (days) must be a whole number from 1 to 365.",
    log_max_size_mb: "Log size limit (MB) must be a whole number from 10 to 1000.",
  });
  assert.equal(
    model.saveError.value,
    "Log retention (days) must be a whole number from 1 to 365. Log size limit (MB) must be a whole number from 10 to 1000.",
  );

  // Editing a field ends its own complaint and the alert; the other field's mark stays.
  model.setLimitText("log_retention_days", "90");
  assert.deepEqual(Object.keys(model.limitProblems.value), ["log_max_size_mb"]);
  assert.equal(model.saveError.value, null);
  model.setLimitText("log_max_size_mb", "250");
  assert.equal(await model.save(), true);
  assert.deepEqual([fake.stored.general.log_retention_days, fake.stored.general.log_max_size_mb], [90, 250]);
  assert.equal(model.dirty.value, false);
  model.dispose();
});

test("a stored log limit out of range is refused until it is mended", async () => {
  const stored = config();
  stored.general.log_retention_days = 5000;
  const { fake, model } = await started(stored);
  assert.equal(model.limitText("log_retention_days"), "5000");
  model.edit((c) => ({ ...c, auto_import_mode: "Never" }));
  assert.equal(await model.save(), false);
  assert.ok(!fake.calls.some(([cmd]) => cmd === "save_config"));
  model.dispose();
});

test("a tour completed after the panel loaded stays completed through a Settings save", async () => {
  const { fake, model } = await started(config());
  // The shell records the finished tour on a freshly read configuration.
  fake.stored = { ...fake.stored, general: { ...fake.stored.general, onboarding_completed: true } };
  model.edit((c) => ({ ...c, general: { ...c.general, start_on_boot: false } }));
  assert.equal(await model.save(), true);
  assert.equal(fake.stored.general.onboarding_completed, true);
  assert.equal(fake.stored.general.start_on_boot, false);
  assert.equal(model.dirty.value, false);
  model.dispose();
});

test("unticking delete confirmation only asks; Keep Enabled leaves it on", async () => {
  const { model } = await started(config());
  model.setConfirmBeforeDelete(false);
  assert.equal(model.disableConfirmOpen.value, true);
  assert.equal(model.working.value?.general.confirm_before_delete, true);
  model.keepConfirmation();
  assert.equal(model.disableConfirmOpen.value, false);
  assert.equal(model.dirty.value, false);
  model.setConfirmBeforeDelete(false);
  model.confirmDisable();
  assert.equal(model.working.value?.general.confirm_before_delete, false);
  model.dispose();
});

test("the sample card: first camera card, cleared on removal, replaced only when none is chosen", async () => {
  const group: ShotGroup = { base_name: "IMG_0001", files: [], metadata: null, organize_anchor: null };
  const fake0 = fakeApi(config(), [card("/media/usb", false), card("/media/a"), card("/media/b")]);
  fake0.scans.set("/media/a", [group]);
  const model = new SettingsModel(fake0.api, "organize", () => {});
  model.start();
  await settle();
  assert.equal(model.tab.value, "organize");
  assert.equal(model.sampleCard.value, "/media/a");
  assert.equal(model.exampleGroup.value, group);

  fake0.emit("device-connected", card("/media/c"));
  assert.equal(model.sampleCard.value, "/media/a");
  fake0.emit("device-disconnected", "/media/b");
  assert.equal(model.sampleCard.value, "/media/a");
  fake0.emit("device-disconnected", "/media/a");
  assert.equal(model.sampleCard.value, null);
  assert.equal(model.exampleGroup.value, null);
  fake0.emit("device-connected", card("/media/usb2", false));
  assert.equal(model.sampleCard.value, null);
  fake0.emit("device-connected", card("/media/c"));
  await settle();
  assert.equal(model.sampleCard.value, "/media/c");
  assert.equal(model.exampleGroup.value, null, "a card without shot groups gives no example");

  model.dispose();
  assert.equal(fake0.listeners, 0);
});

test("previews: one shared 500 ms timer, lines per pipeline, errors as a line, edits empty them", async (t) => {
  t.mock.timers.enable(["setTimeout"]);
  const { fake, model } = await started(config(), [card("/media/a")]);
  const previews = () => fake.calls.filter(([cmd]) => cmd === "preview_pipeline");

  model.refreshPreview("auto_import");
  t.mock.timers.tick(300);
  model.refreshPreview("auto_import");
  t.mock.timers.tick(499);
  assert.equal(previews().length, 0);
  t.mock.timers.tick(1);
  assert.equal(previews().length, 1);
  assert.equal(model.previewLoading.value.auto_import, true);
  await settle();
  assert.deepEqual(model.previewLines.value, { auto_import: ["1 steps on /media/a"], organize: [] });
  assert.equal(model.previewLoading.value.auto_import, false);

  // A request on the other tab within 500 ms replaces this one.
  model.refreshPreview("auto_import");
  t.mock.timers.tick(100);
  model.refreshPreview("organize");
  t.mock.timers.tick(500);
  await settle();
  assert.equal(previews().length, 2);
  assert.deepEqual(model.previewLines.value.organize, ["1 steps on /media/a"]);

  model.mutatePipeline("auto_import", (p) => ({ ...p, steps: [...p.steps, dest("/b")] }));
  assert.deepEqual(model.previewLines.value, { auto_import: [], organize: ["1 steps on /media/a"] });
  model.copyFromOther("organize");
  assert.deepEqual(model.previewLines.value.organize, []);
  assert.deepEqual(model.working.value?.organize.steps, model.working.value?.auto_import.steps);

  model.sampleCard.value = "/bad";
  model.refreshPreview("organize");
  t.mock.timers.tick(500);
  await settle();
  assert.deepEqual(model.previewLines.value.organize, ["Preview error: Scan task failed: gone"]);

  // Closing the panel cancels a pending request.
  model.refreshPreview("organize");
  model.dispose();
  t.mock.timers.tick(1000);
  assert.equal(previews().length, 3);
});

test("without a sample card a refresh does nothing", async (t) => {
  t.mock.timers.enable(["setTimeout"]);
  const { fake, model } = await started(config());
  model.refreshPreview("auto_import");
  t.mock.timers.tick(1000);
  assert.equal(fake.calls.filter(([cmd]) => cmd === "preview_pipeline").length, 0);
  model.dispose();
});
