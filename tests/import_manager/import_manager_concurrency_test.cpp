/*
 * Drives one SharedImportManager from several threads and checks that batch totals, notifications
 * and event order hold under whatever interleaving the scheduler picks. Imports enter through
 * enqueue_import, called without the mutex, and leave through end_run, called with it held. The
 * assertions state what is true for any schedule, such as the sum over all batches, and leave open
 * how many batches there were.
 */
#include <atomic>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "activity/activity_log.h"
#include "import_manager/events.h"
#include "import_manager/import_manager.h"
#include "import_manager/progress.h"
#include "support/recording_ui.h"

namespace quarvelline {
namespace {

using testing::RecordingUi;

ImportSource card(std::string mount_point) {
  return ImportSource{ImportSource::Device{std::move(mount_point), "CARD", std::nullopt}};
}

// With a total of 100 bytes, the copied count is also the percentage.
PipelineStatus status_in(PipelineState state, std::uint64_t copied = 0) {
  PipelineStatus status;
  status.state = state;
  status.total_bytes = 100;
  status.copied_bytes = copied;
  return status;
}

TEST(ImportManagerConcurrency, ParallelRunsLeaveOnceAndTheBatchesAddUpToEveryRun) {
  constexpr int kRuns = 8;
  auto shared = std::make_shared<SharedImportManager>(ImportMode::Parallel);
  auto sink = std::make_shared<RecordingUi>();
  ActivityLog activity;
  std::mutex totals_mutex;
  std::vector<BatchTotals> batches;  // Guarded by totals_mutex

  std::vector<std::jthread> runs;
  for (int run = 0; run < kRuns; ++run) {
    runs.emplace_back([&, run] {
      const EnqueueOutcome outcome =
          enqueue_import(*shared, card("/media/card" + std::to_string(run)), {}, activity, *sink);
      ASSERT_EQ(outcome.kind, EnqueueOutcome::Kind::RunNow);
      std::shared_ptr<StatusSlot> slot;
      {
        // Other threads change the manager's entries, so the lookup happens under the lock and the
        // slot's shared pointer is copied out for use after it.
        std::lock_guard lock(shared->mutex);
        slot = shared->manager.find_active(outcome.id)->status_slot;
      }
      ImportProgressReporter reporter(outcome.id, slot, sink, shared, {});
      for (std::uint64_t copied = 0; copied <= 100; copied += 10) {
        reporter.emit_progress(status_in(PipelineState::Copying, copied));
      }
      reporter.emit_progress(status_in(PipelineState::Verifying, 100));
      reporter.emit_progress(status_in(PipelineState::Complete, 100));
      RunEnd end;
      {
        std::lock_guard lock(shared->mutex);
        // Two files per run, and one error for odd runs: eight runs add up to 16 files and 4
        // errors, however they fall into batches.
        end = shared->manager.end_run(outcome.id, 2, run % 2);
      }
      EXPECT_FALSE(end.next.has_value());
      // Totals come back when a run's end leaves the manager idle; a run that ends beside others
      // adds to their batch and has nothing to record.
      if (!end.batch_ended) return;
      std::lock_guard lock(totals_mutex);
      batches.push_back(*end.batch_ended);
    });
  }
  // Destroying a jthread joins it, so the batches are complete and can be read without the mutex
  // from here on.
  runs.clear();

  BatchTotals sum;
  for (const auto& batch : batches) {
    sum.files_copied += batch.files_copied;
    sum.errors += batch.errors;
  }
  EXPECT_EQ(sum, (BatchTotals{2 * kRuns, kRuns / 2}));
  ASSERT_FALSE(batches.empty());
  EXPECT_LE(sink->notifications().size(), batches.size()) << "at most one Copying Done per batch";
  EXPECT_GE(sink->notifications().size(), 1u);
  std::lock_guard lock(shared->mutex);
  EXPECT_TRUE(shared->manager.is_idle());
  EXPECT_EQ(shared->manager.next_id, kRuns + 1u);
  // A run reports 13 statuses (eleven copying, one verifying, one complete), but two events per
  // run are enough here, which leaves room for reports that are not passed on.
  EXPECT_GE(sink->events("pipeline-progress").size(), 2u * kRuns);
}

// A starter keeps enqueueing while a runner finishes active imports and starts the popped
// ones: every queued import is announced before it is started, and each starts once.
TEST(ImportManagerConcurrency, AQueuedImportIsAnnouncedBeforeItStarts) {
  constexpr std::uint64_t kImports = 200;
  SharedImportManager shared(ImportMode::Serial);
  RecordingUi sink;
  ActivityLog activity;
  std::mutex started_mutex;
  std::set<std::uint64_t> started;  // Guarded by started_mutex
  // The event goes out before the id enters the set, and the runner ends only ids it finds there,
  // so no import ends before its start is recorded.
  auto start = [&](std::uint64_t id) {
    (void)sink.emit(event::kImportStarted, ImportEventPayload{id, "CARD", "E:\\"}.serialize());
    std::lock_guard lock(started_mutex);
    started.insert(id);
  };
  std::atomic<bool> enqueued_all = false;

  std::jthread starter([&] {
    for (std::uint64_t i = 0; i < kImports; ++i) {
      const EnqueueOutcome outcome = enqueue_import(shared, card("E:\\"), {}, activity, sink);
      if (outcome.kind == EnqueueOutcome::Kind::RunNow) start(outcome.id);
    }
    enqueued_all = true;
  });
  std::jthread runner([&] {
    std::uint64_t finished = 0;
    while (finished < kImports) {
      std::optional<QueuedImport> next;
      {
        std::lock_guard lock(shared.mutex);
        std::optional<std::uint64_t> running;
        for (const auto& [id, handle] : shared.manager.active) {
          // The manager's mutex is taken first, then started_mutex. start() takes no manager lock
          // while it holds started_mutex, so the two threads cannot block each other for good.
          std::lock_guard started_lock(started_mutex);
          if (started.contains(id)) running = id;
        }
        // Nothing may be active yet, or the starter has its RunNow answer but has not recorded the
        // start. Leaving the scope frees the mutex before the next try, so the starter can get on.
        if (!running) continue;
        next = shared.manager.end_run(*running, 1, 0).next;
        ++finished;
      }
      if (next) start(next->id);
    }
  });
  starter.join();
  runner.join();

  std::map<std::uint64_t, std::vector<std::string>> per_id;
  for (const auto& event : sink.events()) per_id[event.payload["import_id"].get<std::uint64_t>()].push_back(event.name);
  ASSERT_EQ(per_id.size(), kImports);
  for (const auto& [id, names] : per_id) {
    // Timing decides which imports find the manager idle. Those have a start event alone; the
    // others need both events, in this order.
    if (names.size() == 1) {
      EXPECT_EQ(names[0], "import-started") << id;
      continue;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"import-queued", "import-started"})) << id;
  }
  EXPECT_TRUE(enqueued_all);
}

}  // namespace
}  // namespace quarvelline
