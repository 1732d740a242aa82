#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "scan/card_scan.h"
#include "support/temp_dir.h"

namespace quarvelline::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// Each photo's own capture time, from the number in its name.
LocalDateTime time_of(int number) { return LocalDateTime(local_days{2024y / May / 17} + minutes{number}); }

TEST(CardScanConcurrency, ReadsGroupsOnSeveralThreadsWithTheOneThreadResult) {
  TempDir tmp;
  constexpr int kShots = 60;
  for (int i = 0; i < kShots; ++i) {
    write_file(tmp / "DCIM" / "100TEST" / fmt::format("IMG_{:04}.JPG", i), "x");
    if (i % 3 == 0) write_file(tmp / "DCIM" / "100TEST" / fmt::format("IMG_{:04}.CR2", i), "x");
  }

  // The first read waits until a second one is under way: the scan must read on two
  // threads at once.
  std::mutex mutex;
  std::condition_variable entered;
  int inside = 0;
  bool overlapped = false;
  const MetadataReader read = [&](const fs::path& path) {
    {
      std::unique_lock lock(mutex);
      if (++inside >= 2) overlapped = true;
      entered.notify_all();
      entered.wait_for(lock, 30s, [&] { return overlapped; });
      --inside;
    }
    MediaMetadata metadata;
    if (path.extension() == ".JPG") metadata.date_time = time_of(std::stoi(path.stem().string().substr(4)));
    return metadata;
  };
  const auto groups = scan_card(tmp.path(), read);
  ASSERT_TRUE(groups) << groups.error();

  EXPECT_TRUE(overlapped);
  ASSERT_EQ(groups->size(), static_cast<std::size_t>(kShots));
  for (int i = 0; i < kShots; ++i) {
    const ShotGroup& group = (*groups)[i];
    EXPECT_EQ(group.base_name, fmt::format("IMG_{:04}", i));
    ASSERT_TRUE(group.metadata) << group.base_name;
    EXPECT_EQ(group.metadata->date_time, time_of(i)) << group.base_name;
    EXPECT_EQ(group.files.front().path, tmp / "DCIM" / "100TEST" / fmt::format("IMG_{:04}.JPG", i));
  }
}

// A reader that throws stops the scan on every thread and reaches its caller.
TEST(CardScanConcurrency, AnExceptionOfTheReaderReachesTheCaller) {
  TempDir tmp;
  for (int i = 0; i < 20; ++i) write_file(tmp / "DCIM" / fmt::format("IMG_{:04}.JPG", i), "x");
  const MetadataReader read = [](const fs::path& path) -> MediaMetadata {
    if (path.stem() == "IMG_0007") throw std::runtime_error("crafted file");
    return {};
  };
  EXPECT_THROW((void)scan_card(tmp.path(), read), std::runtime_error);
}

}  // namespace
}  // namespace quarvelline::testing
