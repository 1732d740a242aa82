/*
 * Checks the activity log from its timestamp text and JSON form to its bounded storage, the
 * emitter, the sharing between copies and the event written to the program log. Entries go in
 * through push, ready made, or through log, which builds them from a level, a category and a
 * message. Most tests then read them back with recent, whose order is oldest first.
 */
#include "activity/activity_log.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/log.h"

namespace quarvelline {
namespace {

using std::chrono::system_clock;

// Adds whole seconds and nanoseconds as integers, so no digit is lost to floating point. The cast
// is needed where the system clock ticks more coarsely than a nanosecond.
system_clock::time_point at(std::int64_t seconds, std::int64_t nanos) {
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(std::chrono::seconds(seconds) +
                                                                                     std::chrono::nanoseconds(nanos)));
}

TEST(ActivityTimestamp, WritesTheShortestExactFraction) {
  // 2024-05-01T10:00:02 UTC
  const std::int64_t base = 1714557602;
  struct Case {
    std::int64_t nanos;
    const char* expected;
  };
  // The fraction has 0, 3, 6 or 9 digits and no width between: 120'000'100 needs seven digits and
  // so is written with nine. The zone is "Z" here, unlike the "+00:00" of format_rfc3339_utc.
  const Case cases[] = {
      {0, "2024-05-01T10:00:02Z"},
      {120'000'000, "2024-05-01T10:00:02.120Z"},
      {120'000'100, "2024-05-01T10:00:02.120000100Z"},
      {123'456'700, "2024-05-01T10:00:02.123456700Z"},
      {123'456'000, "2024-05-01T10:00:02.123456Z"},
      {1, "2024-05-01T10:00:02.000000001Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_activity_timestamp(at(base, c.nanos)), c.expected) << c.nanos;
  }
}

TEST(ActivityEntryJson, HasFourKeysWithoutDetailsAndKeepsDetailsAsGiven) {
  ActivityEntry entry{.timestamp = at(1714557602, 0),
                      .level = ActivityLevel::Warn,
                      .category = ActivityCategory::DeviceDetected,
                      .message = "Drive connected: EOS",
                      .details = std::nullopt};
  // Comparing the whole text pins the order of the keys as well as the absence of "details".
  EXPECT_EQ(activity_entry_json(entry).dump(),
            R"({"timestamp":"2024-05-01T10:00:02Z","level":"Warn","category":"DeviceDetected",)"
            R"("message":"Drive connected: EOS"})");

  // The nested braces build a JSON object from key and value pairs. The null label must come
  // through as null and not be dropped.
  entry.details = nlohmann::json{{"mount_point", "/media/card"}, {"label", nullptr}};
  const auto json = activity_entry_json(entry);
  ASSERT_TRUE(json.contains("details"));
  EXPECT_EQ(json["details"]["mount_point"], "/media/card");
  EXPECT_TRUE(json["details"]["label"].is_null());
}

TEST(ActivityLog, KeepsTheNewest500AndRecentReturnsOldestFirst) {
  ActivityLog log;
  // One entry more than the log keeps, so just "1" is pushed out.
  for (int i = 1; i <= 501; ++i) log.push(ActivityEntry{.message = std::to_string(i)});

  const auto all = log.recent(10'000);
  // ASSERT ends the test here on a wrong size, before front() and back() touch a list that may be
  // empty.
  ASSERT_EQ(all.size(), 500u);
  EXPECT_EQ(all.front().message, "2");
  EXPECT_EQ(all.back().message, "501");

  const auto last = log.recent(200);
  ASSERT_EQ(last.size(), 200u);
  // The newest 200 of 501 begin at 501 - 200 + 1 = 302.
  EXPECT_EQ(last.front().message, "302");
  EXPECT_EQ(last.back().message, "501");

  EXPECT_TRUE(log.recent(0).empty());
}

TEST(ActivityLog, RecentWithFewerEntriesThanAskedReturnsAllOfThem) {
  ActivityLog log;
  log.push(ActivityEntry{.message = "a"});
  log.push(ActivityEntry{.message = "b"});
  // Asks for more than the log holds: the result is neither padded nor an error.
  const auto entries = log.recent(200);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].message, "a");
  EXPECT_EQ(entries[1].message, "b");
}

TEST(ActivityLog, CopiesShareTheRingAndTheEmitter) {
  ActivityLog log;
  std::vector<std::string> emitted;
  log.set_emitter([&](const ActivityEntry& entry) { emitted.push_back(entry.message); });
  // Copied after the emitter is set. The entry then goes in through the copy and is read through
  // the original, which works only if both use the same storage.
  ActivityLog copy = log;
  copy.log(ActivityLevel::Info, ActivityCategory::General, "from the copy");
  ASSERT_EQ(log.recent(1).size(), 1u);
  EXPECT_EQ(log.recent(1)[0].message, "from the copy");
  EXPECT_EQ(emitted, std::vector<std::string>{"from the copy"});
}

TEST(ActivityLog, EmitterRunsOutsideTheLockAndItsFailureIsIgnored) {
  ActivityLog log;
  // The emitter reads the log: it would deadlock if it ran under the ring's lock.
  std::size_t seen_before = 99;
  log.set_emitter([&](const ActivityEntry&) {
    // seen_before starts at 99, a size this log never has, so the 0 expected below also proves
    // that the emitter ran.
    seen_before = log.recent(500).size();
    throw std::runtime_error("page gone");
  });
  log.log(ActivityLevel::Error, ActivityCategory::PipelineError, "boom");
  EXPECT_EQ(seen_before, 0u);  // handed over before it is stored
  // The entry is stored although the emitter threw, and the exception did not leave log().
  ASSERT_EQ(log.recent(5).size(), 1u);
}

TEST(ActivityLog, LogWritesAnEventAtItsLevelAndStampsTheCurrentTime) {
  // Has to exist before the call to log, so that the event is caught.
  log::ScopedCapture capture;
  ActivityLog log;
  const auto before = system_clock::now();
  log.log(ActivityLevel::Warn, ActivityCategory::General, "Failed to persist manifest registry: disk full");
  const auto after = system_clock::now();

  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Warn);
  EXPECT_EQ(records[0].target, "quarvelline::activity");
  // The vectors are compared whole, so an extra field or another order fails too.
  const std::vector<log::Field> fields{{"message", "Failed to persist manifest registry: disk full"},
                                       {"category", "General"}};
  EXPECT_EQ(records[0].fields, fields);

  const auto entry = log.recent(1).at(0);
  EXPECT_EQ(entry.level, ActivityLevel::Warn);
  // The bounds are inclusive because two clock readings close together can be equal.
  EXPECT_GE(entry.timestamp, before);
  EXPECT_LE(entry.timestamp, after);
  EXPECT_FALSE(entry.details.has_value());
}

}  // namespace
}  // namespace quarvelline
