/*
 * Drives a table that hands destination paths to imports known by number. A reservation that
 * succeeds gives back nullopt and a refused one gives back the holder's number, so the tests set
 * up holdings with a few calls and then probe them under a competing number. Each test builds its
 * own table, so paths and numbers repeat freely between tests. No second thread runs, so a wait
 * here can end only by its time-out or by refusal.
 */
#include "pipeline/destination_reservations.h"

#include <gtest/gtest.h>

namespace quarvelline {
namespace {

using std::filesystem::path;

TEST(DestinationReservations, ReservesAllOrNothingAndNamesTheHolder) {
  DestinationReservations reservations;
  EXPECT_EQ(reservations.try_reserve({"/d/a.jpg", "/d/b.jpg"}, 1), std::nullopt);

  // The first taken path in the given order names its holder; the free path stays free.
  EXPECT_EQ(reservations.try_reserve({"/d/c.jpg", "/d/b.jpg"}, 2), std::optional<std::uint64_t>(1));
  // Import 2's refused call listed c.jpg before the taken b.jpg, so this succeeds only if that
  // call kept nothing.
  EXPECT_EQ(reservations.try_reserve({"/d/c.jpg"}, 3), std::nullopt);

  // Paths an import already holds are accepted together with new ones.
  EXPECT_EQ(reservations.try_reserve({"/d/a.jpg", "/d/e.jpg", "/d/e.jpg"}, 1), std::nullopt);
  EXPECT_EQ(reservations.try_reserve({"/d/e.jpg"}, 2), std::optional<std::uint64_t>(1));

  // An empty list always succeeds.
  EXPECT_EQ(reservations.try_reserve({}, 2), std::nullopt);
}

TEST(DestinationReservations, KeysFollowPathEquality) {
  DestinationReservations reservations;
  ASSERT_EQ(reservations.try_reserve({"/media/d/Photos/a.jpg"}, 1), std::nullopt);
  // Path equality would ignore the doubled slash but not the `.` component below, so both lead to
  // import 1 only if the key is normalized too.
  EXPECT_EQ(reservations.try_reserve({"/media/d/Photos//a.jpg"}, 2), std::optional<std::uint64_t>(1));
  EXPECT_EQ(reservations.try_reserve({"/media/d/./Photos/a.jpg"}, 2), std::optional<std::uint64_t>(1));
  // Letter case counts, and a backslash is an ordinary character in a POSIX name, so these two are
  // other files.
  EXPECT_EQ(reservations.try_reserve({"/media/d/Photos/A.JPG"}, 2), std::nullopt);
  EXPECT_EQ(reservations.try_reserve({R"(/media/d/Photos\a.jpg)"}, 2), std::nullopt);
}

TEST(DestinationReservations, ReleaseGivesBackOnlyThatImportsPaths) {
  DestinationReservations reservations;
  ASSERT_EQ(reservations.try_reserve({"/d/a.jpg"}, 1), std::nullopt);
  ASSERT_EQ(reservations.try_reserve({"/d/b.jpg"}, 2), std::nullopt);
  reservations.release(1);
  reservations.release(7);  // holds nothing: fine
  EXPECT_EQ(reservations.try_reserve({"/d/a.jpg"}, 3), std::nullopt);
  EXPECT_EQ(reservations.try_reserve({"/d/b.jpg"}, 3), std::optional<std::uint64_t>(2));
}

TEST(DestinationReservations, WaitWithoutReleaseEndsByItsTimeOut) {
  DestinationReservations reservations;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(reservations.wait_for_change(std::chrono::milliseconds(250), 2, 1), WaitOutcome::Waited);
  // 50 ms below the requested 250 ms: slack for timing, yet far from an immediate return.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  // A wait that has ended must not leave import 2 listed as a waiter.
  EXPECT_EQ(reservations.waiting_for(2), std::nullopt);
}

TEST(DestinationReservations, RefusesAWaitForItself) {
  DestinationReservations reservations;
  EXPECT_EQ(reservations.wait_for_change(std::chrono::seconds(30), 4, 4), WaitOutcome::WouldDeadlock);
}

}  // namespace
}  // namespace quarvelline
