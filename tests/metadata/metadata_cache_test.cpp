#include "metadata/metadata_cache.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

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
  MetadataCache cache([&](const std::filesystem::path& path) {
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

}  // namespace
}  // namespace quarvelline
