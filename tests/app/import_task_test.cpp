/*
 * Drives imports from start to finish and checks what the user gets to see: events, activity
 * entries, notifications and tooltips, and their order. Each test sets a script that plays the
 * pipeline run, starts imports through the fixture, waits until the manager is idle and then reads
 * the recording UI. Gates and blocking scripts hold runs at chosen points, so that queueing,
 * cancelling and batching do not depend on timing. Further tests call the message builders and the
 * delete question directly, without a task. Code that touches the manager itself takes its mutex
 * first, also from within UI hooks.
 */
#include "app/import_task.h"

#include <algorithm>
#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "import_manager/events.h"
#include "pipeline/manifest.h"
#include "support/import_fakes.h"

namespace quarvelline::testing {
namespace {

using Kind = UiRecord::Kind;

// Position of the first record matching, or npos.
std::size_t position_of(const std::vector<UiRecord>& records, Kind kind, std::string_view name,
                        std::optional<std::uint64_t> import_id = std::nullopt) {
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto& r = records[i];
    if (r.kind != kind || r.name != name) continue;
    // A record without an import_id is read as id 0, so it does not match a search for a real
    // import, whose ids begin at 1.
    if (import_id && r.payload.value("import_id", std::uint64_t{0}) != *import_id) continue;
    return i;
  }
  // npos is the largest value of its type, so a missing record on the left side of EXPECT_LT makes
  // the check fail.
  return std::string::npos;
}

// A run that waits until the test opens the gate.
class Gate {
 public:
  // May be called once per gate, because a second set_value on the same promise throws.
  void open() { promise_.set_value(); }
  void wait() { future_.wait(); }

 private:
  std::promise<void> promise_;
  // Initialised from promise_, so it must be declared after it. The shared future can be waited on
  // more than once, unlike a plain one that has been read.
  std::shared_future<void> future_ = promise_.get_future().share();
};

using SerialImportTask = ImportFixture;

// Follows one card import that asks before deleting and is approved, through every channel that
// reports it.
TEST_F(SerialImportTask, CardRunSendsItsEventsInOrderAndLeavesTheManager) {
  // Answers from inside the event hook. The hook locks the manager's mutex, so the event has to be
  // emitted without that mutex held, or the run would wait on itself.
  ui->on_emit = [this](std::string_view name, const nlohmann::ordered_json& payload) {
    if (name != event::kConfirmDelete) return;
    std::lock_guard lock(services.manager->mutex);
    EXPECT_TRUE(manager().confirm_delete(payload["import_id"].get<std::uint64_t>(), true).has_value());
  };
  // The answer decides files_deleted, so "2 deleted from source" in the outcome below proves that
  // the approval reached the run.
  pipeline->script = [](const PipelineRun& run) {
    PipelineStatus scanning;
    scanning.state = PipelineState::Scanning;
    run.reporter.emit_progress(scanning);
    const bool approved = run.delete_policy->confirm_delete_callback(2, 100);
    auto result = FakePipeline::complete_run(run, 2);
    result.summary.files_copied = 2;
    result.summary.files_deleted = approved ? 2 : 0;
    return result;
  };
  PipelineConfig config = marked_pipeline("/dest");
  config.auto_delete_after_verify = true;
  GeneralConfig general;
  general.confirm_before_delete = true;

  const auto id = start(card_source("/media/CARD", "CARD", "1A2B-3C4D"), config, general);
  ASSERT_TRUE(ui->wait_for([&] { return idle(); }));
  // Waits for the worker threads to end, so that nothing is added to the recording while it is
  // being checked.
  tasks.join_all();

  const auto names = ui->event_names_of(id);
  ASSERT_FALSE(names.empty());
  // A missing name gives the index one past the last event, so an expected event that never came
  // is not mistaken for an early one.
  const auto first = [&](std::string_view n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  EXPECT_EQ(first(event::kImportStarted), 0);
  EXPECT_LT(first(event::kImportStarted), first(event::kPipelineProgress));
  EXPECT_LT(first(event::kPipelineProgress), first(event::kConfirmDelete));
  EXPECT_LT(first(event::kConfirmDelete), first(event::kImportSummary));
  EXPECT_LT(first(event::kImportSummary), first(event::kImportComplete));
  EXPECT_EQ(names.back(), event::kImportComplete);
  EXPECT_EQ(std::count(names.begin(), names.end(), event::kImportComplete), 1);

  const auto records = ui->records();
  EXPECT_LT(position_of(records, Kind::Activity, "Import started from CARD"),
            position_of(records, Kind::Event, event::kImportStarted));
  EXPECT_LT(position_of(records, Kind::Notification, "Import Started"),
            position_of(records, Kind::Event, event::kImportStarted));
  // The tooltip goes back to the product name before the outcome is reported.
  const auto reset =
      std::find_if(records.rbegin(), records.rend(), [](const UiRecord& r) { return r.kind == Kind::Tooltip; });
  // The search runs from the back, so this is the last tooltip set during the import.
  ASSERT_NE(reset, records.rend());
  EXPECT_EQ(reset->name, "Quarvelline");
  // Turns the reverse iterator into a forward index: with ten records and a match on the last,
  // rend - reset is 10 and the index is 9.
  EXPECT_LT(static_cast<std::size_t>(records.rend() - reset - 1),
            position_of(records, Kind::Event, event::kImportSummary));

  EXPECT_EQ(ui->events(event::kImportStarted).at(0).payload.dump(),
            R"({"import_id":1,"label":"CARD","mount_point":"/media/CARD"})");
  EXPECT_EQ(ui->events(event::kImportComplete).at(0).payload.dump(),
            R"({"import_id":1,"label":"CARD","mount_point":"/media/CARD"})");
  // file_count follows import_id, which is not alphabetical order, so comparing the dumped text
  // also fixes the order in which the keys are sent.
  EXPECT_EQ(ui->events(event::kConfirmDelete).at(0).payload.dump(),
            R"({"import_id":1,"file_count":2,"total_bytes":100})");

  const auto activity = ui->of(Kind::Activity);
  ASSERT_EQ(activity.size(), 2u);
  EXPECT_EQ(activity[1].name, "Import complete: 2 copied, 2 deleted from source");
  EXPECT_EQ(activity[1].payload, "Info");

  const auto notes = ui->of(Kind::Notification);
  ASSERT_EQ(notes.size(), 3u);  // started, copying done, batch
  EXPECT_EQ(notes[0].payload, "Importing from CARD");
  EXPECT_EQ(notes[2].name, "Import Complete");
  EXPECT_EQ(notes[2].payload, "2 files copied successfully. Safe to remove card(s).");

  const auto calls = pipeline->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].has_delete_policy);
  EXPECT_TRUE(calls[0].auto_delete);
  EXPECT_TRUE(calls[0].confirm_before_delete);
  EXPECT_EQ(calls[0].source_kind, SourceKind::Card);
  // The manifest identity of a card is its mount point together with the volume id given to
  // card_source.
  EXPECT_EQ(calls[0].source_info, (SourceInfo{"/media/CARD", "1A2B-3C4D"}));
}

// Three imports are started while the first is held, so the other two must queue. Each has its own
// pipeline mark and source, which shows up any mix-up when the queue moves on.
TEST_F(SerialImportTask, QueuedImportsRunInOrderEachWithItsOwnPipelineAndSource) {
  Gate gate;
  pipeline->script = [&gate](const PipelineRun& run) {
    // Without this hold the first import could finish before the second was started, and nothing
    // would ever be queued.
    if (run.context.import_id == 1) gate.wait();
    return FakePipeline::complete_run(run);
  };
  GeneralConfig general;
  general.confirm_before_delete = false;
  PipelineConfig card_config = marked_pipeline("A");
  card_config.auto_delete_after_verify = true;

  EXPECT_EQ(start(card_source("/media/ONE", "ONE"), card_config, general), 1u);
  EXPECT_EQ(start(folder_source("/photos/in"), marked_pipeline("B")), 2u);
  EXPECT_EQ(start(card_source("/media/TWO", "TWO", "0000-0002"), marked_pipeline("C")), 3u);
  gate.open();
  ASSERT_TRUE(ui->wait_for([&] { return idle() && ui->events(event::kImportComplete).size() == 3; }));
  tasks.join_all();

  const auto calls = pipeline->calls();
  ASSERT_EQ(calls.size(), 3u);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].import_id, i + 1);
    // The marks follow the ids: import 1 carries A, import 2 carries B and import 3 carries C.
    // Another letter would mean a queued import ran with someone else's pipeline.
    EXPECT_EQ(mark_of(calls[i].pipeline), std::string(1, static_cast<char>('A' + i)));
  }
  EXPECT_EQ(calls[1].source_kind, SourceKind::Folder);
  // An organize run works on a folder, so it gets neither a delete policy nor source info; the
  // card import after it gets both.
  EXPECT_FALSE(calls[1].has_delete_policy);
  EXPECT_EQ(calls[1].source_info, std::nullopt);
  EXPECT_EQ(calls[2].source_info, (SourceInfo{"/media/TWO", "0000-0002"}));
  // The general settings go down the chain unchanged.
  EXPECT_TRUE(calls[2].has_delete_policy);
  // This false was passed with the first start only. Imports 2 and 3 came out of the queue, so
  // they show what was handed on to them.
  EXPECT_FALSE(calls[2].confirm_before_delete);

  const auto records = ui->records();
  for (std::uint64_t id : {2u, 3u}) {
    EXPECT_LT(position_of(records, Kind::Event, event::kImportQueued, id),
              position_of(records, Kind::Event, event::kImportStarted, id));
    // In serial mode the previous import must have sent its last event before the next one
    // announces its start.
    EXPECT_LT(position_of(records, Kind::Event, event::kImportComplete, id - 1),
              position_of(records, Kind::Event, event::kImportStarted, id));
  }
  const auto organize_started = ui->events(event::kImportStarted).at(1).payload;
  EXPECT_EQ(organize_started.dump(), R"({"import_id":2,"label":"/photos/in","mount_point":"/photos/in"})");

  std::vector<UiRecord> batch;
  for (const auto& note : ui->of(Kind::Notification)) {
    if (note.name == "Import Complete" || note.name == "Import Error") batch.push_back(note);
  }
  // A whole queue yields one closing notification, which adds up the files of all its runs: one
  // each from three runs gives 3.
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0].payload, "3 files copied successfully. Safe to remove card(s).");
}

// Checks the wording of the outcome for each final state, calling the builder with plain values
// and no running import.
TEST(ImportOutcomeMessage, FollowsTheFinalStateAndTheSummary) {
  ImportSummary full;
  full.files_copied = 120;
  full.files_skipped = 3;
  full.files_deleted = 120;
  ImportSummary every = full;
  every.files_moved = 4;
  every.verification_failures = 1;
  // records matters only for a completed run without a summary, and errors only for a run that
  // neither completed nor was cancelled.
  struct Case {
    PipelineState state;
    std::optional<ImportSummary> summary;
    std::size_t records, errors;
    std::string expected;
    std::optional<CancelReason> reason = std::nullopt;
  };
  // With a summary, the copied count is always shown, even as 0, and the other counts only when
  // they are above zero. Without one, the number of records takes its place, so 7 records read "7
  // files copied". A cancelled run ignores all counts and names a cause only for a removed card or
  // a quit. Any other state, even the unfinished Verifying, is worded as finished with errors.
  const Case cases[] = {
      {PipelineState::Complete, full, 0, 0, "Import complete: 120 copied, 3 skipped, 120 deleted from source"},
      {PipelineState::Complete, every, 0, 0,
       "Import complete: 120 copied, 3 skipped, 4 moved, 1 verification failures, 120 deleted from source"},
      {PipelineState::Complete, ImportSummary{}, 0, 0, "Import complete: 0 copied"},
      {PipelineState::Complete, std::nullopt, 7, 0, "Import complete: 7 files copied"},
      {PipelineState::Cancelled, full, 5, 2, "Import cancelled"},
      {PipelineState::Cancelled, std::nullopt, 0, 0, "Import cancelled"},
      {PipelineState::Cancelled, full, 0, 0, "Import cancelled", CancelReason::User},
      {PipelineState::Cancelled, full, 0, 0, "Import cancelled: the card was removed", CancelReason::CardRemoved},
      {PipelineState::Cancelled, std::nullopt, 0, 0, "Import cancelled: Quarvelline was quit", CancelReason::Quit},
      {PipelineState::Error, full, 5, 1, "Import finished with 1 errors"},
      {PipelineState::Verifying, std::nullopt, 0, 0, "Import finished with 0 errors"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(import_outcome_message(c.state, c.summary, c.records, c.errors, c.reason), c.expected);
  }
}

TEST_F(SerialImportTask, ReportsEachOutcomeWithItsLevelSummaryKeysAndFailureReason) {
  // This folder is never created, so an import from it looks like one whose card has gone by the
  // time the run ends.
  const std::string gone = (dir / "pulled-card").string();
  const std::string present = dir.path().string();
  struct Case {
    PipelineState state;
    std::string status;
    std::vector<PipelineErrorEntry> errors;
    std::string source;
    std::string message;
    std::string level;
    std::optional<std::string> failure_reason;
  };
  // Two things lead to the source-removed reason in a failed run: an error entry saying that the
  // device was removed, even while the path still exists, or a source path that is gone, whatever
  // the errors say. A completed run gets no reason although its source is missing, because its
  // work was done before that mattered.
  const Case cases[] = {
      {PipelineState::Cancelled,
       "cancelled",
       {{"a.jpg", "Checksum mismatch"}},
       present,
       "Import cancelled",
       "Error",
       std::nullopt},
      {PipelineState::Error,
       "error",
       {{"a.jpg", "Source device removed during transfer"}},
       present,
       "Import finished with 1 errors",
       "Error",
       std::string(kSourceRemovedReason)},
      {PipelineState::Error,
       "incomplete",
       {{"a.jpg", "Checksum mismatch"}, {"b.jpg", "Checksum mismatch"}},
       gone,
       "Import finished with 2 errors",
       "Error",
       std::string(kSourceRemovedReason)},
      {PipelineState::Complete, "complete", {}, gone, "Import complete: 0 copied", "Info", std::nullopt},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.message);
    // The script refers to the current case, so each pass must wait for its import to end before
    // the loop moves on to the next.
    pipeline->script = [&c](const PipelineRun&) {
      PipelineRunResult result;
      result.errors = c.errors;
      result.summary.status = c.status;
      result.state = c.state;
      return result;
    };
    const auto id = start(card_source(c.source), marked_pipeline("/dest"));
    // The recorder keeps the events of earlier cases, so case i is finished when i + 1 completions
    // have been seen; the same index picks out its summary below.
    ASSERT_TRUE(ui->wait_for([&] { return idle() && ui->events(event::kImportComplete).size() == i + 1; }));

    const auto activity = ui->of(Kind::Activity);
    EXPECT_EQ(activity.back().name, c.message);
    EXPECT_EQ(activity.back().payload, c.level);
    const auto summary = ui->events(event::kImportSummary).at(i).payload;
    EXPECT_EQ(summary["import_id"], id);
    // failure_reason is left out when there is none, not sent as null: the summary has 13 keys,
    // and 14 with the reason.
    EXPECT_EQ(summary.size(), c.failure_reason ? 14u : 13u);
    if (c.failure_reason) {
      EXPECT_EQ(summary["failure_reason"], *c.failure_reason);
    }
  }
}

// Files that no step takes stay on the card: a card import warns of them once, by number and
// extension, right after its outcome; an organize run leaves them where they belong.
// A pulled card is named as the cause, not left as a bare "Cancelled"; a failed run's errors
// stay with its outcome entry after the dashboard has dropped the import.
TEST_F(SerialImportTask, APulledCardSaysSoAndAFailedRunKeepsItsFirstErrors) {
  // The run ends only when it is cancelled, so it is certain to be active when the card is pulled.
  pipeline->script = [](const PipelineRun& run) {
    while (!run.cancel_flag.load()) std::this_thread::yield();
    PipelineRunResult result;
    result.summary.status = "cancelled";
    result.state = PipelineState::Cancelled;
    return result;
  };
  start(card_source("/media/CARD"), marked_pipeline("/dest"));
  ASSERT_TRUE(ui->wait_for_event(event::kImportStarted));
  {
    std::lock_guard lock(services.manager->mutex);
    // Cancelling by device instead of by id is what records the removed card as the cause, and
    // that cause then reaches both the outcome message and the summary. The caller must hold the
    // manager's mutex.
    EXPECT_EQ(manager().cancel_device("/media/CARD").cancelled_ids.size(), 1u);
  }
  ASSERT_TRUE(ui->wait_for([&] { return idle() && ui->wait_for_event(event::kImportComplete); }));
  EXPECT_EQ(ui->of(Kind::Activity).back().name, "Import cancelled: the card was removed");
  EXPECT_EQ(ui->events(event::kImportSummary).at(0).payload["failure_reason"], std::string(kSourceRemovedReason));

  pipeline->script = [](const PipelineRun&) {
    PipelineRunResult result;
    for (int i = 1; i <= 7; ++i) result.errors.push_back({"/media/CARD/IMG_" + std::to_string(i), "Disk full"});
    result.summary.status = "error";
    result.state = PipelineState::Error;
    return result;
  };
  start(card_source("/media/CARD"), marked_pipeline("/dest"));
  ASSERT_TRUE(ui->wait_for([&] { return idle() && ui->events(event::kImportComplete).size() == 2; }));
  const auto entry = services.activity_log.recent(1).at(0);
  EXPECT_EQ(entry.message, "Import finished with 7 errors");
  ASSERT_TRUE(entry.details);
  // error_count gives the true total of 7, while the stored list is cut to kManifestErrorsKept
  // entries, taken from the front, so the details stay small however many files fail.
  EXPECT_EQ((*entry.details)["error_count"], 7);
  ASSERT_EQ((*entry.details)["errors"].size(), kManifestErrorsKept);
  EXPECT_EQ((*entry.details)["errors"][0].dump(), R"({"file":"/media/CARD/IMG_1","message":"Disk full"})");
}

TEST_F(SerialImportTask, WarnsOfFilesLeftOnTheCard) {
  // The script is the same for both imports below, so any difference in the warnings comes from
  // the kind of source.
  pipeline->script = [](const PipelineRun&) {
    PipelineRunResult result;
    result.state = PipelineState::Complete;
    result.summary.status = "complete";
    result.summary.files_not_imported = 3;
    result.not_imported = {"/card/DCIM/100/A.mov", "/card/DCIM/100/B.MOV", "/card/DCIM/100/C.thm"};
    return result;
  };
  (void)start(card_source(dir.path().string()), marked_pipeline("/dest"));
  ASSERT_TRUE(ui->wait_for([&] { return idle() && ui->events(event::kImportComplete).size() == 1; }));
  (void)start(folder_source(dir.path().string()), marked_pipeline("/dest"));
  ASSERT_TRUE(ui->wait_for([&] { return idle() && ui->events(event::kImportComplete).size() == 2; }));

  std::vector<std::pair<std::string, std::string>> warnings;
  for (const auto& entry : ui->of(Kind::Activity)) {
    if (entry.payload == "Warn") warnings.emplace_back(entry.name, entry.payload);
  }
  // Two runs left files behind but only one warning appears: the card import warns and the folder
  // import stays silent. .mov and .MOV are counted together as one extension.
  EXPECT_EQ(warnings, (std::vector<std::pair<std::string, std::string>>{
                          {"3 files were not imported and stay on the card: 2 .MOV, 1 .THM", "Warn"}}));
  EXPECT_EQ(ui->events(event::kImportSummary).at(0).payload["files_not_imported"], 3);
}

// A run whose sources' metadata could not be read says which files and why, once, with the
// whole list in the details; a run of card and of folder alike.
TEST_F(SerialImportTask, WarnsOfFilesWhoseMetadataWasNotRead) {
  pipeline->script = [](const PipelineRun&) {
    PipelineRunResult result;
    result.state = PipelineState::Complete;
    result.summary.status = "complete";
    result.metadata_failures = {{"/card/DCIM/100/A.CR3", "its boxes are nested more than 32 deep"},
                                {"/card/DCIM/100/B.MP4", "no answer within 15 s; the metadata helper was stopped"}};
    return result;
  };
  (void)start(card_source(dir.path().string()), marked_pipeline("/dest"));
  ASSERT_TRUE(ui->wait_for([&] { return idle() && ui->events(event::kImportComplete).size() == 1; }));
  (void)start(folder_source(dir.path().string()), marked_pipeline("/dest"));
  ASSERT_TRUE(ui->wait_for([&] { return idle() && ui->events(event::kImportComplete).size() == 2; }));

  const std::string message =
      "Metadata of 2 files not read, so their date and camera may show as \"unknown\": A.CR3 (its boxes are "
      "nested more than 32 deep); B.MP4 (no answer within 15 s; the metadata helper was stopped)";
  std::vector<std::string> warnings;
  for (const auto& entry : ui->of(Kind::Activity)) {
    if (entry.payload == "Warn") warnings.push_back(entry.name);
  }
  // The same message comes twice, once from the card run and once from the folder run. Each run
  // writes one entry for all its files, not one per file.
  EXPECT_EQ(warnings, (std::vector<std::string>{message, message}));
  const auto entries = services.activity_log.recent(100);
  const auto warned = std::find_if(entries.begin(), entries.end(),
                                   [](const ActivityEntry& entry) { return entry.level == ActivityLevel::Warn; });
  ASSERT_NE(warned, entries.end());
  // The message shortens the files to their names, while the details keep the full paths, so files
  // of the same name in different folders can still be told apart.
  EXPECT_EQ(warned->details,
            nlohmann::ordered_json::parse(R"({"files":[{"file":"/card/DCIM/100/A.CR3","reason":"its boxes are nested )"
                                          R"(more than 32 deep"},{"file":"/card/DCIM/100/B.MP4","reason":"no answer )"
                                          R"(within 15 s; the metadata helper was stopped"}]})"));
}

TEST(MetadataFailuresMessage, NamesTenFilesAndCountsTheRest) {
  std::vector<MetadataFailure> failures;
  // Twelve failures pass the limit by two: the first ten are named in their given order and 12 -
  // 10 leaves "and 2 more".
  for (int i = 1; i <= 12; ++i) failures.push_back({fmt::format("/c/DCIM/F{}.NEF", i), "r"});
  // A single file takes the singular wording throughout: "file", "its" and "date".
  EXPECT_EQ(metadata_failures_message({failures.front()}),
            "Metadata of 1 file not read, so its date and camera may show as \"unknown\": F1.NEF (r)");
  EXPECT_EQ(
      metadata_failures_message(failures),
      "Metadata of 12 files not read, so their date and camera may show as \"unknown\": F1.NEF (r); F2.NEF (r); "
      "F3.NEF (r); F4.NEF (r); F5.NEF (r); F6.NEF (r); F7.NEF (r); F8.NEF (r); F9.NEF (r); F10.NEF (r) and 2 more");
}

TEST(FilesLeftMessage, CountsByExtensionMostFrequentFirst) {
  EXPECT_EQ(files_left_message({"/c/DCIM/A.xmp"}), "1 file was not imported and stays on the card: 1 .XMP");
  // The counts are 2 for .mov and .MOV together, 2 for README and .hidden, and 1 for .thm. A
  // leading dot starts a hidden name, not an extension, so .hidden counts as having none. On the
  // tie at 2, the real extension comes first.
  EXPECT_EQ(files_left_message({"/c/MISC/x.thm", "/c/DCIM/A.mov", "/c/DCIM/B.MOV", "/c/README", "/c/.hidden"}),
            "5 files were not imported and stay on the card: 2 .MOV, 2 without extension, 1 .THM");
}

// A run that throws must still go through the whole ending: it reports an outcome, gives up its
// reservations, leaves the manager and lets the queued import start.
TEST_F(SerialImportTask, AFailedRunStillFinishesItsImportAndStartsTheNext) {
  const std::filesystem::path held = dir / "dest" / "IMG_0001.JPG";
  Gate gate;
  pipeline->script = [&](const PipelineRun& run) -> PipelineRunResult {
    if (run.context.import_id != 1) return FakePipeline::complete_run(run);
    // An empty result means the path is now held by import 1. The script then throws without
    // releasing it, so the release has to come from the code around the run.
    EXPECT_EQ(run.context.reservations->try_reserve({held}, 1), std::nullopt);
    gate.wait();
    throw std::runtime_error("boom");
  };
  const auto first = start(card_source("/media/ONE", "ONE"), marked_pipeline("A"));
  const auto second = start(card_source("/media/TWO", "TWO"), marked_pipeline("B"));
  gate.open();
  ASSERT_TRUE(ui->wait_for([&] { return idle() && ui->events(event::kImportComplete).size() == 2; }));
  tasks.join_all();

  EXPECT_EQ(ui->event_names_of(first).back(), event::kImportComplete);
  // A run that threw returned no result, so there is no summary event for it, although its
  // completion event is still sent.
  for (const auto& summary : ui->events(event::kImportSummary)) EXPECT_NE(summary.payload["import_id"], first);
  const auto activity = ui->of(Kind::Activity);
  const auto failed = std::find_if(activity.begin(), activity.end(),
                                   [](const UiRecord& r) { return r.name == "Import finished with 1 errors"; });
  // The exception itself counts as the one error in this text.
  ASSERT_NE(failed, activity.end());
  EXPECT_EQ(failed->payload, "Error");
  EXPECT_EQ(pipeline->calls().size(), 2u);
  EXPECT_EQ(ui->event_names_of(second).back(), event::kImportComplete);
  // The failed import's reservations were released.
  EXPECT_EQ(services.manager->manager.reservations->try_reserve({held}, 99), std::nullopt);

  std::vector<UiRecord> batch;
  for (const auto& note : ui->of(Kind::Notification)) {
    if (note.name == "Import Complete" || note.name == "Import Error") batch.push_back(note);
  }
  ASSERT_EQ(batch.size(), 1u);
  // One failure is enough to turn the batch note into an error, even though the second import
  // completed normally.
  EXPECT_EQ(batch[0].name, "Import Error");
  EXPECT_EQ(batch[0].payload, "Import from ONE finished with 1 error: Import ended abnormally: boom");
}

// The batch notification counts the files copied, not the files found in place, and a run
// that will ask before deleting holds "Copying Done" back from its start until it is answered.
TEST_F(SerialImportTask, NotificationsSayWhatHappenedAndInTheirOrder) {
  ui->on_emit = [this](std::string_view name, const nlohmann::ordered_json& payload) {
    if (name != event::kConfirmDelete) return;
    std::lock_guard lock(services.manager->mutex);
    // The answer is a refusal. The import still completes; the files merely stay on the card.
    EXPECT_TRUE(manager().confirm_delete(payload["import_id"].get<std::uint64_t>(), false).has_value());
  };
  std::uint64_t copied = 0;
  // Reads copied by reference, so the test can change the outcome of the next run. It does so only
  // after the first run has ended, since the value has no lock of its own.
  pipeline->script = [&copied](const PipelineRun& run) {
    // Copied and read back, then asked (as a run deletes only after verifying).
    for (auto state : {PipelineState::Scanning, PipelineState::Copying, PipelineState::Verifying}) {
      PipelineStatus status;
      status.state = state;
      run.reporter.emit_progress(status);
    }
    // With automatic deletion on but confirmation off there is still a delete policy, only no
    // question to ask; the second import below takes that path.
    if (run.delete_policy && run.delete_policy->confirm_before_delete) {
      (void)run.delete_policy->confirm_delete_callback(2, 100);
    }
    auto result = FakePipeline::complete_run(run, 12);  // one record per file and destination
    result.summary.files_copied = copied;
    return result;
  };
  PipelineConfig asks = marked_pipeline("/dest");
  asks.auto_delete_after_verify = true;
  GeneralConfig general;
  general.confirm_before_delete = true;

  const auto batch_notes = [&] {
    std::vector<std::string> notes;
    for (const auto& note : ui->of(Kind::Notification)) {
      if (note.name == "Import Complete" || note.name == "Import Error") notes.push_back(note.payload);
    }
    return notes;
  };
  start(card_source("/media/CARD", "CARD"), asks, general);
  ASSERT_TRUE(ui->wait_for([&] { return idle() && batch_notes().size() == 1; }));
  // The run returned 12 records but copied 0 files, so a note based on the records would wrongly
  // speak of 12 copies.
  EXPECT_EQ(batch_notes().back(), "No new files to copy. Safe to remove card(s).");
  const auto records = ui->records();
  const auto copying_done = position_of(records, Kind::Notification, "Copying Done");
  ASSERT_NE(copying_done, std::string::npos);
  // The run reported copying and verifying before it asked, so the note could have come earlier;
  // its place after the question shows that it was held back.
  EXPECT_GT(copying_done, position_of(records, Kind::Event, event::kConfirmDelete)) << "after the question";

  copied = 2;
  general.confirm_before_delete = false;
  start(card_source("/media/CARD", "CARD"), asks, general);
  ASSERT_TRUE(ui->wait_for([&] { return idle() && batch_notes().size() == 2; }));
  EXPECT_EQ(batch_notes().back(), "2 files copied successfully. Safe to remove card(s).");
  tasks.join_all();
}

// A cancel has to wake a run that is blocked on the delete question, and the answer it then gets
// must be no.
TEST_F(SerialImportTask, ACancelledImportWaitingForDeleteApprovalIsRefused) {
  std::promise<bool> answer;
  pipeline->script = [&](const PipelineRun& run) {
    // No hook answers the event in this test, so the call blocks on the worker thread until the
    // cancel below ends it.
    answer.set_value(run.delete_policy->confirm_delete_callback(3, 30));
    PipelineRunResult result;
    result.summary.status = "cancelled";
    result.state = PipelineState::Cancelled;
    return result;
  };
  PipelineConfig config = marked_pipeline("/dest");
  config.auto_delete_after_verify = true;
  const auto id = start(card_source("/media/CARD"), config);
  ASSERT_TRUE(ui->wait_for_event(event::kConfirmDelete));
  {
    std::lock_guard lock(services.manager->mutex);
    EXPECT_EQ(manager().cancel(id), CancelOutcome::CancelledActive);
  }
  // The future may be fetched after the answer was set, because the promise keeps the value until
  // then.
  auto result = answer.get_future();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_FALSE(result.get());
  ASSERT_TRUE(ui->wait_for([&] { return idle(); }));
}

// Calls the question directly, with the answer, the cancel flag or the closed channel prepared
// beforehand, so each case returns without a second thread.
TEST(ConfirmDeleteCallback, AnswersTheWaitingQuestionAndRefusesOnceCancelled) {
  struct Case {
    const char* name;
    std::optional<bool> queued_answer;
    bool cancelled;
    bool drop_sender;
    bool expected;
  };
  // An approval already waiting in the channel does not count once the cancel flag is set: a
  // cancelled import must not go on to delete files.
  const Case cases[] = {
      {"approved", true, false, false, true},
      {"denied", false, false, false, false},
      {"answer after the cancel", true, true, false, false},
      {"nobody can answer", std::nullopt, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingUi ui;
    SharedImportManager manager(ImportMode::Serial);
    auto [sender, receiver] = make_channel<bool>(8);
    std::atomic<bool> cancel{c.cancelled};
    if (c.queued_answer) {
      ASSERT_TRUE(sender.send(*c.queued_answer));
    }
    // Dropping the only sender closes the channel. Without an answer to wait for, the callback
    // returns no instead of blocking.
    if (c.drop_sender) sender.reset();
    EXPECT_EQ(confirm_delete_callback(DeleteQuestion{4, "CARD", ui, manager, false}, 2, 2048, receiver, cancel),
              c.expected);
    // The question is sent once in every case, even when the import was cancelled before it was
    // asked.
    ASSERT_EQ(ui.events(event::kConfirmDelete).size(), 1u);
    EXPECT_EQ(ui.events(event::kConfirmDelete)[0].payload.dump(),
              R"({"import_id":4,"file_count":2,"total_bytes":2048})");
  }
}

// A question nobody sees stalls the card and every card behind it: the window comes forward
// with a note naming the card, the tooltip says an answer is awaited, and "Copying Done" (the
// sign that work can start) waits for the answer.
TEST(ConfirmDeleteCallback, BringsTheQuestionForwardAndHoldsBackCopyingDoneUntilAnswered) {
  RecordingUi ui;
  SharedImportManager manager(ImportMode::Parallel);
  std::uint64_t asking = 0, other = 0;
  {
    std::lock_guard lock(manager.mutex);
    asking = manager.manager.enqueue(card_source("/media/A", "CARD_A"), {}).id;
    other = manager.manager.enqueue(card_source("/media/B", "CARD_B"), {}).id;
    // Card A has finished copying, but card B has not, so "Copying Done" is not yet due and the
    // call returns false.
    EXPECT_FALSE(manager.manager.mark_copy_done(asking));
  }
  auto [sender, receiver] = make_channel<bool>(8);
  std::atomic<bool> cancel{false};
  // The call blocks until it is answered, so it runs on its own thread while the test looks at
  // what the user sees in the meantime.
  auto answer = std::async(std::launch::async, [&] {
    return confirm_delete_callback(DeleteQuestion{asking, "CARD_A", ui, manager, true}, 3, 3072, receiver, cancel);
  });
  ASSERT_TRUE(ui.wait_for_event(event::kConfirmDelete));
  // The event, the attention request and the tooltip come one after another from the other thread,
  // so each is awaited before it is read.
  ASSERT_TRUE(ui.wait_for([&] { return !ui.of(Kind::Attention).empty(); }));
  const auto attention = ui.of(Kind::Attention);
  ASSERT_EQ(attention.size(), 1u);
  EXPECT_EQ(attention[0].name, "Quarvelline is waiting for your answer");
  EXPECT_EQ(attention[0].payload, "Delete 3 verified files from CARD_A? The import goes on once you answer.");
  ASSERT_TRUE(ui.wait_for([&] { return !ui.tooltips().empty(); }));
  EXPECT_EQ(ui.tooltips().back(), "Quarvelline \xE2\x80\x94 Waiting for your answer");
  {
    std::lock_guard lock(manager.mutex);
    // Card B was the last one still copying, so this call would normally make the notification
    // due. It returns false because card A is waiting for an answer.
    EXPECT_FALSE(manager.manager.mark_copy_done(other)) << "held back while CARD_A waits";
  }
  EXPECT_TRUE(ui.notifications().empty());

  ASSERT_TRUE(sender.send(true));
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(answer.get());
  // No further mark_copy_done call is made, so the notification held back above is sent by the
  // callback itself once it has the answer.
  EXPECT_EQ(ui.notifications(), std::vector<Notification>{kCopyingDoneNotification});
  EXPECT_EQ(ui.tooltips().back(), "Quarvelline \xE2\x80\x94 Cleaning up...");
}

// Here the cancel arrives during the wait, not before it, so the callback has to keep looking at
// the flag while it is blocked.
TEST(ConfirmDeleteCallback, ACancelEndsTheWaitWithoutAnAnswer) {
  RecordingUi ui;
  SharedImportManager manager(ImportMode::Serial);
  // The sender lives until the end of the test, so the channel stays open and only the cancel flag
  // can end the wait.
  auto [sender, receiver] = make_channel<bool>(8);
  std::atomic<bool> cancel{false};
  auto answer = std::async(std::launch::async, [&] {
    return confirm_delete_callback(DeleteQuestion{1, "CARD", ui, manager, false}, 1, 1, receiver, cancel);
  });
  ASSERT_TRUE(ui.wait_for_event(event::kConfirmDelete));
  cancel.store(true);
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_FALSE(answer.get());
}

TEST_F(SerialImportTask, StartingAnImportThatIsNotActiveIsRefused) {
  // Id 42 was never enqueued, so the manager has no handle for it. The refusal comes before
  // anything is reported, which is why the recording stays empty.
  auto started = start_import_task(ImportStart{42, card_source("/media/X"), {}, {}, std::nullopt, true}, services);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), "handle must exist for RunNow import");
  EXPECT_TRUE(ui->records().empty());
}

class ParallelImportTask : public ImportFixture {
 protected:
  ParallelImportTask() : ImportFixture(ImportMode::Parallel) {}
};

TEST_F(ParallelImportTask, OnlyTheLastFinisherSendsTheBatchNotification) {
  // The first run ends only once both are in the manager: ending before the second began,
  // it would rightly be a batch of its own.
  Gate both_started;
  Gate gate;
  // Each import has its own gate: the first may end once both have been started, the second only
  // after the test has looked at the state in between.
  pipeline->script = [&both_started, &gate](const PipelineRun& run) {
    if (run.context.import_id == 1) both_started.wait();
    if (run.context.import_id == 2) gate.wait();
    auto result = FakePipeline::complete_run(run, 2);
    // The second run completes but carries one error entry, which is enough to make the batch note
    // an error.
    if (run.context.import_id == 2) result.errors.push_back({"x.jpg", "Checksum mismatch"});
    return result;
  };
  start(card_source("/media/ONE"), marked_pipeline("A"));
  start(card_source("/media/TWO"), marked_pipeline("B"));
  both_started.open();
  ASSERT_TRUE(ui->wait_for([&] { return ui->events(event::kImportComplete).size() == 1; }));
  const auto is_batch = [](const UiRecord& r) { return r.name == "Import Complete" || r.name == "Import Error"; };
  const auto notes_before = ui->of(Kind::Notification);
  // The first import has sent its completion, but the second is still running, so the batch is not
  // over and nothing may announce its end.
  EXPECT_EQ(std::count_if(notes_before.begin(), notes_before.end(), is_batch), 0);

  gate.open();
  ASSERT_TRUE(ui->wait_for([&] { return idle(); }));
  tasks.join_all();
  std::vector<UiRecord> batch;
  for (const auto& note : ui->of(Kind::Notification)) {
    if (is_batch(note)) batch.push_back(note);
  }
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0].name, "Import Error");
  // The note names the label of the import that failed and quotes its error as file and message.
  // The files that both runs copied are not mentioned.
  EXPECT_EQ(batch[0].payload, "Import from CARD finished with 1 error: x.jpg: Checksum mismatch");
}

}  // namespace
}  // namespace quarvelline::testing
