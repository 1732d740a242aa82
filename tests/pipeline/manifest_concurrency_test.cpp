/*
 * Lets eight threads append sessions to one manifest at the same time, then reads it back and
 * counts. Each thread marks its sessions with its own number in files_scanned, so the count shows
 * both lost lines and lines credited to the wrong thread. A torn or mixed line would be missing
 * from the sessions read.
 */
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/manifest.h"
#include "support/temp_dir.h"

namespace quarvelline {
namespace {

// Every append opens the file itself, as parallel imports do; the exclusive lock and the
// single write keep each line whole.
TEST(ManifestConcurrency, ParallelAppendsLeaveWholeLines) {
  testing::TempDir dir;
  constexpr int kThreads = 8;
  constexpr int kAppends = 200;
  // Forty files make each line several thousand bytes long, so writes that are not exclusive would
  // have a chance to mix. The threads only read this list.
  std::vector<CopyRecord> records;
  for (int i = 0; i < 40; ++i) {
    records.push_back(CopyRecord{.source = "/card/DCIM/IMG_" + std::to_string(i) + ".JPG",
                                 .destination = dir / "2024" / ("IMG_" + std::to_string(i) + ".JPG"),
                                 .hash = std::string(64, 'c'),
                                 .size_bytes = 1000,
                                 .dest_index = 0,
                                 .file_id = 1,
                                 .verified = true});
  }
  std::vector<Status> failures;
  {
    std::vector<std::jthread> threads;
    // One slot per thread, allocated before any thread starts, so results need no lock of their
    // own.
    std::vector<Status> results(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        ImportSummary summary;
        summary.files_scanned = static_cast<std::uint64_t>(t);
        const auto session = ImportSession::build(records, dir.path(), std::nullopt, summary, {});
        for (int i = 0; i < kAppends; ++i) {
          if (auto appended = append_manifest(dir.path(), session); !appended) results[t] = appended;
        }
      });
    }
    // Joins all threads. This must come before the results are read, and before they are
    // destroyed, which would otherwise happen while threads still run.
    threads.clear();
    for (const auto& result : results) {
      if (!result) failures.push_back(result);
    }
  }
  EXPECT_TRUE(failures.empty()) << failures.front().error();

  auto sessions = read_manifest(dir.path());
  ASSERT_TRUE(sessions);
  // 8 threads with 200 appends each: 1600 lines.
  ASSERT_EQ(sessions->size(), static_cast<std::size_t>(kThreads * kAppends));
  std::vector<int> per_thread(kThreads);
  for (const auto& session : *sessions) {
    ASSERT_EQ(session.files.size(), records.size());
    // A number outside 0 to 7 makes at() throw instead of counting in foreign memory.
    ++per_thread.at(session.summary.files_scanned);
  }
  for (int count : per_thread) EXPECT_EQ(count, kAppends);
}

}  // namespace
}  // namespace quarvelline
