#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

#include "metadata/metadata.h"
#include "platform/fault.h"
#include "support/photos.h"
#include "support/temp_dir.h"
#include "util/text.h"

namespace quarvelline {
namespace {

using testing::fixture;
using testing::local_time;
using testing::names_only;
using testing::ScopedTimeZone;
using testing::TempDir;

MediaMetadata video(std::string stem, std::string extension, std::optional<std::string> artist) {
  MediaMetadata out = names_only(std::move(stem), std::move(extension));
  out.date_time = local_time(2024, 5, 17, 12, 3, 9);
  out.camera_make = "Acme";
  out.camera_model = "Acme Falcon 5";
  out.artist = std::move(artist);
  return out;
}

TEST(VideoReader, ReadsContainerMetadata) {
  MediaMetadata mov = video("clip", "mov", "Jo");     // make stored as " Acme ": trimmed
  mov.date_time = local_time(2024, 5, 17, 10, 3, 9);  // creation_time in UTC
  MediaMetadata webm = video("clip", "webm", std::nullopt);
  webm.date_time = local_time(2024, 5, 17, 10, 3, 9);
  const MediaMetadata mp4 = video("clip_offset", "mp4", std::nullopt);

  for (const char* zone : {"UTC", "Asia/Tokyo", "America/Los_Angeles"}) {
    SCOPED_TRACE(zone);
    ScopedTimeZone tz(zone);
    EXPECT_EQ(extract_metadata(fixture("clip.mov")), mov);
    EXPECT_EQ(extract_metadata(fixture("clip_offset.mp4")), mp4);
    EXPECT_EQ(extract_metadata(fixture("clip.webm")), webm);
  }
}

TEST(VideoReader, DispatchesByExtensionInAnyCase) {
  TempDir dir;
  std::filesystem::copy_file(fixture("clip_offset.mp4"), dir / "CLIP.MP4");
  std::filesystem::copy_file(fixture("clip_offset.mp4"), dir / "clip.M4v");
  std::filesystem::copy_file(fixture("clip_offset.mp4"), dir / "clip.avi");
  std::filesystem::copy_file(fixture("still.jpg"), dir / "photo.mp4");

  EXPECT_EQ(extract_metadata(dir / "CLIP.MP4"), video("CLIP", "MP4", std::nullopt));
  EXPECT_EQ(extract_metadata(dir / "clip.M4v"), video("clip", "M4v", std::nullopt));
  // Every video extension goes to the video reader, which recognises the content.
  EXPECT_EQ(extract_metadata(dir / "clip.avi"), video("clip", "avi", std::nullopt));
  // A JPEG named .mp4 is not a video container.
  EXPECT_EQ(extract_metadata(dir / "photo.mp4"), names_only("photo", "mp4"));
  for (const char* extension :
       {"MOV", "MP4", "AVI", "MTS", "M2TS", "MXF", "MPG", "MPEG", "webm", "m4v", "3gp", "mkv"}) {
    EXPECT_TRUE(is_video_extension(extension)) << extension;
  }
  EXPECT_FALSE(is_video_extension("JPG"));
}

TEST(VideoReader, ReadsAviAndMxfContainerDates) {
  const struct {
    const char* fixture;
    const char* stem;
    const char* extension;
  } cases[] = {{"clip.avi", "clip", "avi"}, {"clip.mxf", "clip", "mxf"}};
  for (const auto& c : cases) {
    MediaMetadata expected = names_only(c.stem, c.extension);
    expected.date_time = local_time(2024, 5, 17, 10, 3, 9);
    EXPECT_EQ(extract_metadata(fixture(c.fixture)), expected) << c.fixture;
  }
}

// AVCHD clips carry their recording date and their maker in the H.264 stream: the camera's
// wall-clock time, whatever the file's time or the computer's zone.
TEST(VideoReader, AvchdClipTakesTheRecordingDateAndMakerOfItsStream) {
  TempDir dir;
  const std::chrono::sys_seconds copied = std::chrono::sys_days{std::chrono::year{2025} / 1 / 2};
  for (const char* name : {"00000.MTS", "00001.m2ts"}) {
    std::filesystem::copy_file(fixture("avchd.MTS"), dir / name);
    std::filesystem::last_write_time(dir / name, std::chrono::file_clock::from_sys(copied));
  }
  for (const char* zone : {"UTC", "Asia/Tokyo", "America/Los_Angeles"}) {
    SCOPED_TRACE(zone);
    ScopedTimeZone tz(zone);
    MediaMetadata expected = names_only("00000", "MTS");
    expected.date_time = local_time(2024, 5, 17, 0, 0, 2);
    expected.camera_make = "SONY";
    EXPECT_EQ(extract_metadata(dir / "00000.MTS"), expected);
    EXPECT_EQ(extract_metadata(dir / "00001.m2ts").date_time, local_time(2024, 5, 17, 0, 0, 2));
  }
}

// Without a recording date in the stream, those cameras' file time is when they recorded.
// Other files without a date do not take their file time.
TEST(VideoReader, AvchdClipWithoutStreamDateTakesItsFileTime) {
  ScopedTimeZone tz("Asia/Tokyo");
  TempDir dir;
  const std::chrono::sys_seconds recorded =
      std::chrono::sys_days{std::chrono::year{2024} / 5 / 17} + std::chrono::hours{1};
  for (const char* name : {"00000.MTS", "00001.m2ts", "clip.MP4", "IMG_0001.JPG"}) {
    testing::write_file(dir / name, std::string(300, '\x47'));
    std::filesystem::last_write_time(dir / name, std::chrono::file_clock::from_sys(recorded));
  }
  EXPECT_EQ(extract_metadata(dir / "00000.MTS").date_time, local_time(2024, 5, 17, 10, 0, 0));  // 01:00 UTC in Tokyo
  EXPECT_EQ(extract_metadata(dir / "00001.m2ts").date_time, local_time(2024, 5, 17, 10, 0, 0));
  EXPECT_EQ(extract_metadata(dir / "clip.MP4"), names_only("clip", "MP4"));
  EXPECT_EQ(extract_metadata(dir / "IMG_0001.JPG"), names_only("IMG_0001", "JPG"));
}

TEST(VideoReader, MissingOrEmptyFilesGiveNamesOnly) {
  TempDir dir;
  testing::write_file(dir / "empty.mov", "");
  std::filesystem::create_directory(dir / "folder.mp4");
  // Opening a FIFO would block: it is not read at all.
  ASSERT_EQ(::mkfifo((dir / "pipe.mov").c_str(), 0600), 0);
  EXPECT_EQ(extract_metadata(dir / "pipe.mov"), names_only("pipe", "mov"));
  EXPECT_EQ(read_video_metadata(dir / "missing.mov"), names_only("missing", "mov"));
  EXPECT_EQ(read_video_metadata(dir / "empty.mov"), names_only("empty", "mov"));
  EXPECT_EQ(read_video_metadata(dir / "folder.mp4"), names_only("folder", "mp4"));
}

// Truncated copies of every fixture: the readers never crash, always give the names, and
// whatever text they still find is valid UTF-8 within the cap.
TEST(MetadataReaders, SurviveTruncatedFiles) {
  TempDir dir;
  for (const char* name :
       {"clip.mov", "clip_offset.mp4", "clip.webm", "clip.avi", "clip.mxf", "avchd.MTS", "still.jpg", "raw.NEF",
        "still.HEIC", "kyocera.RAW", "sigma_properties.X3F", "sigma_preview.X3F", "canon.CR3", "bayer.DNG"}) {
    const std::string content = testing::read_file(fixture(name));
    const MediaMetadata intact = extract_metadata(fixture(name));
    for (std::size_t size = 0; size < content.size(); size += 1 + size / 8) {
      SCOPED_TRACE(std::string(name) + " cut to " + std::to_string(size));
      const auto path = dir / name;
      testing::write_file(path, std::string_view(content).substr(0, size));
      const MediaMetadata read = extract_metadata(path);
      EXPECT_EQ(read.original_filename, intact.original_filename);
      EXPECT_EQ(read.original_extension, intact.original_extension);
      for (const auto* field : {&read.camera_make, &read.camera_model, &read.artist}) {
        if (!*field) continue;
        EXPECT_TRUE(text::is_valid_utf8(**field));
        EXPECT_LE((*field)->size(), MAX_TEXT_FIELD_BYTES);
      }
    }
  }
}

// The readers go through the file layer for every byte they parse themselves, so a card
// that fails mid-read is seen, here simulated by the fault injector.
TEST(MetadataReaders, ReadThroughTheFileLayer) {
  TempDir dir;
  const struct {
    const char* fixture;
    std::uint64_t reads_before_fault;
  } cases[] = {
      {"clip.mov", 0},
      // The head of a HEIF is read first (its bytes, then the end); the Exif block after it.
      {"still.HEIC", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    const auto path = dir / c.fixture;
    std::filesystem::copy_file(fixture(c.fixture), path);
    const FileNameParts parts = split_file_name(path);
    ASSERT_NE(read_metadata_in_process(path), names_only(parts.stem, parts.extension));
    platform::ScopedFault fault({.op = platform::FsOp::Read, .path = path, .skip_calls = c.reads_before_fault});
    EXPECT_EQ(read_metadata_in_process(path), names_only(parts.stem, parts.extension));
    EXPECT_GE(fault.fired(), 1u);
  }
}

}  // namespace
}  // namespace quarvelline
