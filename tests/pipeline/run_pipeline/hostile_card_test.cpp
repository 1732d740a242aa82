// Cards are outside input: files built to break the metadata readers, links out of the card,
// FIFOs and device nodes. The run must finish, copy and verify every regular file, and leave
// everything else alone.
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fault.h"
#include "platform/file.h"
#include "run_test_helpers.h"
#include "support/crafted_media.h"
#include "support/photos.h"
#include "support/temp_dir.h"
#include "support/watchdog.h"

namespace quarvelline {
namespace {

namespace fs = std::filesystem;
using platform::FsOp;
using testing::TempDir;

void put_u32(std::string& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (24 - 8 * i));
}

// The MP4 fixture whose sample tables declare tens of millions of samples.
std::string huge_sample_tables() {
  std::string mp4 = testing::read_file(testing::fixture("clip_offset.mp4"));
  put_u32(mp4, mp4.find("stsz") + 8, 1);
  put_u32(mp4, mp4.find("stsz") + 12, 0x3FFFFFF);
  put_u32(mp4, mp4.find("stsc") + 16, 0x3FFFFFF);
  put_u32(mp4, mp4.find("stts") + 12, 0x3FFFFFF);
  return mp4;
}

// The MP4 fixture whose creation date ends inside a multi-byte character.
std::string broken_date() {
  std::string mp4 = testing::read_file(testing::fixture("clip_offset.mp4"));
  mp4[mp4.find("2024-05-17T12:03:09+0200") + 23] = '\xE2';
  return mp4;
}

TEST(HostileCard, ImportsEveryRegularFileAndLeavesTheRestAlone) {
  TempDir dir;
  const testing::Card card(dir / "card");
  const std::string webm = testing::read_file(testing::fixture("clip.webm"));
  card.add("100TEST/IMG_0001.JPG", webm);  // Matroska content under photo names
  card.add("100TEST/IMG_0002.NEF", webm);
  card.add("100TEST/IMG_0003.CR2", testing::read_file(testing::fixture("clip_offset.mp4")));
  card.add("100TEST/MVI_0004.MP4", huge_sample_tables());
  card.add("100TEST/MVI_0005.MP4", broken_date());
  card.add("100TEST/IMG_0006.HEIC", testing::read_file(testing::fixture("still.HEIC")));
  card.add_photo("100TEST/IMG_0007.JPG", {testing::local_time(2024, 5, 17, 14, 3, 9), std::nullopt}, 3000, 7);
  card.add("100TEST/00008.MTS", std::string(4096, '\x47'));
  const auto regular_files = testing::snapshot(card.root());

  testing::write_file(dir / "outside/IMG_0100.JPG", "not on the card");
  fs::create_symlink(dir / "outside/IMG_0100.JPG", card.path("100TEST/IMG_0009.JPG"));
  fs::create_directory_symlink(dir / "outside", card.path("101LINK"));
  ASSERT_EQ(::mkfifo(card.path("100TEST/IMG_0010.JPG").c_str(), 0600), 0);
  ASSERT_EQ(::mknod(card.path("100TEST/IMG_0011.JPG").c_str(), S_IFCHR | 0600, ::makedev(1, 3)), 0);
  const fs::path root = dir / "dest";

  PipelineRunResult result;
  {
    const testing::Watchdog watchdog("an import of a hostile card", std::chrono::seconds(120));
    result =
        testing::run(testing::request_for(card, {testing::copy_step(root)}, testing::CardFiles::DeletedOnceVerified));
  }

  EXPECT_EQ(result.state, PipelineState::Complete) << testing::describe(result);
  EXPECT_EQ(result.records.size(), regular_files.size());
  for (const CopyRecord& record : result.records) EXPECT_TRUE(record.verified) << record.source;
  EXPECT_EQ(testing::hashes_of(testing::snapshot(root)), testing::hashes_of(regular_files));
  EXPECT_EQ(result.summary.files_deleted, regular_files.size());
  // Links, the FIFO and the device node stay; nothing outside the card is touched.
  for (const char* kept : {"100TEST/IMG_0009.JPG", "101LINK", "100TEST/IMG_0010.JPG", "100TEST/IMG_0011.JPG"}) {
    EXPECT_TRUE(fs::exists(fs::symlink_status(card.path(kept)))) << kept;
  }
  EXPECT_EQ(testing::read_file(dir / "outside/IMG_0100.JPG"), "not on the card");
}

// Files whose structure would cost the metadata libraries minutes and gigabytes are imported
// at once, under "unknown", and the run lists them with the reason their metadata is missing.
TEST(HostileCard, ACraftedCardImportsUnderUnknownAndSaysWhy) {
  TempDir dir;
  const testing::Card card(dir / "card");
  const std::vector<fs::path> crafted = testing::write_crafted_card(card.root(), 1);
  const fs::path root = dir / "dest";

  PipelineRunResult result;
  {
    const testing::Watchdog watchdog("an import of a crafted card", std::chrono::seconds(120));
    result = testing::run(testing::request_for(
        card, {testing::copy_step(root, DuplicateStrategy::PreserveBoth, "{year}/{original_filename}")}));
  }

  EXPECT_EQ(result.state, PipelineState::Complete) << testing::describe(result);
  EXPECT_EQ(testing::hashes_of(testing::snapshot(root)), testing::hashes_of(testing::snapshot(card.root())));
  for (const fs::path& file : crafted) EXPECT_TRUE(fs::exists(root / "unknown" / file.filename())) << file;
  EXPECT_EQ(result.metadata_failures,
            (std::vector<MetadataFailure>{
                {crafted[0], "its boxes are nested more than 32 deep"},
                {crafted[1], "its boxes are nested more than 32 deep"},
                {crafted[2], "its tags' values add up to 12573690 bytes, more than its 4194304 bytes hold"},
                {crafted[3], "its tracks declare 2500000 samples in 6612 bytes"},
            }));
}

// A folder whose names can be listed but whose entries cannot be examined (no search right)
// is reported, not silently dropped, so its files are not taken for imported and deleted.
TEST(HostileCard, FolderListedButNotEnteredIsAnErrorAndNothingIsDeleted) {
  TempDir dir;
  const testing::Card card(dir / "card");
  card.add("100TEST/IMG_0001.JPG", testing::bytes_of(2000, 1));
  const fs::path locked_file = card.add("101TEST/IMG_0002.JPG", testing::bytes_of(2000, 2));
  const auto card_before = testing::snapshot(card.root());

  PipelineRunResult result;
  {
    platform::ScopedFault locked({.op = FsOp::StatEntry, .path = locked_file, .error = EACCES});
    result = testing::run(
        testing::request_for(card, {testing::copy_step(dir / "dest")}, testing::CardFiles::DeletedOnceVerified));
  }

  EXPECT_EQ(result.state, PipelineState::Error);
  const std::string message =
      "Cannot read directory " + card.path("101TEST").string() + ": " + testing::system_text(EACCES);
  EXPECT_TRUE(testing::has_error(result, message)) << testing::describe(result);
  EXPECT_EQ(testing::snapshot(card.root()), card_before) << "nothing may be deleted";
}

}  // namespace
}  // namespace quarvelline
