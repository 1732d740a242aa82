#include "platform/read_ahead.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/bytes.h"
#include "support/page_cache.h"
#include "support/temp_dir.h"
#include "support/watchdog.h"

namespace quarvelline::platform {
namespace {

using namespace std::chrono_literals;
using testing::bytes_of;
using testing::evict_pages;
using testing::pages_never_leave;
using testing::resident_pages;
using testing::TempDir;
using testing::Watchdog;
using testing::write_file;

constexpr std::uint64_t kFileSize = 256 * 1024;
constexpr std::uint64_t kHead = 64 * 1024;
constexpr std::size_t kHeadPages = kHead / 4096;

// Files of 256 KiB on a file system that can drop them from memory, none of them cached.
struct ColdFiles {
  explicit ColdFiles(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      paths.push_back(dir / ("IMG_" + std::to_string(i) + ".JPG"));
      write_file(paths.back(), bytes_of(kFileSize, static_cast<unsigned>(i)));
      evict_pages(paths.back());
    }
  }
  std::vector<ReadAhead::Head> heads() const {
    std::vector<ReadAhead::Head> heads;
    for (const auto& path : paths) heads.push_back({path, kHead});
    return heads;
  }
  // Waits until the head of file i is in the page cache; false after 10 s.
  bool fetched(std::size_t i) const {
    for (auto waited = 0ms; waited < 10s; waited += 10ms) {
      if (resident_pages(paths[i]) > 0) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  TempDir dir;
  std::vector<std::filesystem::path> paths;
};

// The files past the caller are fetched, up to the file and byte bounds, and only their
// heads; the file the caller reads itself and the ones beyond the bounds are left alone
// until the caller moves on.
TEST(ReadAhead, FetchesTheHeadsOfTheNextFilesWithinItsBounds) {
  Watchdog watchdog("read-ahead bounds", 60s);
  for (const auto& [max_files, max_bytes] : {std::pair<std::size_t, std::uint64_t>{2, 100 * kHead}, {100, 2 * kHead}}) {
    SCOPED_TRACE(std::to_string(max_files) + " files, " + std::to_string(max_bytes) + " bytes");
    ColdFiles files(6);
    if (pages_never_leave(files.dir.path())) GTEST_SKIP() << "tmpfs keeps every page in memory";
    const auto read_ahead = ReadAhead::start(files.heads(), max_files, max_bytes);
    ASSERT_TRUE(read_ahead);

    ASSERT_TRUE(files.fetched(1));
    ASSERT_TRUE(files.fetched(2));
    std::this_thread::sleep_for(100ms);  // time enough to fetch more, which it must not
    EXPECT_EQ(resident_pages(files.paths[0]), 0u);
    EXPECT_EQ(resident_pages(files.paths[3]), 0u);
    EXPECT_LE(resident_pages(files.paths[1]), kHeadPages);

    read_ahead->reached(3);
    EXPECT_TRUE(files.fetched(4));
    EXPECT_TRUE(files.fetched(5));
    EXPECT_EQ(resident_pages(files.paths[3]), 0u);
  }
}

// A file that cannot be opened is passed over; the ones after it are still fetched.
TEST(ReadAhead, PassesOverAFileItCannotOpen) {
  Watchdog watchdog("read-ahead missing file", 60s);
  ColdFiles files(4);
  if (pages_never_leave(files.dir.path())) GTEST_SKIP() << "tmpfs keeps every page in memory";
  std::filesystem::remove(files.paths[1]);
  const auto read_ahead = ReadAhead::start(files.heads(), 8, 8 * kHead);
  ASSERT_TRUE(read_ahead);
  EXPECT_TRUE(files.fetched(2));
  EXPECT_TRUE(files.fetched(3));
}

// Nothing to fetch ahead: no thread. Going away while it waits for the caller ends it.
TEST(ReadAhead, StartsOnlyWithSomethingToFetchAndStopsWhenDestroyed) {
  Watchdog watchdog("read-ahead stop", 60s);
  ColdFiles files(3);
  EXPECT_FALSE(ReadAhead::start({}, 8, kHead));
  EXPECT_FALSE(ReadAhead::start({{files.paths[0], kHead}}, 8, kHead));
  EXPECT_FALSE(ReadAhead::start(files.heads(), 0, kHead));
  EXPECT_FALSE(ReadAhead::start(files.heads(), 8, 0));
  auto read_ahead = ReadAhead::start(files.heads(), 1, kHead);
  ASSERT_TRUE(read_ahead);
  read_ahead.reset();  // waiting for the caller to move on: must not hang
}

}  // namespace
}  // namespace quarvelline::platform
