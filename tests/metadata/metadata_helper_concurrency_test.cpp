/*
 * Calls one MetadataHelperPool from several threads and compares its answers with what
 * read_metadata_in_process gives for the same files. The two load tests take those reference reads
 * first, then let each thread append to a result vector of its own, so the vectors need no lock.
 * The threads are joined at the end of an inner scope, before the checks. The last test keeps one
 * caller on a hanging file while the main thread reads others.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "metadata/metadata.h"
#include "metadata/metadata_helper.h"
#include "support/photos.h"
#include "support/temp_dir.h"

namespace quarvelline {
namespace {

using namespace std::chrono_literals;
using testing::fixture;
using testing::names_only;
using testing::TempDir;

MetadataHelperCommand test_helper() { return {QUARVELLINE_TEST_HELPER, {}}; }

// More callers than helpers: each gets what a lone reader in this process gets.
TEST(MetadataHelperConcurrency, ParallelCallersShareABoundedPool) {
  const std::vector<std::filesystem::path> files = {fixture("clip.mov"), fixture("clip.webm"), fixture("raw.NEF"),
                                                    fixture("still.jpg"), fixture("still.HEIC")};
  std::vector<MetadataRead> expected;
  for (const auto& file : files) expected.push_back(read_metadata_in_process(file));
  MetadataHelperPool pool(test_helper(), {.max_helpers = 3});
  std::vector<std::vector<MetadataRead>> results(8);
  {
    std::vector<std::jthread> threads;
    for (auto& result : results) {
      threads.emplace_back([&files, &result, &pool] {
        for (int round = 0; round < 5; ++round) {
          for (const auto& file : files) result.push_back(pool.read(file));
        }
      });
    }
  }
  for (const auto& result : results) {
    ASSERT_EQ(result.size(), files.size() * 5);
    // A thread reads the files in order each round, so with five files result 7 is the second
    // round's raw.NEF, at index 7 % 5 = 2.
    for (std::size_t i = 0; i < result.size(); ++i) EXPECT_EQ(result[i], expected[i % files.size()]);
  }
}

// Helpers ending for want of work while callers come and go, under a tight memory budget:
// every read still gets what a lone reader in this process gets.
TEST(MetadataHelperConcurrency, HelpersEndingWhileIdleAndATightBudgetLoseNoRead) {
  const std::vector<std::filesystem::path> files = {fixture("clip.mov"), fixture("raw.NEF"), fixture("still.jpg")};
  std::vector<MetadataRead> expected;
  for (const auto& file : files) expected.push_back(read_metadata_in_process(file));
  // 96 MiB holds three shares of 32 MiB, so six callers compete for three reads at a time.
  MetadataHelperPool pool(test_helper(),
                          {.read_memory_bytes = 32 << 20, .memory_budget = 96 << 20, .idle_lifetime = 5ms});
  std::vector<std::vector<MetadataRead>> results(6);
  {
    std::vector<std::jthread> threads;
    for (auto& result : results) {
      threads.emplace_back([&files, &result, &pool] {
        for (int round = 0; round < 4; ++round) {
          for (const auto& file : files) {
            result.push_back(pool.read(file));
            // Pauses of 0, 3, 6 and 9 ms: those of the last two rounds outlast the 5 ms idle
            // lifetime, so helpers can end between reads.
            std::this_thread::sleep_for(std::chrono::milliseconds(round * 3));
          }
        }
      });
    }
  }
  for (const auto& result : results) {
    ASSERT_EQ(result.size(), files.size() * 4);
    for (std::size_t i = 0; i < result.size(); ++i) EXPECT_EQ(result[i], expected[i % files.size()]);
  }
}

// While one caller waits on a hung file, the others are served by the pool's other helpers.
TEST(MetadataHelperConcurrency, AHungFileHoldsUpOnlyItsOwnCaller) {
  TempDir dir;
  const std::filesystem::path hang = dir / "hang.jpg";
  std::filesystem::copy_file(fixture("still.jpg"), hang);
  MetadataHelperPool pool(test_helper(), {.deadline = 10s, .max_helpers = 2});
  // Launched async, as a deferred call would not start before get() and the marker file would
  // never appear. The future is declared after the pool, so on an early return it waits for the
  // read before the pool goes.
  auto hung = std::async(std::launch::async, [&pool, &hang] { return pool.read(hang); });
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!std::filesystem::exists(dir / "hang.jpg.hanging")) {
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    std::this_thread::sleep_for(1ms);
  }

  for (int round = 0; round < 3; ++round) {
    for (const char* name : {"still.jpg", "clip.mov", "raw.NEF"}) {
      EXPECT_EQ(pool.read(fixture(name)), read_metadata_in_process(fixture(name)));
    }
  }
  // Nine reads have finished and this one is still pending, so none of them waited for it. They
  // have to fit into the 10 s deadline.
  EXPECT_EQ(hung.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(hung.get(),
            MetadataRead(names_only("hang", "jpg"), "no answer within 10 s; the metadata helper was stopped"));
}

}  // namespace
}  // namespace quarvelline
