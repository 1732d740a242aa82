/*
 * Checks, with two tables, what is decided when a target path already holds a file. compare_shots
 * reduces two sets of metadata to a ShotMatch; decide_copy_target and decide_move_target combine
 * such a match with the duplicate strategy and this run's claim, and copies also weigh the size.
 * The two halves are tested apart, so the first table supplies its ShotMatch values ready-made.
 */
#include "pipeline/target_decision.h"

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "metadata/metadata.h"

namespace quarvelline {
namespace {

enum class Operation { Copy, Move };

// Turns actions into words so that a failed check prints a readable name. The switch has no
// default, so a compiler with the switch warning enabled can point at an action added later.
const char* name_of(TargetAction action) {
  switch (action) {
    case TargetAction::Defer: return "Defer";
    case TargetAction::RelyOrDuplicate: return "RelyOrDuplicate";
    case TargetAction::RelyOrOverwrite: return "RelyOrOverwrite";
    case TargetAction::Duplicate: return "Duplicate";
    case TargetAction::Overwrite: return "Overwrite";
  }
  return "?";
}

TEST(TargetDecision, FollowsTheStrategyTableForCopiesAndMoves) {
  using enum TargetAction;
  using S = DuplicateStrategy;
  constexpr auto kSame = SizeMatch::Same;
  constexpr auto kOther = SizeMatch::Different;
  constexpr auto kFree = RunClaim::None;
  constexpr auto kClaimed = RunClaim::Claimed;
  struct Case {
    Operation operation;
    DuplicateStrategy strategy;
    SizeMatch size;  // ignored for moves
    ShotMatch shot;
    RunClaim claim;
    TargetAction action;
    // Checked only for Defer rows, so the others leave it at its default.
    DuplicateStrategy deferred_as = S::PreserveBoth;
  };
  // Where a row decides at once, a claim rules out replacement: Overwrite turns into Duplicate,
  // and RelyOrOverwrite into RelyOrDuplicate. Under OverwriteIfTimeMatches, replacing needs
  // ShotMatch::Same; a same-size copy with a different or unknown shot is still deferred, but as
  // PreserveBoth, so the permission to overwrite is not carried along.
  const Case cases[] = {
      // Copies: a same-size file is compared later, whatever this run claimed.
      {Operation::Copy, S::PreserveBoth, kSame, ShotMatch::Unknown, kFree, Defer, S::PreserveBoth},
      {Operation::Copy, S::PreserveBoth, kSame, ShotMatch::Unknown, kClaimed, Defer, S::PreserveBoth},
      {Operation::Copy, S::PreserveBoth, kOther, ShotMatch::Unknown, kFree, RelyOrDuplicate},
      {Operation::Copy, S::AlwaysOverwrite, kSame, ShotMatch::Unknown, kFree, Defer, S::AlwaysOverwrite},
      {Operation::Copy, S::AlwaysOverwrite, kOther, ShotMatch::Unknown, kFree, Overwrite},
      {Operation::Copy, S::AlwaysOverwrite, kOther, ShotMatch::Unknown, kClaimed, Duplicate},
      {Operation::Copy, S::OverwriteIfTimeMatches, kSame, ShotMatch::Same, kFree, Defer, S::OverwriteIfTimeMatches},
      {Operation::Copy, S::OverwriteIfTimeMatches, kOther, ShotMatch::Same, kFree, RelyOrOverwrite},
      {Operation::Copy, S::OverwriteIfTimeMatches, kOther, ShotMatch::Same, kClaimed, RelyOrDuplicate},
      // Another capture by its metadata: replaced never, relied on when its content is equal.
      {Operation::Copy, S::OverwriteIfTimeMatches, kSame, ShotMatch::Different, kFree, Defer, S::PreserveBoth},
      {Operation::Copy, S::OverwriteIfTimeMatches, kSame, ShotMatch::Different, kClaimed, Defer, S::PreserveBoth},
      {Operation::Copy, S::OverwriteIfTimeMatches, kOther, ShotMatch::Different, kFree, Duplicate},
      // An unknown capture time never lets the file there be replaced.
      {Operation::Copy, S::OverwriteIfTimeMatches, kSame, ShotMatch::Unknown, kFree, Defer, S::PreserveBoth},
      {Operation::Copy, S::OverwriteIfTimeMatches, kOther, ShotMatch::Unknown, kFree, RelyOrDuplicate},
      // Moves compare at once and never defer.
      {Operation::Move, S::PreserveBoth, kSame, ShotMatch::Unknown, kFree, RelyOrDuplicate},
      {Operation::Move, S::PreserveBoth, kSame, ShotMatch::Unknown, kClaimed, RelyOrDuplicate},
      {Operation::Move, S::AlwaysOverwrite, kSame, ShotMatch::Unknown, kFree, RelyOrOverwrite},
      {Operation::Move, S::AlwaysOverwrite, kOther, ShotMatch::Unknown, kClaimed, RelyOrDuplicate},
      {Operation::Move, S::OverwriteIfTimeMatches, kSame, ShotMatch::Same, kFree, RelyOrOverwrite},
      {Operation::Move, S::OverwriteIfTimeMatches, kSame, ShotMatch::Same, kClaimed, RelyOrDuplicate},
      {Operation::Move, S::OverwriteIfTimeMatches, kSame, ShotMatch::Different, kFree, RelyOrDuplicate},
      {Operation::Move, S::OverwriteIfTimeMatches, kSame, ShotMatch::Unknown, kFree, RelyOrDuplicate},
  };
  // Rows have no names, so a failure reports the row's index, counted from 0.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const TargetDecision decision = c.operation == Operation::Copy
                                        ? decide_copy_target(c.strategy, c.size, c.shot, c.claim)
                                        : decide_move_target(c.strategy, c.shot, c.claim);
    // One side is a std::string so that the texts are compared, not the addresses of two C
    // strings.
    EXPECT_EQ(name_of(decision.action), std::string(name_of(c.action))) << "case " << i;
    if (c.action == Defer) {
      EXPECT_EQ(decision.deferred_as, c.deferred_as) << "case " << i;
    }
  }
}

TEST(TargetDecision, OneShotNeedsBothTimesEqualAndNoSerialConflict) {
  const LocalDateTime noon{std::chrono::hours(12)};
  // One second is enough to make the times differ; the table allows no tolerance for it.
  const LocalDateTime later = noon + std::chrono::seconds(1);
  struct Case {
    std::optional<LocalDateTime> source_time;
    std::optional<std::string> source_serial;
    std::optional<LocalDateTime> existing_time;
    std::optional<std::string> existing_serial;
    ShotMatch expected;
  };
  // A serial missing on one side is no conflict, so equal times still give Same. With both times
  // known, a differing time or serial gives Different. A missing time outweighs the serials: the
  // last row sets A1 against B2 and still expects Unknown.
  const Case cases[] = {
      {noon, "A1", noon, "A1", ShotMatch::Same},
      {noon, std::nullopt, noon, "A1", ShotMatch::Same},
      {noon, "A1", noon, "B2", ShotMatch::Different},
      {noon, "A1", later, "A1", ShotMatch::Different},
      {std::nullopt, "A1", noon, "A1", ShotMatch::Unknown},
      {noon, "A1", std::nullopt, "B2", ShotMatch::Unknown},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // Only times and serials are set; other fields keep their defaults on both sides and cannot
    // explain a difference.
    MediaMetadata source;
    source.date_time = c.source_time;
    source.camera_serial = c.source_serial;
    MediaMetadata existing;
    existing.date_time = c.existing_time;
    existing.camera_serial = c.existing_serial;
    EXPECT_EQ(compare_shots(source, existing), c.expected) << "case " << i;
  }
}

}  // namespace
}  // namespace quarvelline
