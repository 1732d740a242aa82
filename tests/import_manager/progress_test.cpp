/*
 * Checks how import progress reaches the UI: the rule that thins out statuses, the tooltip text,
 * and the reporter that joins both to a shared import manager. Throttle tests pass time points by
 * hand and reporter tests read a clock kept in the fixture, so no test has to sleep. A status
 * given to a reporter is stored in the import's slot, may go out as events and a tooltip, and may
 * set off one notification for the whole batch. Results are read from the recording sink, the
 * captured log and the manager, whose mutex is held while it is used.
 */
#include "import_manager/progress.h"

#include <algorithm>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "import_manager/import_manager.h"
#include "support/recording_ui.h"
#include "util/log.h"

namespace quarvelline {
namespace {

using namespace std::chrono_literals;
using testing::RecordingUi;
using Clock = std::chrono::steady_clock;

// Fixed totals keep expected values easy to work out: 100 copied bytes of 1000 read as 10% in the
// tooltip. Two calls with the same state give equal statuses, so a second one counts as a repeat.
PipelineStatus status_in(PipelineState state) {
  PipelineStatus status;
  status.state = state;
  status.total_files = 10;
  status.total_bytes = 1000;
  return status;
}

// One throttle and one status live through the whole test, so each step depends on the sends
// before it and the steps cannot be reordered.
TEST(ProgressThrottle, SendsANewStateOrDestinationAtOnceAndEveryOtherChangeAtMostEvery100Ms) {
  const Clock::time_point t0{};
  ProgressThrottle throttle;
  PipelineStatus status = status_in(PipelineState::Copying);
  EXPECT_TRUE(throttle.should_emit(status, t0)) << "the first status always goes out";

  // A refused status must not restart the wait. The refusals at 10 ms and 99 ms leave the send at
  // 0 ms as the starting point, so 100 ms is due; counting from the last refusal would delay it to
  // 199 ms.
  status.copied_bytes = 10;
  EXPECT_FALSE(throttle.should_emit(status, t0 + 10ms));
  status.copied_bytes = 20;
  EXPECT_FALSE(throttle.should_emit(status, t0 + 99ms));
  EXPECT_TRUE(throttle.should_emit(status, t0 + 100ms)) << "100 ms after the last send";

  // The lambdas capture nothing, so they convert to plain function pointers; `what` names the
  // failing row.
  struct Change {
    const char* what;
    void (*apply)(PipelineStatus&);
  };
  // What changes with every file waits like the bytes do.
  const std::vector<Change> per_file = {
      {"current_file", [](PipelineStatus& s) { s.current_file = "IMG_0002.JPG"; }},
      {"current_file to none", [](PipelineStatus& s) { s.current_file.reset(); }},
      {"current_shot", [](PipelineStatus& s) { s.current_shot = "IMG_0002"; }},
      {"completed_files", [](PipelineStatus& s) { ++s.completed_files; }},
      {"completed_shots", [](PipelineStatus& s) { ++s.completed_shots; }},
      {"an error",
       [](PipelineStatus& s) {
         s.errors.push_back({"a", "b"});
       }},
  };
  Clock::time_point now = t0 + 100ms;
  // The edits pile up in one status, so clearing current_file is a change only because the row
  // before set it. Every row is tried at 150 ms, 50 ms after the last send.
  for (const auto& change : per_file) {
    change.apply(status);
    EXPECT_FALSE(throttle.should_emit(status, now + 50ms)) << change.what;
  }
  EXPECT_TRUE(throttle.should_emit(status, now + 100ms)) << "the changes go out with the next status due";
  // The send just above happened at 200 ms, so that becomes the base for the urgent changes.
  now += 100ms;

  // The order of these rows matters: two of them use back(), which needs the destination pushed by
  // the first, and clearing current_action needs the row that sets it.
  const std::vector<Change> urgent = {
      {"a destination", [](PipelineStatus& s) { s.destination_statuses.push_back({}); }},
      {"its verified files", [](PipelineStatus& s) { ++s.destination_statuses.back().verified_files; }},
      {"its state", [](PipelineStatus& s) { s.destination_statuses.back().state = DestinationState::Ready; }},
      {"what holds the file up",
       [](PipelineStatus& s) { s.current_action = "Comparing with the file already at /d/a"; }},
      {"nothing holds it up any more", [](PipelineStatus& s) { s.current_action.reset(); }},
      {"the run's state", [](PipelineStatus& s) { s.state = PipelineState::Verifying; }},
  };
  for (const auto& change : urgent) {
    // Steps of 1 ms stay far below the interval, so only the kind of change can let a status
    // through.
    now += 1ms;
    change.apply(status);
    EXPECT_TRUE(throttle.should_emit(status, now)) << change.what;
    // The extra byte makes this status differ from the one just sent. Its refusal shows that
    // urgency belongs to a single change and does not carry over to the next status.
    status.verified_bytes += 1;
    EXPECT_FALSE(throttle.should_emit(status, now + 1ms)) << "bytes only, right after " << change.what;
  }

  // The clock stands still here. The first call of each round brings a new state, but the second
  // repeats an identical status with no time passed, so it can go out only because the state is
  // final.
  for (PipelineState final_state : {PipelineState::Complete, PipelineState::Cancelled, PipelineState::Error}) {
    status.state = final_state;
    EXPECT_TRUE(throttle.should_emit(status, now));
    EXPECT_TRUE(throttle.should_emit(status, now)) << "a final status always goes out";
  }
}

// A card of small files: a new file every millisecond for ten seconds, each with its report
// at the start and one per chunk, sends at most one status per 100 ms.
TEST(ProgressThrottle, ManySmallFilesSendAtMostTenStatusesASecond) {
  ProgressThrottle throttle;
  PipelineStatus status = status_in(PipelineState::Copying);
  Clock::time_point now{};
  int sent = 0;
  for (int file = 0; file < 10'000; ++file) {
    status.current_file = "IMG_" + std::to_string(file) + ".JPG";
    // The name is new on each pass. If it counted as urgent, this call alone would send 10,000
    // statuses.
    if (throttle.should_emit(status, now)) ++sent;
    status.copied_bytes += 4096;
    ++status.completed_files;
    if (throttle.should_emit(status, now + 500us)) ++sent;
    now += 1ms;
  }
  // The loop offers 20,000 statuses. Sends fall at 0, 100, 200 and so on up to 9900 ms, which
  // makes 100; the bounds leave room for one more or one less.
  EXPECT_LE(sent, 101);
  EXPECT_GE(sent, 99);
}

// The percentage drops its fraction and has no cap: 1 of 3 gives 33 and 5 of 3 gives 166. A total
// of zero allows no division, so the text ends in dots instead. States without a phase text show
// the bare name.
TEST(ProgressTooltip, NamesThePhaseAndTheTruncatedCopyPercentage) {
  struct Case {
    PipelineState state;
    std::uint64_t copied;
    std::uint64_t total;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {PipelineState::Scanning, 0, 0, "Quarvelline \xE2\x80\x94 Scanning..."},
      {PipelineState::Copying, 5, 0, "Quarvelline \xE2\x80\x94 Copying..."},
      {PipelineState::Copying, 0, 3, "Quarvelline \xE2\x80\x94 Copying 0%"},
      {PipelineState::Copying, 1, 3, "Quarvelline \xE2\x80\x94 Copying 33%"},
      {PipelineState::Copying, 3, 3, "Quarvelline \xE2\x80\x94 Copying 100%"},
      {PipelineState::Copying, 5, 3, "Quarvelline \xE2\x80\x94 Copying 166%"},
      {PipelineState::Verifying, 0, 0, "Quarvelline \xE2\x80\x94 Verifying..."},
      {PipelineState::Cleaning, 0, 0, "Quarvelline \xE2\x80\x94 Cleaning up..."},
      {PipelineState::Idle, 0, 0, "Quarvelline"},
      {PipelineState::Moving, 0, 0, "Quarvelline"},
      {PipelineState::Complete, 0, 0, "Quarvelline"},
      {PipelineState::Cancelled, 0, 0, "Quarvelline"},
      {PipelineState::Error, 0, 0, "Quarvelline"},
  };
  for (const auto& c : cases) {
    PipelineStatus status;
    status.state = c.state;
    status.copied_bytes = c.copied;
    status.total_bytes = c.total;
    EXPECT_EQ(tooltip_for(status), c.expected);
  }
}

// One manager with active imports, a recording sink and a hand-driven clock.
struct ReporterFixture {
  // Serial is the default, so a test that needs imports running side by side must ask for
  // Parallel.
  explicit ReporterFixture(ImportMode mode = ImportMode::Serial)
      : manager(std::make_shared<SharedImportManager>(mode)), sink(std::make_shared<RecordingUi>()) {}

  // Takes the manager's mutex itself, so call it without holding that mutex. The first import of a
  // new manager gets the id 1, which some tests write out as a number.
  std::uint64_t start(const std::string& mount_point) {
    std::lock_guard lock(manager->mutex);
    return manager->manager.enqueue(ImportSource{ImportSource::Device{mount_point, "CARD", std::nullopt}}, {}).id;
  }

  // Uses the slot the manager keeps for an active import, so that emitted statuses show up in
  // pipeline_status(). An id that is not active gets a separate slot the manager does not know.
  std::unique_ptr<ImportProgressReporter> reporter(std::uint64_t id, PipelineConfig pipeline = {}) {
    std::shared_ptr<StatusSlot> slot;
    {
      // The lock covers just the lookup. The raw handle stays inside this block and only the
      // shared slot leaves it.
      std::lock_guard lock(manager->mutex);
      ImportHandle* handle = manager->manager.find_active(id);
      slot = handle ? handle->status_slot : std::make_shared<StatusSlot>();
    }
    // The clock lambda holds `this` and reads the fixture's current `now` whenever it is called.
    // The fixture must therefore outlive the reporter and stay where it is; tests declare it
    // first, so it is destroyed last.
    return std::make_unique<ImportProgressReporter>(id, slot, sink, manager, std::move(pipeline),
                                                    [this] { return now; });
  }

  std::size_t count(std::string_view name) const { return sink->events(name).size(); }

  std::shared_ptr<SharedImportManager> manager;
  std::shared_ptr<RecordingUi> sink;
  // Moves only when a test adds to it.
  Clock::time_point now{};
};

TEST(ImportProgressReporter, StoresEveryStatusAndSendsThrottledProgressWithTheTooltip) {
  log::ScopedCapture capture;
  ReporterFixture fixture;
  const std::uint64_t id = fixture.start("E:\\");
  auto reporter = fixture.reporter(id);

  PipelineStatus status = status_in(PipelineState::Copying);
  status.copied_bytes = 100;
  reporter->emit_progress(status);
  status.copied_bytes = 200;
  fixture.now += 10ms;
  reporter->emit_progress(status);

  {
    std::lock_guard lock(fixture.manager->mutex);
    EXPECT_EQ(fixture.manager->manager.pipeline_status(id), status) << "the slot holds every status, sent or not";
  }
  std::vector<testing::UiRecord> progress = fixture.sink->events("pipeline-progress");
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0].payload["import_id"], id);
  // Still 100, from the first status: the one with 200 came 10 ms later and was stored without
  // being sent.
  EXPECT_EQ(progress[0].payload["copied_bytes"], 100);
  EXPECT_TRUE(progress[0].payload["current_file"].is_null());
  EXPECT_TRUE(progress[0].payload["current_shot"].is_null());
  EXPECT_EQ(fixture.sink->tooltips(), (std::vector<std::string>{"Quarvelline \xE2\x80\x94 Copying 10%"}))
      << "the tooltip changes only with a sent status";

  // This completes the 100 ms since the first send, so the status held back before now goes out:
  // 200 of 1000 bytes, 20%.
  fixture.now += 90ms;
  reporter->emit_progress(status);
  EXPECT_EQ(fixture.count("pipeline-progress"), 2u);
  EXPECT_EQ(fixture.sink->tooltips().back(), "Quarvelline \xE2\x80\x94 Copying 20%");

  std::vector<log::Record> transitions;
  for (const auto& record : capture.records()) {
    if (record.message == "Pipeline state transition") transitions.push_back(record);
  }
  // Three Copying statuses have gone in by now, but only the first one changed the state.
  ASSERT_EQ(transitions.size(), 1u) << "logged once per state change";
  EXPECT_EQ(transitions[0].level, log::Level::Info);
  EXPECT_EQ(transitions[0].target, "quarvelline");
  EXPECT_EQ(transitions[0].fields, (std::vector<log::Field>{{"import_id", id},
                                                            {"prev_state", "none"},
                                                            {"new_state", "Copying"},
                                                            {"total_files", 10},
                                                            {"completed_files", 0},
                                                            {"total_bytes", 1000}}));
  reporter->emit_progress(status_in(PipelineState::Verifying));
  // The records are kept in a local because rbegin() and rend() must come from the same container.
  // The search runs from the back to find the newest transition.
  std::vector<log::Record> records = capture.records();
  auto last = std::find_if(records.rbegin(), records.rend(),
                           [](const log::Record& record) { return record.message == "Pipeline state transition"; });
  ASSERT_NE(last, records.rend());
  EXPECT_EQ(last->fields[1], (log::Field{"prev_state", "Copying"}));
}

TEST(ImportProgressReporter, SendsDestinationStatusForReadyAndFailedDestinationsWithEachSentStatus) {
  ReporterFixture fixture;
  const std::uint64_t id = fixture.start("E:\\");
  auto reporter = fixture.reporter(id);
  PipelineStatus status = status_in(PipelineState::Verifying);
  status.destination_statuses = {{0, DestinationState::Ready, 4},
                                 {1, DestinationState::Verifying, 2},
                                 {2, DestinationState::Error, 1},
                                 {3, DestinationState::Copying, 0}};
  // The calls fall at 0, 1 and 2 ms and only the first is sent, so the two finished destinations
  // give two events, not six.
  for (int call = 0; call < 3; ++call) {
    reporter->emit_progress(status);
    fixture.now += 1ms;
  }
  EXPECT_EQ(fixture.count("pipeline-progress"), 1u);
  std::vector<testing::UiRecord> sent = fixture.sink->events("destination-status");
  ASSERT_EQ(sent.size(), 2u);
  // Comparing the dumped text fixes the order of the keys as well as their values.
  EXPECT_EQ(sent[0].payload.dump(), R"({"import_id":1,"dest_index":0,"state":"ready","verified_files":4})");
  EXPECT_EQ(sent[1].payload.dump(), R"({"import_id":1,"dest_index":2,"state":"error","verified_files":1})");

  // The loop left the clock at 3 ms, so this call comes at 103 ms. No destination has changed, yet
  // both events go out again, which makes four.
  fixture.now += 100ms;
  reporter->emit_progress(status);
  EXPECT_EQ(fixture.count("pipeline-progress"), 2u);
  EXPECT_EQ(fixture.count("destination-status"), 4u);
}

TEST(ImportProgressReporter, AFailedProgressSendIsLoggedAndNotRetried) {
  log::ScopedCapture capture;
  ReporterFixture fixture;
  auto reporter = fixture.reporter(fixture.start("E:\\"));
  fixture.sink->fail_emits("web view gone");
  reporter->emit_progress(status_in(PipelineState::Scanning));
  EXPECT_TRUE(capture.contains(log::Level::Warn, "Failed to emit pipeline-progress event"));
  EXPECT_EQ(fixture.sink->tooltips().size(), 1u) << "the status counts as sent";

  // The byte 0xFF never occurs in valid UTF-8, and the JSON library's dump() throws on it by
  // default.
  PipelineStatus bad = status_in(PipelineState::Copying);
  bad.current_file = std::string("IMG_\xFF.JPG");  // cannot be serialised
  // A separate fixture, so that the failure set on the first sink cannot explain the missing
  // event.
  ReporterFixture clean;
  auto other = clean.reporter(clean.start("F:\\"));
  other->emit_progress(bad);
  EXPECT_EQ(clean.count("pipeline-progress"), 0u);
  std::lock_guard lock(clean.manager->mutex);
  EXPECT_EQ(clean.manager->manager.pipeline_status(1), bad) << "the run goes on; the status is still stored";
}

TEST(ImportProgressReporter, CopyingDoneForASingleImportOnceAtItsFirstVerifyingStatus) {
  ReporterFixture fixture;
  auto reporter = fixture.reporter(fixture.start("E:\\"));
  reporter->emit_progress(status_in(PipelineState::Copying));
  EXPECT_TRUE(fixture.sink->notifications().empty());
  for (int call = 0; call < 3; ++call) reporter->emit_progress(status_in(PipelineState::Verifying));
  EXPECT_EQ(fixture.sink->notifications(), (std::vector<Notification>{kCopyingDoneNotification}));
  // The check above uses the constant on both sides and would pass with any wording, so the text
  // itself is pinned here.
  EXPECT_EQ(
      kCopyingDoneNotification,
      (Notification{"Copying Done", "All queued imports have finished copying. You can start working on the edits."}));
}

TEST(ImportProgressReporter, CopyingDoneSwitchedOffStillUsesUpTheBatchsMoment) {
  ReporterFixture fixture(ImportMode::Parallel);
  const std::uint64_t first = fixture.start("E:\\");
  const std::uint64_t second = fixture.start("F:\\");
  PipelineConfig quiet;
  quiet.notify_on_complete = false;
  // Each reporter here is a temporary that ends with its statement, so what carries over between
  // calls lives in the manager and its slots.
  fixture.reporter(first)->emit_progress(status_in(PipelineState::Verifying));
  // The second import is the last to reach Verifying, so the batch's moment falls to a reporter
  // with notifications off. The flag is set all the same, and the first import's next status stays
  // silent although its own notifications are on.
  fixture.reporter(second, quiet)->emit_progress(status_in(PipelineState::Verifying));
  fixture.reporter(first)->emit_progress(status_in(PipelineState::Verifying));
  EXPECT_TRUE(fixture.sink->notifications().empty());
  std::lock_guard lock(fixture.manager->mutex);
  EXPECT_TRUE(fixture.manager->manager.copying_done_notified);
}

TEST(ImportProgressReporter, CopyingDoneInASerialBatchWaitsForTheLastQueuedImport) {
  ReporterFixture fixture;
  const std::uint64_t first = fixture.start("E:\\");
  const std::uint64_t second = fixture.start("F:\\");
  fixture.reporter(first)->emit_progress(status_in(PipelineState::Verifying));
  EXPECT_TRUE(fixture.sink->notifications().empty()) << "an import still waits";
  {
    std::lock_guard lock(fixture.manager->mutex);
    // The lock has to end with this block, because reporter() takes the same mutex.
    ASSERT_EQ(fixture.manager->manager.end_run(first, 3, 0).next->id, second);
  }
  auto reporter = fixture.reporter(second);
  reporter->emit_progress(status_in(PipelineState::Verifying));
  reporter->emit_progress(status_in(PipelineState::Verifying));
  EXPECT_EQ(fixture.sink->notifications().size(), 1u);
}

TEST(ImportProgressReporter, CopyingDoneInAParallelBatchComesFromTheLastToFinishCopying) {
  ReporterFixture fixture(ImportMode::Parallel);
  const std::uint64_t first = fixture.start("E:\\");
  const std::uint64_t second = fixture.start("F:\\");
  const std::uint64_t stalled = fixture.start("G:\\");
  fixture.reporter(first)->emit_progress(status_in(PipelineState::Verifying));
  fixture.reporter(second)->emit_progress(status_in(PipelineState::Verifying));
  EXPECT_TRUE(fixture.sink->notifications().empty()) << "the third import never reached verification";
  {
    std::lock_guard lock(fixture.manager->mutex);
    (void)fixture.manager->manager.end_run(stalled, 0, 1);
  }
  // With the stalled run ended, both imports left have reached Verifying, so the batch is done
  // copying and has sent exactly one notification.
  fixture.reporter(second)->emit_progress(status_in(PipelineState::Verifying));
  EXPECT_EQ(fixture.sink->notifications().size(), 1u);
}

}  // namespace
}  // namespace quarvelline
