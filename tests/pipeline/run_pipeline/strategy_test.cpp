// What a run does with a destination file that already exists, for every duplicate
// strategy: copy over it, copy beside it under a _dup name, or keep it as up to date,
// deciding at once or after comparing contents once the copying is done.
#include <gtest/gtest.h>

#include "run_test_helpers.h"
#include "support/temp_dir.h"

namespace quarvelline {
namespace {

namespace fs = std::filesystem;
using testing::Capture;
using testing::TempDir;

// Runs one copy step from a card holding a single photo into a destination where a file already
// has that photo's name, once for each row of a table. A row fixes the strategy, both captures and
// the existing file's size and seed, and states the expected outcome and the moment of the
// decision. The outcome is checked through the destination's full snapshot and the run's only
// record, the moment through that record's file_id. A separate test covers a free path and a
// duplicate name that is already taken, using plain bytes instead of photos.
enum class Outcome {
  KeptExisting,   // the existing file is the copy; nothing written
  DuplicateName,  // the source lands beside it as IMG_0001_dup01.JPG
  Overwritten,    // the source replaces it
};

// Observable in the record: a copy streamed in the loop has a nonzero file_id, one settled after
// the comparison has zero.
enum class When {
  AtOnce,        // decided in the copy loop: a streamed copy
  AfterCompare,  // sizes equal: settled by the content comparison after the copies
};

// Rows fill this by position, so the order of the fields matters.
struct StrategyCase {
  // Becomes the test's name suffix, so it must be unique in the table and hold only characters
  // googletest accepts in names.
  std::string name;
  DuplicateStrategy strategy;
  Capture source_capture;
  Capture existing_capture;
  // Decides `when` in every row: 4096, the source's size, goes with AfterCompare, and 5000 with
  // AtOnce.
  std::size_t existing_size;
  unsigned existing_seed;  // the source is written with seed 1
  Outcome outcome;
  When when;

  // Without this, googletest would print the raw bytes of the struct when a case fails.
  friend void PrintTo(const StrategyCase& c, std::ostream* os) { *os << c.name; }
};

// Must leave room for the JPEG and its EXIF in every row, or write_photo reports a failure and
// leaves the file unpadded.
constexpr std::size_t kSourceSize = 4096;
const auto kShot = testing::local_time(2024, 5, 17, 14, 3, 9);
// One second after kShot, the smallest difference that the EXIF time written here can hold.
const auto kOtherShot = testing::local_time(2024, 5, 17, 14, 3, 10);
const Capture kBody{kShot, "A1"};

class DuplicateStrategyTable : public ::testing::TestWithParam<StrategyCase> {};

TEST_P(DuplicateStrategyTable, SettlesAnExistingDestination) {
  const StrategyCase& c = GetParam();
  TempDir dir;
  const testing::Card card(dir / "card");
  const fs::path source = card.add_photo("100CANON/IMG_0001.JPG", c.source_capture, kSourceSize, 1);
  // A sibling of the card, so snapshots of the destination never include the card's files.
  const fs::path root = dir / "dest";
  // The name template has no folder part, so 100CANON is dropped and the photo is aimed at exactly
  // this path.
  const fs::path existing = root / "IMG_0001.JPG";
  const fs::path duplicate = root / "IMG_0001_dup01.JPG";
  testing::write_photo(existing, c.existing_capture, c.existing_size, c.existing_seed);
  // Both hashes are taken before the run, because an overwrite destroys the existing contents that
  // the expectations refer to.
  const std::string source_hash = testing::file_hash(source);
  const std::string existing_hash = testing::file_hash(existing);
  // Files must be equal exactly when capture, size and seed all agree. With seeds 1 and 2 at 4096
  // bytes the right side is false, so equal hashes, for instance from photos left with no padding,
  // would stop the case here. `make` is not compared, as no row sets it.
  ASSERT_EQ(source_hash == existing_hash, c.existing_capture.taken == c.source_capture.taken &&
                                              c.existing_capture.serial == c.source_capture.serial &&
                                              c.existing_size == kSourceSize && c.existing_seed == 1)
      << "the fixture does not build what the case says";

  const auto result = testing::run(testing::request_for(card, {testing::copy_step(root, c.strategy)}));

  ASSERT_EQ(result.state, PipelineState::Complete) << testing::describe(result);
  // Fatal, because records[0] is read next. A kept file also yields one record, though nothing was
  // written for it.
  ASSERT_EQ(result.records.size(), 1u) << testing::describe(result);
  const CopyRecord& record = result.records[0];
  EXPECT_EQ(record.source, source);
  // Holds for a kept file too, since its contents equal the source's.
  EXPECT_EQ(record.hash, source_hash);
  EXPECT_EQ(record.size_bytes, kSourceSize);
  EXPECT_TRUE(record.verified);
  // Checks both directions: a same-size clash that was streamed at once fails just as a
  // different-size one that waited for the comparison.
  EXPECT_EQ(record.file_id != 0, c.when == When::AtOnce) << "file_id " << record.file_id;

  testing::Snapshot expected;
  switch (c.outcome) {
    case Outcome::KeptExisting:
      EXPECT_EQ(record.destination, existing);
      expected = {{"IMG_0001.JPG", existing_hash}};
      break;
    case Outcome::DuplicateName:
      EXPECT_EQ(record.destination, duplicate);
      // The existing file keeps its old hash under its own name, which shows that the copy went
      // beside it and not over it.
      expected = {{"IMG_0001.JPG", existing_hash}, {"IMG_0001_dup01.JPG", source_hash}};
      break;
    case Outcome::Overwritten:
      EXPECT_EQ(record.destination, existing);
      expected = {{"IMG_0001.JPG", source_hash}};
      break;
  }
  // Comparing the whole tree also catches stray files, such as a temporary left behind or a _dup01
  // next to an overwritten file.
  EXPECT_EQ(testing::snapshot(root), expected);
  EXPECT_EQ(testing::file_hash(source), source_hash) << "the source must be untouched";
}

using DS = DuplicateStrategy;
// No time and no serial, so the photo gives the time-matching strategy nothing to recognise a shot
// by.
const Capture kNoCapture{};

// Under OverwriteIfTimeMatches, equal contents are kept even when neither side has a time.
// Otherwise overwriting needs a time on both sides that agrees, and serials that do not contradict
// each other: 14:03:09 with "A1" against 14:03:09 without a serial is overwritten, while "B2" or
// 14:03:10 leads to _dup01. A time missing on either side also leads to _dup01, so an unknown shot
// is not replaced.
INSTANTIATE_TEST_SUITE_P(
    Run, DuplicateStrategyTable,
    ::testing::Values(StrategyCase{"PreserveBothSameSizeSameContent", DS::PreserveBoth, kBody, kBody, kSourceSize, 1,
                                   Outcome::KeptExisting, When::AfterCompare},
                      StrategyCase{"PreserveBothSameSizeOtherContent", DS::PreserveBoth, kBody, kBody, kSourceSize, 2,
                                   Outcome::DuplicateName, When::AfterCompare},
                      StrategyCase{"PreserveBothOtherSize", DS::PreserveBoth, kBody, kBody, 5000, 2,
                                   Outcome::DuplicateName, When::AtOnce},
                      StrategyCase{"AlwaysOverwriteSameSizeSameContent", DS::AlwaysOverwrite, kBody, kBody, kSourceSize,
                                   1, Outcome::KeptExisting, When::AfterCompare},
                      StrategyCase{"AlwaysOverwriteSameSizeOtherContent", DS::AlwaysOverwrite, kBody, kBody,
                                   kSourceSize, 2, Outcome::Overwritten, When::AfterCompare},
                      StrategyCase{"AlwaysOverwriteOtherSize", DS::AlwaysOverwrite, kBody, kBody, 5000, 2,
                                   Outcome::Overwritten, When::AtOnce},
                      StrategyCase{"TimeMatchSameShotSameContent", DS::OverwriteIfTimeMatches, kBody, kBody,
                                   kSourceSize, 1, Outcome::KeptExisting, When::AfterCompare},
                      StrategyCase{"TimeMatchSameShotSameSizeOtherContent", DS::OverwriteIfTimeMatches, kBody, kBody,
                                   kSourceSize, 2, Outcome::Overwritten, When::AfterCompare},
                      StrategyCase{"TimeMatchSameShotOtherSize", DS::OverwriteIfTimeMatches, kBody, kBody, 5000, 2,
                                   Outcome::Overwritten, When::AtOnce},
                      StrategyCase{"TimeMatchSerialMissingOnOneSideIsSameShot",
                                   DS::OverwriteIfTimeMatches,
                                   kBody,
                                   {kShot, {}},
                                   5000,
                                   2,
                                   Outcome::Overwritten,
                                   When::AtOnce},
                      StrategyCase{"TimeMatchOtherTimeOtherSize",
                                   DS::OverwriteIfTimeMatches,
                                   kBody,
                                   {kOtherShot, "A1"},
                                   5000,
                                   2,
                                   Outcome::DuplicateName,
                                   When::AtOnce},
                      StrategyCase{"TimeMatchOtherTimeSameSize",
                                   DS::OverwriteIfTimeMatches,
                                   kBody,
                                   {kOtherShot, "A1"},
                                   kSourceSize,
                                   2,
                                   Outcome::DuplicateName,
                                   When::AfterCompare},
                      StrategyCase{"TimeMatchOtherSerial",
                                   DS::OverwriteIfTimeMatches,
                                   kBody,
                                   {kShot, "B2"},
                                   5000,
                                   2,
                                   Outcome::DuplicateName,
                                   When::AtOnce},
                      StrategyCase{"TimeMatchNoTimeOnDestinationSameSizeOtherContent", DS::OverwriteIfTimeMatches,
                                   kBody, kNoCapture, kSourceSize, 2, Outcome::DuplicateName, When::AfterCompare},
                      StrategyCase{"TimeMatchNoTimeOnSourceSameSizeOtherContent", DS::OverwriteIfTimeMatches,
                                   kNoCapture, kBody, kSourceSize, 2, Outcome::DuplicateName, When::AfterCompare},
                      StrategyCase{"TimeMatchNoTimeEitherSideSameContent", DS::OverwriteIfTimeMatches, kNoCapture,
                                   kNoCapture, kSourceSize, 1, Outcome::KeptExisting, When::AfterCompare},
                      StrategyCase{"TimeMatchNoTimeOtherSize", DS::OverwriteIfTimeMatches, kBody, kNoCapture, 5000, 2,
                                   Outcome::DuplicateName, When::AtOnce}),
    [](const ::testing::TestParamInfo<StrategyCase>& info) { return info.param.name; });

// A destination that does not exist is written at its own path, and a taken _dup01 moves
// the copy on to _dup02.
TEST(DuplicateStrategy, FreePathIsWrittenAndTakenDuplicateNamesAreSkipped) {
  TempDir dir;
  const testing::Card card(dir / "card");
  // Four different seeds are used in this test, so a file landing under the wrong name shows up as
  // a wrong hash.
  const fs::path fresh = card.add("100CANON/IMG_0002.JPG", testing::bytes_of(3000, 7));
  const fs::path clashing = card.add("100CANON/IMG_0001.JPG", testing::bytes_of(3000, 1));
  const fs::path root = dir / "dest";
  // At 2000 and 2100 bytes, neither existing file can be taken for the 3000-byte source, so both
  // names count as occupied by something else.
  testing::write_file(root / "IMG_0001.JPG", testing::bytes_of(2000, 2));
  testing::write_file(root / "IMG_0001_dup01.JPG", testing::bytes_of(2100, 3));
  const auto before = testing::snapshot(root);

  const auto result = testing::run(testing::request_for(card, {testing::copy_step(root, DS::PreserveBoth)}));

  ASSERT_EQ(result.state, PipelineState::Complete) << testing::describe(result);
  // Starting from the earlier snapshot demands that both existing files keep their contents. The
  // run may add just two names: IMG_0001.JPG and its _dup01 are taken, so that photo becomes
  // _dup02, while IMG_0002.JPG keeps its own name.
  auto expected = before;
  expected["IMG_0001_dup02.JPG"] = testing::file_hash(clashing);
  expected["IMG_0002.JPG"] = testing::file_hash(fresh);
  EXPECT_EQ(testing::snapshot(root), expected);
}

}  // namespace
}  // namespace quarvelline
