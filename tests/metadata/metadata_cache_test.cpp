#include "metadata/metadata_cache.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace quarvelline {
namespace {

using namespace std::chrono;

MediaMetadata every_field() {
  MediaMetadata metadata;
  metadata.date_time = LocalDateTime(local_days{2024y / May / 17} + hours{14} + minutes{3} + microseconds{9'500'123});
  metadata.camera_make = "Canon";
  metadata.camera_model = "EOS R5";
  metadata.camera_serial = "";
  metadata.lens_model = "RF 24-70mm F2.8 L IS USM";
  metadata.artist = "Zo\xC3\xAB";
  metadata.copyright = "\xC2\xA9 2024";
  metadata.iso = 400;
  metadata.focal_length = "50.0 mm";
  metadata.original_filename = "IMG_0001";
  metadata.original_extension = "JPG";
  return metadata;
}

// Entries are kept in a compact form: what a second read gives back must be the record read.
TEST(MetadataCache, ReadsEachFileOnceAndGivesTheWholeRecordBack) {
  std::map<std::string, int> reads;
  MediaMetadata names_only;
  names_only.original_filename = "b";
  MetadataCache cache([&](const std::filesystem::path& path, std::optional<milliseconds>) {
    ++reads[path.string()];
    return path == "/card/a.jpg" ? every_field() : names_only;
  });

  EXPECT_EQ(cache.read("/card/a.jpg"), every_field());
  EXPECT_EQ(cache.read("/card/a.jpg"), every_field());
  EXPECT_EQ(cache.read("/card/b"), names_only);
  EXPECT_EQ(cache.read("/card/b"), names_only);
  EXPECT_EQ(reads, (std::map<std::string, int>{{"/card/a.jpg", 1}, {"/card/b", 1}}));

  cache.forget("/card/a.jpg");
  EXPECT_EQ(cache.read("/card/a.jpg"), every_field());
  EXPECT_EQ(reads["/card/a.jpg"], 2) << "a forgotten file is read afresh";
}

// A card whose files keep reaching a bound costs a second a file, not the whole bound: after
// a few reads that failed late, every later read of the run gets the short deadline, and the
// reads it cut short say so. Quick failures (a structure refused at once) do not count.
TEST(MetadataCache, AfterAFewReadsReachABoundTheRestGetTheShortDeadline) {
  std::vector<std::pair<std::string, std::optional<milliseconds>>> reads;
  MetadataCache cache(
      [&](const std::filesystem::path& path, std::optional<milliseconds> deadline) -> MetadataRead {
        reads.emplace_back(path.filename().string(), deadline);
        MediaMetadata names;
        names.original_filename = path.stem().string();
        if (path.filename().string().starts_with("slow")) {
          std::this_thread::sleep_for(deadline.value_or(milliseconds(30)));
          return {names, "no answer within 15 s"};
        }
        if (path.filename().string().starts_with("refused")) return {names, "its boxes are nested more than 32 deep"};
        return names;
      },
      {.bounded_reads = 2, .short_deadline = milliseconds(20)});

  for (const char* name : {"refused1", "refused2", "refused3", "slow1", "ordinary1", "slow2", "slow3", "ordinary2"}) {
    cache.read(std::filesystem::path("/card") / name);
  }
  const std::optional<milliseconds> whole;
  const std::optional<milliseconds> cut = milliseconds(20);
  EXPECT_EQ(reads, (std::vector<std::pair<std::string, std::optional<milliseconds>>>{{"refused1", whole},
                                                                                     {"refused2", whole},
                                                                                     {"refused3", whole},
                                                                                     {"slow1", whole},
                                                                                     {"ordinary1", whole},
                                                                                     {"slow2", whole},
                                                                                     {"slow3", cut},
                                                                                     {"ordinary2", cut}}));
  const std::vector<MetadataFailure> failures = cache.failures();
  ASSERT_EQ(failures.size(), 6u);
  EXPECT_EQ(failures[3], (MetadataFailure{"/card/slow1", "no answer within 15 s"}));
  EXPECT_EQ(failures[5], (MetadataFailure{"/card/slow3",
                                          "no answer within 15 s; 2 files of this import had already reached a "
                                          "bound, so each further read was given 0.02 s"}));
}

// Reads of a card of such files end together, and the next ones start at once: those are
// cut short as well, though the reads before them had not all been counted yet.
TEST(MetadataCache, ReadsThatEndTogetherCountBeforeTheNextStart) {
  std::mutex mutex;
  std::map<std::string, std::optional<milliseconds>> deadlines;
  MetadataCache cache(
      [&](const std::filesystem::path& path, std::optional<milliseconds> deadline) -> MetadataRead {
        {
          std::lock_guard lock(mutex);
          deadlines[path.filename().string()] = deadline;
        }
        std::this_thread::sleep_for(deadline.value_or(milliseconds(300)));
        return {MediaMetadata{}, "no answer within 15 s"};
      },
      {.bounded_reads = 3, .short_deadline = milliseconds(50)});
  {
    std::vector<std::jthread> readers;
    for (int i = 0; i < 4; ++i) {
      readers.emplace_back([&cache, i] {
        cache.read("/card/first" + std::to_string(i));
        cache.read("/card/next" + std::to_string(i));
      });
    }
  }
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(deadlines["first" + std::to_string(i)], std::nullopt);
    EXPECT_EQ(deadlines["next" + std::to_string(i)], milliseconds(50)) << i;
  }
}

// A file that may change is read every time and not kept, yet its failure is listed; a
// shot's metadata is kept whole, whatever its texts.
TEST(MetadataCache, ReadsDestinationsAfreshAndKeepsShots) {
  int reads = 0;
  MetadataCache cache([&](const std::filesystem::path&, std::optional<milliseconds>) {
    ++reads;
    return MetadataRead(MediaMetadata{}, "the metadata helper sent a malformed answer");
  });
  cache.read_uncached("/dest/a.jpg");
  cache.read_uncached("/dest/a.jpg");
  EXPECT_EQ(reads, 2);
  EXPECT_EQ(cache.kept("/dest/a.jpg"), std::nullopt);
  EXPECT_EQ(cache.failures(),
            (std::vector<MetadataFailure>{{"/dest/a.jpg", "the metadata helper sent a malformed answer"}}));

  MediaMetadata not_utf8 = every_field();
  not_utf8.camera_model = "EOS \xFF";
  cache.keep_shot(0, every_field());
  cache.keep_shot(2, not_utf8);
  EXPECT_EQ(cache.shot(0), every_field());
  EXPECT_EQ(cache.shot(1), std::nullopt);
  EXPECT_EQ(cache.shot(2), not_utf8);
  EXPECT_EQ(reads, 2);
}

}  // namespace
}  // namespace quarvelline
