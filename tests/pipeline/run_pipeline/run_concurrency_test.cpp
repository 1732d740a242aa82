// Two imports at once into one destination, sharing the reservations and the content index
// as the import manager shares them: neither writes a path the other holds, a waiting run
// decides again once the other is released, and two runs that would wait for each other
// give up one file instead of hanging.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "pipeline/destination_reservations.h"
#include "pipeline/manifest.h"
#include "run_test_helpers.h"
#include "support/temp_dir.h"

namespace quarvelline {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

// A one-way gate a run's reporter waits at until the test opens it.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  // False when the gate stayed shut for the whole limit.
  bool wait(std::chrono::seconds limit = 60s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;  // Guarded by mutex_
};

// Runs `action` when the test leaves (opening gates, releasing imports), so a failed
// assertion cannot leave a run waiting forever.
struct OnExit {
  std::function<void()> action;
  ~OnExit() { action(); }
};

// One run on its own thread, with its own card, reporter and result.
struct BackgroundRun {
  explicit BackgroundRun(PipelineRequest in) : inputs(std::move(in)) {}

  void start() {
    thread = std::jthread([this] {
      result = testing::run(inputs, reporter, cancel);
      done = true;
    });
  }

  PipelineRequest inputs;
  testing::RecordingReporter reporter;
  std::atomic<bool> cancel{false};
  PipelineRunResult result;  // read only after `done`
  std::atomic<bool> done{false};
  std::jthread thread;
};

std::vector<std::string> names_in(const fs::path& root) {
  std::vector<std::string> names;
  std::error_code ec;
  if (!fs::exists(root, ec)) return names;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // The room a run holds for its manifest line is not one of its files.
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file() && !name.starts_with(kManifestRoomPrefix)) names.push_back(name);
  }
  return names;
}

struct SharedCase {
  std::string name;
  bool identical;  // the second card holds the very same bytes

  friend void PrintTo(const SharedCase& c, std::ostream* os) { *os << c.name; }
};

class TwoImportsOneDestination : public ::testing::TestWithParam<SharedCase> {};

TEST_P(TwoImportsOneDestination, SecondWaitsThenDecidesAgain) {
  const testing::Watchdog watchdog("two imports into one destination", 120s);
  const bool identical = GetParam().identical;
  TempDir dir;
  const fs::path root = dir / "dest";
  const auto shared = testing::fresh_context(1);
  const std::string first_bytes = testing::bytes_of(3 * testing::kChunk, 1);
  const std::string second_bytes = identical ? first_bytes : testing::bytes_of(2 * testing::kChunk + 9, 2);
  const testing::Card first_card(dir / "card1");
  const testing::Card second_card(dir / "card2");
  first_card.add("100CANON/IMG_0001.JPG", first_bytes);
  second_card.add("100CANON/IMG_0001.JPG", second_bytes);

  auto second_context = shared;
  second_context.import_id = 2;
  Gate first_copying;
  Gate first_may_go_on;
  BackgroundRun first(
      {.source = first_card.root(), .config = testing::pipeline_of({testing::copy_step(root)}), .context = shared});
  BackgroundRun second({.source = second_card.root(),
                        .config = testing::pipeline_of({testing::copy_step(root)}),
                        .context = second_context});

  const OnExit unblock{[&] {
    first_may_go_on.open();
    shared.reservations->release(1);
    shared.reservations->release(2);
  }};

  // The first run stops inside its copy, holding the path, its file not yet in place.
  first.reporter.on_report = [&](const PipelineStatus& status, std::size_t) {
    if (status.state != PipelineState::Copying || status.transferred_bytes == 0) return;
    first_copying.open();
    EXPECT_TRUE(first_may_go_on.wait()) << "the test never let the first run go on";
  };
  first.start();
  ASSERT_TRUE(first_copying.wait());

  second.start();
  ASSERT_TRUE(testing::eventually([&] { return shared.reservations->waiting_for(2) == 1; }))
      << "the second run never waited for the first";
  for (const auto& name : names_in(root)) {
    EXPECT_NE(name.find(".partial-"), std::string::npos) << "only the first run's temporary file may exist: " << name;
  }
  EXPECT_LE(names_in(root).size(), 1u);
  EXPECT_FALSE(second.done);

  first_may_go_on.open();
  ASSERT_TRUE(testing::eventually([&] { return first.done.load(); }, 60s));
  // From here the second run may decide again at its next look (within 250 ms), released or
  // not: the first run's file is in place, so it no longer needs that path.
  shared.reservations->release(1);
  ASSERT_TRUE(testing::eventually([&] { return second.done.load(); }, 60s));
  shared.reservations->release(2);
  first.thread.join();
  second.thread.join();

  EXPECT_EQ(first.result.state, PipelineState::Complete) << testing::describe(first.result);
  EXPECT_EQ(second.result.state, PipelineState::Complete) << testing::describe(second.result);
  testing::Snapshot expected{{"IMG_0001.JPG", testing::hash_text(first_bytes)}};
  if (!identical) expected["IMG_0001_dup01.JPG"] = testing::hash_text(second_bytes);
  EXPECT_EQ(testing::snapshot(root), expected) << testing::describe(second.result);
  EXPECT_TRUE(testing::partial_files(root).empty());
  ASSERT_EQ(second.result.records.size(), 1u) << testing::describe(second.result);
  EXPECT_TRUE(second.result.records[0].verified);
  if (identical) {
    EXPECT_EQ(second.result.records[0].destination, root / "IMG_0001.JPG");
    EXPECT_EQ(second.result.records[0].file_id, 0u) << "nothing needs copying";
  }
}

INSTANTIATE_TEST_SUITE_P(Run, TwoImportsOneDestination,
                         ::testing::Values(SharedCase{"OtherContent", false}, SharedCase{"SameContent", true}),
                         [](const ::testing::TestParamInfo<SharedCase>& info) { return info.param.name; });

// Run 1 relies on a file already at the destination as its card file's copy and waits for
// the user's confirmation; run 2's card has another file rendering to that path, which its
// strategy would overwrite. Run 2 must not touch it while run 1 relies on it.
TEST(TwoImportsOneReliedOnCopy, TheSecondWaitsWhileTheFirstReliesOnIt) {
  const testing::Watchdog watchdog("an import relying on a copy", 120s);
  TempDir dir;
  const fs::path root = dir / "dest";
  const auto shared = testing::fresh_context(1);
  auto second_context = shared;
  second_context.import_id = 2;
  const std::string first_bytes = testing::bytes_of(3000, 1);
  const testing::Card card1(dir / "card1");
  const testing::Card card2(dir / "card2");
  card1.add("100CANON/IMG_0001.JPG", first_bytes);
  card2.add("100CANON/IMG_0001.JPG", testing::bytes_of(3500, 2));
  testing::write_file(root / "IMG_0001.JPG", first_bytes);
  const auto config = testing::pipeline_of({testing::copy_step(root, DuplicateStrategy::AlwaysOverwrite)});

  Gate asking, answered;
  auto policy = testing::auto_delete_policy(card1.root());
  policy.confirm_before_delete = true;
  policy.confirm_delete_callback = [&](std::uint64_t, std::uint64_t) {
    asking.open();
    EXPECT_TRUE(answered.wait());
    return false;  // keep the card: the test is about the destination file
  };
  BackgroundRun first({.source = card1.root(), .config = config, .delete_policy = policy, .context = shared});
  BackgroundRun second({.source = card2.root(), .config = config, .context = second_context});
  const OnExit unblock{[&] {
    answered.open();
    shared.reservations->release(1);
    shared.reservations->release(2);
  }};

  first.start();
  ASSERT_TRUE(asking.wait());
  second.start();
  ASSERT_TRUE(testing::eventually([&] { return shared.reservations->waiting_for(2) == 1; }))
      << "the second run never waited for the first";
  EXPECT_EQ(testing::snapshot(root), (testing::Snapshot{{"IMG_0001.JPG", testing::hash_text(first_bytes)}}));
  EXPECT_FALSE(second.done);

  answered.open();
  ASSERT_TRUE(testing::eventually([&] { return first.done.load(); }, 60s));
  shared.reservations->release(1);
  ASSERT_TRUE(testing::eventually([&] { return second.done.load(); }, 60s));
  first.thread.join();
  second.thread.join();
  EXPECT_EQ(first.result.state, PipelineState::Complete) << testing::describe(first.result);
  ASSERT_EQ(first.result.records.size(), 1u);
  EXPECT_EQ(first.result.records[0].destination, root / "IMG_0001.JPG");
  EXPECT_EQ(second.result.state, PipelineState::Complete) << testing::describe(second.result);
  EXPECT_TRUE(testing::partial_files(root).empty());
}

// Run 1 copies X then Y, run 2 copies Y then X, both overwriting. Once each holds its first
// path and wants the other's, one of the two waits would never end: that one gives its file
// up with an error entry, the other finishes once the first is released.
TEST(TwoImportsCrossing, OneGivesUpAFileInsteadOfWaitingForever) {
  const testing::Watchdog watchdog("two imports waiting for each other", 120s);
  TempDir dir;
  const fs::path root = dir / "dest";
  const auto shared = testing::fresh_context(1);
  auto second_context = shared;
  second_context.import_id = 2;

  // The plan copies the newest shot first.
  const auto now = fs::file_time_type::clock::now();
  auto make_card = [&](const fs::path& where, const std::string& first_name, unsigned seed) {
    const testing::Card card(where);
    const fs::path x = card.add("100CANON/X.JPG", testing::bytes_of(3000 + seed, seed));
    const fs::path y = card.add("100CANON/Y.JPG", testing::bytes_of(4000 + seed, seed + 10));
    fs::last_write_time(first_name == "X" ? x : y, now);
    fs::last_write_time(first_name == "X" ? y : x, now - 1h);
    return card;
  };
  const testing::Card card1 = make_card(dir / "card1", "X", 1);
  const testing::Card card2 = make_card(dir / "card2", "Y", 2);
  auto config = testing::pipeline_of({testing::copy_step(root, DuplicateStrategy::AlwaysOverwrite)});
  config.time_priority = TimePriority::NewestFirst;

  Gate run1_second_file, run1_may_go_on, run2_second_file, run2_may_go_on;
  BackgroundRun run1({.source = card1.root(), .config = config, .context = shared});
  BackgroundRun run2({.source = card2.root(), .config = config, .context = second_context});
  const OnExit unblock{[&] {
    run1_may_go_on.open();
    run2_may_go_on.open();
    shared.reservations->release(1);
    shared.reservations->release(2);
  }};
  // Each run pauses when it reaches its second file.
  auto pause_at = [](const std::string& name, Gate& reached, Gate& go_on) {
    return [&reached, &go_on, name, paused = false](const PipelineStatus& status, std::size_t) mutable {
      if (paused || status.state != PipelineState::Copying || status.current_file != name) return;
      paused = true;
      reached.open();
      EXPECT_TRUE(go_on.wait());
    };
  };
  run1.reporter.on_report = pause_at("Y.JPG", run1_second_file, run1_may_go_on);
  run2.reporter.on_report = pause_at("X.JPG", run2_second_file, run2_may_go_on);

  run1.start();
  ASSERT_TRUE(run1_second_file.wait());
  run2.start();
  ASSERT_TRUE(run2_second_file.wait());
  run1_may_go_on.open();
  ASSERT_TRUE(testing::eventually([&] { return shared.reservations->waiting_for(1) == 2; }))
      << "run 1 never waited for run 2";
  run2_may_go_on.open();

  ASSERT_TRUE(testing::eventually([&] { return run1.done || run2.done; }, 60s));
  BackgroundRun& refused = run1.done ? run1 : run2;
  BackgroundRun& waiting = run1.done ? run2 : run1;
  const std::uint64_t refused_id = refused.inputs.context->import_id;
  const std::uint64_t waiting_id = waiting.inputs.context->import_id;
  shared.reservations->release(refused_id);
  ASSERT_TRUE(testing::eventually([&] { return waiting.done.load(); }, 60s));
  shared.reservations->release(waiting_id);
  run1.thread.join();
  run2.thread.join();

  const std::string held = "Destination held by concurrent import " + std::to_string(waiting_id);
  EXPECT_EQ(refused.result.state, PipelineState::Error) << testing::describe(refused.result);
  EXPECT_TRUE(testing::has_error(refused.result, held)) << testing::describe(refused.result);
  EXPECT_EQ(refused.result.errors.size(), 1u) << testing::describe(refused.result);
  EXPECT_EQ(waiting.result.state, PipelineState::Complete) << testing::describe(waiting.result);
  EXPECT_TRUE(testing::partial_files(root).empty());

  // The refused run's second file stays with the holder's bytes: the refused run did not
  // write it, and the holder wrote it before the crossing.
  const testing::Card& holder_card = waiting_id == 1 ? card1 : card2;
  const std::string refused_name = refused_id == 1 ? "Y.JPG" : "X.JPG";
  EXPECT_EQ(testing::file_hash(root / refused_name), testing::file_hash(holder_card.path("100CANON/" + refused_name)));
}

}  // namespace
}  // namespace quarvelline
