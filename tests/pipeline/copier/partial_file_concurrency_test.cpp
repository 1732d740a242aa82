/*
 * Lets four threads create temporary files for one target at the same time, then checks that the
 * 400 paths differ and that dropping the uncommitted objects empties the folder. Each thread
 * writes only to its own slot of the result vectors, and the inner scope joins the threads before
 * the slots are read, so no lock is needed.
 */
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/copier/partial_file.h"
#include "support/temp_dir.h"

namespace quarvelline {
namespace {

TEST(PartialFileConcurrency, SimultaneousCreationsForOneTargetNeverShareATemporaryName) {
  testing::TempDir dir;
  const auto target = dir / "same" / "IMG_0001.CR3";
  constexpr int kThreads = 4;
  constexpr int kPerThread = 100;
  std::vector<std::vector<std::filesystem::path>> names(kThreads);
  std::vector<int> failures(kThreads, 0);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::vector<PartialFile> open;  // all held open at once, so no name can be reused
        for (int i = 0; i < kPerThread; ++i) {
          auto partial = PartialFile::create(target, 0);
          if (!partial) {
            // Counted here and checked after the join, so one failure does not end this thread's
            // loop.
            ++failures[t];
            continue;
          }
          names[t].push_back(partial->temp_path());
          open.push_back(std::move(*partial));
        }
      });
    }
  }
  std::set<std::filesystem::path> distinct;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(failures[t], 0);
    distinct.insert(names[t].begin(), names[t].end());
  }
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kPerThread));
  EXPECT_TRUE(std::filesystem::is_empty(dir / "same"));  // every abandoned file was deleted
}

}  // namespace
}  // namespace quarvelline
