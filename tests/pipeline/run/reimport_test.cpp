// Importing a card again after a restart (an empty content index) finds what the first
// import wrote, also the files it gave a duplicate name: nothing is copied twice and no new
// "_dupNN" file appears, whatever the duplicate strategy.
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

  const auto result = testing::run({.source = card.root(),
                                    .config = testing::pipeline_of({testing::copy_step(root)}),
                                    .context = testing::fresh_context()});

  EXPECT_EQ(result.state, PipelineState::Complete) << testing::describe(result);
  EXPECT_EQ(testing::snapshot(root), before);
  ASSERT_EQ(result.records.size(), 1u);
  EXPECT_EQ(result.records[0].destination, root / "IMG_0001_dup02.JPG");
  EXPECT_TRUE(result.records[0].verified);
}

}  // namespace
}  // namespace quarvelline
