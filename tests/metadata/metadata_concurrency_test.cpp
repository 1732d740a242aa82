#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "metadata/metadata.h"
#include "support/photos.h"

namespace quarvelline {
namespace {

// Threads reading photos and videos at once get what a lone reader gets; the first calls
// race to set the libraries up.
TEST(MetadataConcurrency, ParallelReadsMatchSerialReads) {
  const std::vector<std::filesystem::path> files = {testing::fixture("clip.mov"), testing::fixture("clip_offset.mp4"),
                                                    testing::fixture("clip.webm"), testing::fixture("raw.NEF"),
                                                    testing::fixture("still.jpg")};
  std::vector<std::vector<MediaMetadata>> results(8);
  {
    std::vector<std::jthread> threads;
    for (auto& result : results) {
      threads.emplace_back([&files, &result] {
        for (int round = 0; round < 10; ++round) {
          for (const auto& file : files) result.push_back(extract_metadata(file));
        }
      });
    }
  }
  for (const auto& result : results) {
    ASSERT_EQ(result.size(), files.size() * 10);
    for (std::size_t i = 0; i < result.size(); ++i) {
      EXPECT_EQ(result[i], extract_metadata(files[i % files.size()]));
    }
  }
}

}  // namespace
}  // namespace quarvelline
