/*
 * Checks how quitting treats imports: an idle program exits at once, queued imports are dropped,
 * and a running one is told to cancel and gets up to three seconds. The fixture runs a real
 * AppCore on a fake shell that records exit requests and interface events, with a scripted
 * pipeline as the import. Each fixture test calls start first, brings the core into the wanted
 * state, quits, and then reads the recorded exits and the number of pauses. The last test calls
 * the wait directly, without a core.
 */
#include "app/quit.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_core.h"
#include "import_manager/import_manager.h"
#include "support/fake_shell.h"
#include "support/temp_dir.h"

namespace quarvelline {
namespace {

using testing::FakePipeline;
using testing::FakeShell;
using testing::RecordingUi;
using testing::TempDir;
using testing::test_options;
using namespace std::chrono_literals;

// A quit clock that only moves when the wait sleeps.
struct ManualClock {
  // Guards the time and the counter, since the quit wait may use them on another thread while the
  // test reads them.
  std::mutex mutex;
  std::chrono::steady_clock::time_point now{};
  int sleeps = 0;

  // Both functions keep a pointer to this object, so it must outlive whatever holds them. A pause
  // moves the time forward and returns at once, so three seconds of waiting take almost no real
  // time.
  QuitClock quit_clock() {
    return QuitClock{[this] {
                       std::lock_guard lock(mutex);
                       return now;
                     },
                     [this](std::chrono::milliseconds pause) {
                       std::lock_guard lock(mutex);
                       now += pause;
                       ++sleeps;
                     }};
  }
  int sleep_count() {
    std::lock_guard lock(mutex);
    return sleeps;
  }
};

class Quit : public ::testing::Test {
 protected:
  // The manual clock, or the real one where a run must notice the cancel within the 3 s.
  void start(bool manual_clock = true) {
    AppCoreOptions options = test_options(diagnostics, runner);
    if (manual_clock) options.quit_clock = clock.quit_clock();
    auto started = AppCore::setup(shell, options);
    ASSERT_TRUE(started) << started.error();
    core = std::move(*started);
  }

  // Starts an organize run of a fresh folder and waits for its id.
  std::uint64_t start_run(const std::string& name) {
    std::filesystem::create_directories(root / name);
    // The reply may come on another thread, so it is stored and read under this lock. The callback
    // refers to these locals, which is why the function waits for the reply before it returns.
    std::mutex mutex;
    std::optional<Reply> reply;
    core->invoke("start_organize", {{"directory", (root / name).string()}}, [&](Reply r) {
      std::lock_guard lock(mutex);
      reply = std::move(r);
    });
    // EXPECT is used because the ASSERT macros return without a value and do not compile in a
    // function that returns one.
    EXPECT_TRUE(ui().wait_for([&] {
      std::lock_guard lock(mutex);
      return reply.has_value();
    }));
    std::lock_guard lock(mutex);
    EXPECT_TRUE(reply->ok) << reply->value.dump();
    return reply->value.get<std::uint64_t>();
  }

  RecordingUi& ui() { return *shell.recording; }
  std::vector<std::string> activity_messages() {
    std::vector<std::string> messages;
    for (const auto& entry : ui().events("activity-log-entry")) messages.push_back(entry.payload["message"]);
    return messages;
  }
  // With work left, quit can return before the exit is requested, so tests of that kind wait here.
  // The idle test needs no wait.
  bool wait_for_exit() {
    return ui().wait_for([&] { return !shell.exits().empty(); });
  }

  TempDir root;
  FakeShell shell{root / "appdata"};
  std::shared_ptr<FakePipeline> runner = std::make_shared<FakePipeline>();
  std::ostringstream diagnostics;
  ManualClock clock;
  // Lets a run that ignores the cancel end. Its thread may still read it after the test body
  // returned, so it lives here, declared before the core whose destructor joins that thread.
  std::atomic<bool> release{false};
  // Declared last and so destroyed first, while the shell, the pipeline, the stream and the clock
  // it uses still exist.
  std::unique_ptr<AppCore> core;
};

TEST_F(Quit, IdleExitsAtOnce) {
  start();
  core->quit();
  EXPECT_EQ(shell.exits(), std::vector<int>{0});
  EXPECT_EQ(clock.sleep_count(), 0);
}

TEST_F(Quit, QueuedOnlyEmptiesTheQueueAndExitsAtTheFirstCheck) {
  start();
  auto& shared = *core->state().import_manager;
  {
    std::lock_guard lock(shared.mutex);
    // Put straight into the queue, so that an import is waiting while none is running. The lock is
    // released before quit, which has to empty this queue.
    shared.manager.queue.push_back(QueuedImport{ImportSource{ImportSource::Directory{"/cards/a"}}, 7, {}});
  }
  core->quit();
  ASSERT_TRUE(wait_for_exit());
  EXPECT_EQ(shell.exits(), std::vector<int>{0});
  // The first check comes before the first pause, so a manager that is already idle costs no
  // waiting.
  EXPECT_EQ(clock.sleep_count(), 0);
  // An import that never started reports no completion; the activity log is where the user learns
  // that it was dropped.
  EXPECT_TRUE(ui().events("import-complete").empty());
  EXPECT_EQ(activity_messages().back(), "Dropped queued organize of /cards/a: Quarvelline is quitting");
  std::lock_guard lock(shared.mutex);
  EXPECT_TRUE(shared.manager.is_idle());
}

TEST_F(Quit, BusyRunThatStopsOnCancelEndsBeforeTheExit) {
  // Stands for a well-behaved run: it polls the cancel flag and then returns a cancelled result.
  runner->script = [](const PipelineRun& run) {
    while (!run.cancel_flag.load()) std::this_thread::sleep_for(1ms);
    PipelineRunResult result;
    result.state = PipelineState::Cancelled;
    result.summary.status = "cancelled";
    return result;
  };
  // Needs the real clock: the manual one would pass its three seconds in an instant, perhaps
  // before the run sees the cancel flag.
  start(false);
  const std::uint64_t id = start_run("folder");

  core->quit();
  ASSERT_TRUE(wait_for_exit());
  EXPECT_EQ(shell.exits(), std::vector<int>{0});
  // The import left the manager before the exit was requested.
  EXPECT_EQ(ui().event_names_of(id).back(), "import-complete");
  // Logged at once, in case the run cannot report before the process ends, and again by it.
  const auto messages = activity_messages();
  const auto said = [&](const std::string& text) { return std::find(messages.begin(), messages.end(), text); };
  EXPECT_NE(said("Cancelled organize of " + (root / "folder").string() + ": Quarvelline is quitting"), messages.end());
  EXPECT_NE(said("Import cancelled: Quarvelline was quit"), messages.end());
  std::lock_guard lock(core->state().import_manager->mutex);
  EXPECT_TRUE(core->state().import_manager->manager.is_idle());
}

TEST_F(Quit, BusyRunThatNeverStopsExitsAfterThreeSeconds) {
  // Ignores the cancel flag on purpose, so only the time limit can end the wait.
  runner->script = [this](const PipelineRun&) {
    while (!release.load()) std::this_thread::sleep_for(1ms);
    PipelineRunResult result;
    result.state = PipelineState::Cancelled;
    return result;
  };
  start();
  const std::uint64_t first = start_run("first");
  start_run("second");  // queued behind it

  core->quit();
  ASSERT_TRUE(wait_for_exit());
  EXPECT_EQ(shell.exits(), std::vector<int>{0});
  EXPECT_EQ(clock.sleep_count(), 30);  // checked every 100 ms for 3 s
  // The run has reported no end, which shows that the exit did not wait for it.
  EXPECT_EQ(ui().event_names_of(first).back(), "import-started");
  // Lets the run's thread finish; otherwise the core's destructor would wait for it forever.
  release = true;
}

TEST(QuitWait, QuitTwiceWhileBusyEachWaitEnds) {
  SharedImportManager shared(ImportMode::Serial);
  {
    // Nothing here carries out the import, so the manager stays busy and both waits run to their
    // limit.
    std::lock_guard lock(shared.mutex);
    (void)shared.manager.enqueue(ImportSource{ImportSource::Directory{"/a"}}, {});
  }
  ManualClock clock;
  std::vector<int> exits;
  std::mutex mutex;
  auto record = [&](int status) {
    std::lock_guard lock(mutex);
    exits.push_back(status);
  };
  wait_for_imports_then_exit(shared, clock.quit_clock(), {}, record);
  wait_for_imports_then_exit(shared, clock.quit_clock(), {}, record);
  EXPECT_EQ(exits, (std::vector<int>{0, 0}));
  // Each wait counts its three seconds from its own start: the first goes from 0 to 3 s, the
  // second from 3 to 6 s, with 30 pauses of 100 ms each.
  EXPECT_EQ(clock.sleep_count(), 60);
}

}  // namespace
}  // namespace quarvelline
