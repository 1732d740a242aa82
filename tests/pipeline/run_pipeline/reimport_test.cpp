// Importing a card again after a restart (an empty content index) finds what the first
// import wrote, also the files it gave a duplicate name: nothing is copied twice and no new
// "_dupNN" file appears, whatever the duplicate strategy.
#include <algorithm>
#include <atomic>

#include <gtest/gtest.h>

#include "run_test_helpers.h"
#include "support/temp_dir.h"

namespace quarvelline {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

struct ReimportCase {
  std::string name;
  DuplicateStrategy strategy;
  std::size_t second_size;  // the first file has 3000 bytes

  friend void PrintTo(const ReimportCase& c, std::ostream* os) { *os << c.name; }
};

class ReimportAfterRestart : public ::testing::TestWithParam<ReimportCase> {};

TEST_P(ReimportAfterRestart, RelyOnTheDuplicatesItMadeAndCopiesNothing) {
  const ReimportCase& c = GetParam();
  TempDir dir;
  const testing::Card card(dir / "card");
  // Two bodies on one card, or a counter that wrapped: one name in two camera folders.
  card.add("100CANON/IMG_0001.JPG", testing::bytes_of(3000, 1));
  card.add("101CANON/IMG_0001.JPG", testing::bytes_of(c.second_size, 2));
  card.add("101CANON/IMG_0002.JPG", testing::bytes_of(4000, 3));
  const fs::path root = dir / "dest";
  const auto config = testing::pipeline_of({testing::copy_step(root, c.strategy)});

  const auto first = testing::run({.source = card.root(), .config = config, .context = testing::fresh_context()});
  ASSERT_EQ(first.state, PipelineState::Complete) << testing::describe(first);
  const auto landed = testing::snapshot(root);
  ASSERT_EQ(landed.size(), 3u);
  ASSERT_EQ(testing::hashes_of(landed), testing::hashes_of(testing::snapshot(card.root())));

  for (int again = 0; again < 2; ++again) {
    SCOPED_TRACE(again);
    const auto result = testing::run({.source = card.root(), .config = config, .context = testing::fresh_context()});
    EXPECT_EQ(result.state, PipelineState::Complete) << testing::describe(result);
    EXPECT_EQ(testing::snapshot(root), landed) << testing::describe(result);
    EXPECT_EQ(result.summary.files_copied, 0u);
    EXPECT_EQ(result.summary.files_skipped, 3u);
    EXPECT_EQ(result.summary.files_verified, 3u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Run, ReimportAfterRestart,
    ::testing::Values(ReimportCase{"PreserveBothSameSize", DuplicateStrategy::PreserveBoth, 3000},
                      ReimportCase{"PreserveBothOtherSize", DuplicateStrategy::PreserveBoth, 3500},
                      ReimportCase{"OverwriteIfTimeMatchesSameSize", DuplicateStrategy::OverwriteIfTimeMatches, 3000},
                      ReimportCase{"OverwriteIfTimeMatchesOtherSize", DuplicateStrategy::OverwriteIfTimeMatches, 3500},
                      ReimportCase{"AlwaysOverwriteSameSize", DuplicateStrategy::AlwaysOverwrite, 3000},
                      ReimportCase{"AlwaysOverwriteOtherSize", DuplicateStrategy::AlwaysOverwrite, 3500}),
    [](const ::testing::TestParamInfo<ReimportCase>& info) { return info.param.name; });

// Reading a same-named file at the destination to compare it takes a while: the status
// says so, and says nothing of it once the file is settled.
TEST(ReimportProgress, SaysItComparesWithTheFileAlreadyThere) {
  TempDir dir;
  const testing::Card card(dir / "card");
  card.add("100CANON/IMG_0001.JPG", testing::bytes_of(3000, 1));
  const fs::path root = dir / "dest";
  const auto config = testing::pipeline_of({testing::copy_step(root, DuplicateStrategy::PreserveBoth)});
  ASSERT_EQ(testing::run({.source = card.root(), .config = config}).state, PipelineState::Complete);

  testing::RecordingReporter reporter;
  std::atomic<bool> cancel{false};
  const auto again = testing::run({.source = card.root(), .config = config}, reporter, cancel);
  ASSERT_EQ(again.state, PipelineState::Complete) << testing::describe(again);
  const auto comparing = std::find_if(reporter.reports.begin(), reporter.reports.end(),
                                      [](const PipelineStatus& s) { return s.current_action.has_value(); });
  ASSERT_NE(comparing, reporter.reports.end());
  EXPECT_EQ(*comparing->current_action, "Comparing with the file already at " + (root / "IMG_0001.JPG").string());
  EXPECT_EQ(comparing->current_file, "IMG_0001.JPG");
  EXPECT_FALSE(reporter.reports.back().current_action.has_value());
}

// The search for a duplicate name meets a taken name holding other content before the one
// that holds this file: it passes the first and relies on the second.
TEST(DuplicateSearch, PassesOtherFilesAndFindsTheCopy) {
  TempDir dir;
  const testing::Card card(dir / "card");
  const std::string bytes = testing::bytes_of(3000, 1);
  card.add("100CANON/IMG_0001.JPG", bytes);
  const fs::path root = dir / "dest";
  testing::write_file(root / "IMG_0001.JPG", testing::bytes_of(2000, 7));
  testing::write_file(root / "IMG_0001_dup01.JPG", testing::bytes_of(3000, 8));  // same size, other bytes
  testing::write_file(root / "IMG_0001_dup02.JPG", bytes);
  const auto before = testing::snapshot(root);

  const auto result = testing::run(testing::request_for(card, {testing::copy_step(root)}));

  EXPECT_EQ(result.state, PipelineState::Complete) << testing::describe(result);
  EXPECT_EQ(testing::snapshot(root), before);
  ASSERT_EQ(result.records.size(), 1u);
  EXPECT_EQ(result.records[0].destination, root / "IMG_0001_dup02.JPG");
  EXPECT_TRUE(result.records[0].verified);
}

// Two bodies writing one card (or one body whose counter wrapped): the same names in two
// camera folders, taken on other days by other cameras. Each shot is filed under its own
// date and make, counts as a shot of its own, and a re-import after a restart adds nothing.
TEST(CameraFoldersSharingNames, EachShotKeepsItsOwnDateAndAReimportAddsNothing) {
  TempDir dir;
  const testing::Card card(dir / "card");
  const auto first_day = testing::local_time(2004, 8, 27, 10, 0, 0);
  const auto second_day = testing::local_time(2005, 8, 3, 12, 0, 0);
  const auto canon_jpeg = card.add_photo("100CANON/IMG_0001.JPG", {first_day, "A1", "Canon"}, 4096, 1);
  const auto canon_raw = card.add("100CANON/IMG_0001.CR2", testing::bytes_of(3000, 11));
  const auto nikon_jpeg = card.add_photo("101NIKON/IMG_0001.JPG", {second_day, "B2", "Nikon"}, 5000, 2);
  const auto nikon_raw = card.add("101NIKON/IMG_0001.NEF", testing::bytes_of(3000, 12));
  // One day and one make, other moments: the second keeps its shot beside the first.
  const auto earlier = card.add_photo("100CANON/IMG_0002.JPG", {second_day, "A1", "Canon"}, 4096, 3);
  const auto later =
      card.add_photo("101CANON/IMG_0002.JPG", {testing::local_time(2005, 8, 3, 12, 0, 5), "A1", "Canon"}, 4096, 4);
  const fs::path root = dir / "dest";
  const auto config = testing::pipeline_of(
      {testing::copy_step(root, DuplicateStrategy::OverwriteIfTimeMatches,
                          "{year}/{month}/{day}/{camera_make}/{original_filename}.{original_extension}")});
  const testing::Snapshot expected{
      {"2004/08/27/Canon/IMG_0001.JPG", testing::file_hash(canon_jpeg)},
      {"2004/08/27/Canon/IMG_0001.CR2", testing::file_hash(canon_raw)},
      {"2005/08/03/Nikon/IMG_0001.JPG", testing::file_hash(nikon_jpeg)},
      {"2005/08/03/Nikon/IMG_0001.NEF", testing::file_hash(nikon_raw)},
      {"2005/08/03/Canon/IMG_0002.JPG", testing::file_hash(earlier)},
      {"2005/08/03/Canon/IMG_0002_dup01.JPG", testing::file_hash(later)},
  };

  testing::RecordingReporter reporter;
  const std::atomic<bool> cancel{false};
  const auto first =
      testing::run({.source = card.root(), .config = config, .context = testing::fresh_context()}, reporter, cancel);
  ASSERT_EQ(first.state, PipelineState::Complete) << testing::describe(first);
  EXPECT_EQ(testing::snapshot(root), expected);
  EXPECT_EQ(reporter.last().total_shots, 4u);
  EXPECT_EQ(reporter.last().completed_shots, 4u);

  // A restart forgets the content index: the files on disk are all there is to go by.
  const auto again = testing::run({.source = card.root(), .config = config, .context = testing::fresh_context()});
  EXPECT_EQ(again.state, PipelineState::Complete) << testing::describe(again);
  EXPECT_EQ(testing::snapshot(root), expected);
  EXPECT_EQ(again.summary.files_copied, 0u);
  EXPECT_EQ(again.summary.files_verified, 6u);
}

// An AVCHD card: one clip with its recording date in the stream, one with only its file's
// time. Each is filed under its recording day, not under the day the card file was last
// written, and a re-import with the default strategy adds nothing, although the copies'
// file times read as other captures.
TEST(AvchdCard, ClipsAreFiledByRecordingDayAndAReimportAddsNothing) {
  testing::ScopedTimeZone tz("UTC");
  TempDir dir;
  const fs::path stream = dir / "card/PRIVATE/AVCHD/BDMV/STREAM";
  fs::create_directories(stream);
  fs::copy_file(testing::fixture("avchd.MTS"), stream / "00000.MTS");
  testing::write_file(stream / "00001.MTS", testing::bytes_of(6144, 5));
  const auto at = [](int year, unsigned month, unsigned day) {
    return std::chrono::file_clock::from_sys(
        std::chrono::sys_seconds{std::chrono::sys_days{std::chrono::year{year} / month / day}});
  };
  fs::last_write_time(stream / "00000.MTS", at(2025, 1, 2));  // copied to the card later
  fs::last_write_time(stream / "00001.MTS", at(2023, 3, 4));
  const fs::path root = dir / "dest";
  const auto config =
      testing::pipeline_of({testing::copy_step(root, DuplicateStrategy::OverwriteIfTimeMatches,
                                               "{year}/{month}/{day}/{original_filename}.{original_extension}")});
  const testing::Snapshot expected{
      {"2024/05/17/00000.MTS", testing::file_hash(stream / "00000.MTS")},
      {"2023/03/04/00001.MTS", testing::file_hash(stream / "00001.MTS")},
  };

  const auto first = testing::run({.source = dir / "card", .config = config, .context = testing::fresh_context()});
  ASSERT_EQ(first.state, PipelineState::Complete) << testing::describe(first);
  EXPECT_EQ(testing::snapshot(root), expected);

  const auto again = testing::run({.source = dir / "card", .config = config, .context = testing::fresh_context()});
  EXPECT_EQ(again.state, PipelineState::Complete) << testing::describe(again);
  EXPECT_EQ(testing::snapshot(root), expected);
  EXPECT_EQ(again.summary.files_copied, 0u);
  EXPECT_EQ(again.summary.files_verified, 2u);
}

}  // namespace
}  // namespace quarvelline
