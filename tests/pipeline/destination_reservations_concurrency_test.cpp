/*
 * Exercises, with real threads, the table through which imports hold destination paths. An import
 * is a number: try_reserve returns nothing on success or the number of the import in the way,
 * which the caller then hands to wait_for_change. Releasing an import frees its paths and wakes
 * those waiting for it. The tests cover the wake-up, the refusal of circular waits, and exclusive
 * ownership under load.
 */
#include "pipeline/destination_reservations.h"

#include <array>
#include <atomic>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quarvelline {
namespace {

using namespace std::chrono_literals;

// Polls `condition` until it holds or a generous deadline passes.
template <class F>
bool eventually(F condition) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::yield();
  }
  // One last check, since the thread may have been paused past the deadline while the condition
  // came true.
  return condition();
}

TEST(DestinationReservationsConcurrency, ReleaseWakesAWaiterLongBeforeItsTimeOut) {
  // Declared before the future on purpose: a future from std::async blocks in its destructor until
  // the task ends, so the table outlives the waiter even when an ASSERT leaves early.
  DestinationReservations reservations;
  ASSERT_EQ(reservations.try_reserve({"/d/a.jpg"}, 1), std::nullopt);
  ASSERT_EQ(reservations.try_reserve({"/d/a.jpg"}, 2), std::optional<std::uint64_t>(1));

  const auto start = std::chrono::steady_clock::now();
  auto waiter = std::async(std::launch::async, [&] { return reservations.wait_for_change(60s, 2, 1); });
  // Releasing before import 2 is registered as waiting would not test the wake-up at all.
  ASSERT_TRUE(eventually([&] { return reservations.waiting_for(2) == std::optional<std::uint64_t>(1); }));
  reservations.release(1);
  // Half the waiter's own 60 seconds, so a waiter that merely timed out cannot pass.
  ASSERT_EQ(waiter.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(waiter.get(), WaitOutcome::Waited);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  // Waking hands over no path; the waiter has to ask for it again.
  EXPECT_EQ(reservations.try_reserve({"/d/a.jpg"}, 2), std::nullopt);
}

TEST(DestinationReservationsConcurrency, CrossedWaitsAreRefused) {
  DestinationReservations reservations;
  ASSERT_EQ(reservations.try_reserve({"/d/a.jpg"}, 1), std::nullopt);
  ASSERT_EQ(reservations.try_reserve({"/d/b.jpg"}, 2), std::nullopt);
  ASSERT_EQ(reservations.try_reserve({"/d/c.jpg"}, 3), std::nullopt);

  // 1 waits for 2, 2 waits for 3; 3 asking to wait for 1 would close the cycle.
  ASSERT_EQ(reservations.try_reserve({"/d/b.jpg"}, 1), std::optional<std::uint64_t>(2));
  auto first = std::async(std::launch::async, [&] { return reservations.wait_for_change(60s, 1, 2); });
  ASSERT_TRUE(eventually([&] { return reservations.waiting_for(1).has_value(); }));
  ASSERT_EQ(reservations.try_reserve({"/d/c.jpg"}, 2), std::optional<std::uint64_t>(3));
  auto second = std::async(std::launch::async, [&] { return reservations.wait_for_change(60s, 2, 3); });
  ASSERT_TRUE(eventually([&] { return reservations.waiting_for(2).has_value(); }));

  ASSERT_EQ(reservations.try_reserve({"/d/a.jpg"}, 3), std::optional<std::uint64_t>(1));
  // Runs on the test's own thread, so the refusal has to come back without waiting for a release
  // that nobody is left to make.
  EXPECT_EQ(reservations.wait_for_change(60s, 3, 1), WaitOutcome::WouldDeadlock);
  // A refused wait must leave no entry behind, or later waits could seem to close a cycle that is
  // not there.
  EXPECT_EQ(reservations.waiting_for(3), std::nullopt);

  // Import 3 gives its file up and ends; the chain unwinds.
  reservations.release(3);
  ASSERT_EQ(second.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(second.get(), WaitOutcome::Waited);
  EXPECT_EQ(reservations.try_reserve({"/d/c.jpg"}, 2), std::nullopt);
  // Frees both b.jpg and the c.jpg just gained, which lets import 1 go on.
  reservations.release(2);
  ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(first.get(), WaitOutcome::Waited);
  EXPECT_EQ(reservations.try_reserve({"/d/b.jpg"}, 1), std::nullopt);
}

TEST(DestinationReservationsConcurrency, NoPathIsEverHeldByTwoImports) {
  constexpr int kPaths = 24;
  constexpr int kThreads = 6;
  constexpr int kImportsPerThread = 60;
  DestinationReservations reservations;
  std::array<std::atomic<std::uint64_t>, kPaths> owner{};  // shadow of the reservations, 0 = free
  std::atomic<int> violations{0};
  std::atomic<int> conflicts{0};

  {
    // The jthreads join at the end of this block, so the counters and owners below are read only
    // after the workers have finished.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::mt19937 random(1234 + t);
        for (int round = 0; round < kImportsPerThread; ++round) {
          // Unique per import and never 0, which marks a free path: thread 0 starts at 1, and
          // thread 5 ends at 5060.
          const std::uint64_t id = static_cast<std::uint64_t>(t) * 1000 + round + 1;
          std::vector<int> mine;
          for (int file = 0; file < 8; ++file) {
            std::vector<int> chosen;
            std::vector<std::filesystem::path> paths;
            for (int k = 0; k < 3; ++k) {
              const int p = static_cast<int>(random() % kPaths);
              chosen.push_back(p);
              // Alternate spellings of one path must map to one key.
              paths.emplace_back(k % 2 ? "/dest//p" + std::to_string(p) : "/dest/./p" + std::to_string(p));
            }
            const auto holder = reservations.try_reserve(paths, id);
            if (holder) {
              // An import may ask again for paths it already holds, so it must never be named as
              // its own obstacle.
              if (*holder == id) violations.fetch_add(1);
              conflicts.fetch_add(1);
              (void)reservations.wait_for_change(std::chrono::milliseconds(1), id, *holder);
              // The file is skipped, but paths won for earlier files stay held, which keeps other
              // imports running into them.
              continue;
            }
            for (int p : chosen) {
              std::uint64_t expected = 0;
              // A failed exchange stores the current owner in expected, so the second test accepts
              // a path this import already had, such as one drawn twice.
              if (owner[p].compare_exchange_strong(expected, id) || expected == id) {
                mine.push_back(p);
                continue;
              }
              violations.fetch_add(1);
            }
          }
          // Finishing the import: the shadow forgets it first, then the paths go back.
          for (int p : mine) {
            std::uint64_t expected = id;
            // Clearing after the release would let another import reserve the path and still find
            // this number there, a false violation. For a path listed twice the second exchange
            // simply fails.
            owner[p].compare_exchange_strong(expected, 0);
          }
          reservations.release(id);
        }
      });
    }
  }
  EXPECT_EQ(violations.load(), 0);
  // Without a single conflict the threads never competed, and zero violations would prove nothing.
  EXPECT_GT(conflicts.load(), 0);
  for (int p = 0; p < kPaths; ++p) EXPECT_EQ(owner[p].load(), 0u);
}

}  // namespace
}  // namespace quarvelline
