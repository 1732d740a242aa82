/*
 * Compares the lines of text that build_preview returns for a card, its shot groups and a pipeline
 * with the expected ones, mostly as whole lists so that blank lines and order count too. A preview
 * runs from the heading through a few sample shots and a count of the others to the skipped junk,
 * the files excluded by filters and a closing line about deletion or missing actions. Most cards
 * exist only as paths in memory. The test of move methods needs real directories and, for its
 * second half, another volume.
 */
#include "pipeline/preview/preview.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../plan_fixtures.h"
#include "platform/file.h"
#include "support/temp_dir.h"

namespace quarvelline {
namespace {

using namespace quarvelline::testing;
using Lines = std::vector<std::string>;

// For previews that should succeed: an error is recorded as a test failure and yields an empty
// list. A test that expects an error calls build_preview itself.
Lines preview(const std::vector<ShotGroup>& groups, const PipelineConfig& config) {
  auto lines = build_preview("/card", groups, config);
  EXPECT_TRUE(lines.has_value()) << lines.error();
  return lines.value_or(Lines{});
}

// Shots are numbered from 0, so photos(2) holds IMG_0 and IMG_1, each with one JPEG and the dated
// metadata of group().
std::vector<ShotGroup> photos(int count) {
  std::vector<ShotGroup> groups;
  for (int i = 0; i < count; ++i) {
    std::string name = "IMG_" + std::to_string(i);
    groups.push_back(group(name, {scanned("/card/" + name + ".JPG", jpeg())}));
  }
  return groups;
}

TEST(Preview, NoShotGroups) {
  EXPECT_EQ(preview({}, pipeline({copy_step("/d")})), (Lines{"No shot groups found on this card."}));
}

TEST(Preview, OneJpegToOneAndToTwoDestinations) {
  EXPECT_EQ(
      preview(photos(1), pipeline({copy_step("/d")})),
      (Lines{"Preview from /card (1 shot):", "", "Shot \"IMG_0\" (1 file):", "  Copy /card/IMG_0.JPG → /d/IMG_0.JPG"}));
  // Each destination gets its own line, in step order. The second template names no extension, yet
  // the expected path still ends in .JPG.
  EXPECT_EQ(preview(photos(1), pipeline({copy_step("/d"), copy_step("/e", {}, "{year}/{original_filename}")})),
            (Lines{"Preview from /card (1 shot):", "", "Shot \"IMG_0\" (1 file):",
                   "  Copy /card/IMG_0.JPG → /d/IMG_0.JPG", "  Copy /card/IMG_0.JPG → /e/2024/IMG_0.JPG"}));
}

TEST(Preview, SamplesTheFirstVideoShotAndCountsTheRest) {
  std::vector<ShotGroup> groups = photos(10);
  // The first two shots are samples anyway; the third place goes to shot 7, the first with a
  // video, which leaves 10 - 3 = 7 shots to count. Shot 9 is not a sample, but its video still
  // appears among the skipped files, because that list covers the whole card.
  groups[7].files.push_back(scanned("/card/IMG_7.MOV", video()));
  groups[9].files.push_back(scanned("/card/IMG_9.MOV", video()));
  EXPECT_EQ(
      preview(groups, pipeline({copy_step("/d", kJpegOnly)})),
      (Lines{"Preview from /card (10 shots):", "", "Shot \"IMG_0\" (1 file):", "  Copy /card/IMG_0.JPG → /d/IMG_0.JPG",
             "", "Shot \"IMG_1\" (1 file):", "  Copy /card/IMG_1.JPG → /d/IMG_1.JPG", "",
             "Shot \"IMG_7\" (2 files — video):", "  Copy /card/IMG_7.JPG → /d/IMG_7.JPG", "",
             "Plus 7 more shots with similar actions.", "",
             "Skipped 2 files excluded by the file-type filter:", "  /card/IMG_7.MOV", "  /card/IMG_9.MOV"}));

  // Without a video the first three shots are the samples, so four shots leave one and the
  // singular wording.
  const Lines four = preview(photos(4), pipeline({copy_step("/d")}));
  EXPECT_EQ(four.back(), "Plus 1 more shot with similar actions.");
  const Lines two = preview(photos(2), pipeline({copy_step("/d")}));
  // The heading plus a blank line, a title and an action for each of two shots: 1 + 2 * 3 = 7.
  // With nothing left over there is no closing count.
  EXPECT_EQ(two.size(), 7u);
  EXPECT_EQ(two.back(), "  Copy /card/IMG_1.JPG → /d/IMG_1.JPG");
}

// The command's scan reads no metadata on a card of many thousand shots: the preview reads
// that of its sample shots, as the scan would have, and no other.
TEST(Preview, ReadsTheMetadataOfItsSampleShotsOnly) {
  const PipelineConfig config = pipeline({copy_step("/d", {}, "{year}/{original_filename}")});
  std::vector<ShotGroup> unread = photos(10);
  // With the metadata gone, the year in the destination can only come from the reader.
  for (auto& group : unread) group.metadata.reset();
  std::vector<std::string> asked;
  const MetadataReader read = [&](const std::filesystem::path& path) {
    asked.push_back(path.string());
    return dated_metadata();
  };
  auto lines = build_preview("/card", unread, config, read);
  ASSERT_TRUE(lines) << lines.error();
  // The lines must match those for shots whose metadata was there from the start. The list of
  // paths below then shows that the other seven shots were never read.
  EXPECT_EQ(*lines, preview(photos(10), config));
  EXPECT_EQ(asked, (std::vector<std::string>{"/card/IMG_0.JPG", "/card/IMG_1.JPG", "/card/IMG_2.JPG"}));
}

TEST(Preview, JunkListsStopAfterFivePaths) {
  // Five is the largest number listed in full and six the smallest that is cut short.
  for (int junk : {5, 6}) {
    ShotGroup shot = group("IMG_0", {scanned("/card/IMG_0.JPG", jpeg())});
    // The sidecar is not junk: it counts among the files of its shot, hence junk + 1 in the title,
    // but is listed under the file-type filter.
    ShotGroup leftovers = group("LOG", {scanned("/card/LOG.XMP", sidecar())});
    for (int i = 1; i <= junk; ++i)
      leftovers.files.push_back(scanned("/card/LOG" + std::to_string(i) + ".TXT", unknown()));
    Lines expected = {"Preview from /card (2 shots, " + std::to_string(junk) + " junk files):",
                      "",
                      "Shot \"IMG_0\" (1 file):",
                      "  Copy /card/IMG_0.JPG → /d/IMG_0.JPG",
                      "",
                      "Shot \"LOG\" (" + std::to_string(junk + 1) + " files):",
                      "  (no actions for this shot)",
                      "",
                      "Skipped " + std::to_string(junk) + " junk files (not recognised as a photo or video):"};
    for (int i = 1; i <= 5; ++i) expected.push_back("  /card/LOG" + std::to_string(i) + ".TXT");
    if (junk == 6) expected.push_back("  …and 1 more.");
    expected.insert(expected.end(), {"", "Skipped 1 file excluded by the file-type filter:", "  /card/LOG.XMP"});
    EXPECT_EQ(preview({shot, leftovers}, pipeline({copy_step("/d", kJpegOnly)})), expected) << junk << " junk files";
  }
}

TEST(Preview, MoveMethodFollowsTheVolume) {
  TempDir dir;
  write_file(dir / "card/A.JPG", "x");
  const std::string card = (dir / "card").string();
  const std::vector<ShotGroup> groups = {group("A", {scanned(dir / "card/A.JPG", jpeg())})};

  // The photos folder is never created here, yet it lies on the card's volume, so a rename is
  // expected.
  auto same = build_preview(card, groups, pipeline({move_step((dir / "photos").string())}));
  ASSERT_TRUE(same.has_value()) << same.error();
  EXPECT_EQ(same->back(), "  Move " + card + "/A.JPG → " + (dir / "photos/A.JPG").string() + " (rename)");

  auto root = platform::stat(dir.path());
  auto shm = platform::stat("/dev/shm");
  // The rename case has been checked by now; only the cross-volume half is skipped where /dev/shm
  // is absent or shares the device.
  if (!shm || shm->device == root->device) GTEST_SKIP() << "no second volume at /dev/shm";
  auto other = build_preview(card, groups, pipeline({move_step("/dev/shm/quarvelline-none")}));
  ASSERT_TRUE(other.has_value()) << other.error();
  EXPECT_EQ(other->back(), "  Move " + card + "/A.JPG → /dev/shm/quarvelline-none/A.JPG (copy + verify + delete)");
}

TEST(Preview, NoEnabledStepEndsWithNoActionsOrTheDeletionLine) {
  const std::vector<ShotGroup> groups = {
      group("A", {scanned("/card/A.JPG", jpeg(), 1000), scanned("/card/A.TXT", unknown(), 23)})};
  CopyToDirectory disabled = copy_step("/d");
  // A disabled step takes nothing, so the JPEG counts as excluded by the filter and the preview
  // ends with the line on missing actions.
  disabled.enabled = false;
  PipelineConfig config = pipeline({disabled});
  EXPECT_EQ(
      preview(groups, config),
      (Lines{"Preview from /card (1 shot, 1 junk file):", "", "Shot \"A\" (2 files):", "  (no actions for this shot)",
             "", "Skipped 1 junk file (not recognised as a photo or video):", "  /card/A.TXT", "",
             "Skipped 1 file excluded by the file-type filter:", "  /card/A.JPG", "", "(no actions configured)"}));

  // With deletion switched on, the last line announces the deletion instead, even though no step
  // is enabled.
  config.auto_delete_after_verify = true;
  struct Size {
    std::uint64_t first;
    std::uint64_t second;
    std::string text;
  };
  // The text shows the sum of both files, junk included: 1000 + 23 stays in bytes and 1000 + 24
  // becomes 1.0 KB. The unit is chosen before rounding, so 1,048,575 bytes, one short of a
  // megabyte, print as 1024.0 KB and not as 1.0 MB.
  const Size sizes[] = {
      {1000, 23, "1023 B"},        {1000, 24, "1.0 KB"},         {1048575, 0, "1024.0 KB"},
      {1048576, 524288, "1.5 MB"}, {1073741823, 0, "1024.0 MB"}, {1073741824, 107374183, "1.1 GB"},
  };
  for (const Size& size : sizes) {
    // A fresh copy for each case, because the shared groups are const.
    std::vector<ShotGroup> sized = groups;
    sized[0].files[0].size_bytes = size.first;
    sized[0].files[1].size_bytes = size.second;
    EXPECT_EQ(preview(sized, config).back(), "Then delete source files from /card (1 shot, " + size.text + ").");
  }
}

TEST(Preview, PlanningErrorOfASampleIsTheResult) {
  // The template's brace is never closed, so planning a sample shot fails and the result is the
  // error text alone, without any lines.
  auto lines = build_preview("/card", photos(2), pipeline({copy_step("/d", {}, "{year")}));
  ASSERT_FALSE(lines.has_value());
  EXPECT_EQ(lines.error(), "Unclosed '{' in template");
}

}  // namespace
}  // namespace quarvelline
