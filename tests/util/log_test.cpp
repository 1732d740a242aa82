/*
 * Checks that a scoped capture receives log records with level, target and fields intact, and that
 * the earlier sink is back once the scope ends.
 */
#include "util/log.h"

#include <gtest/gtest.h>

namespace quarvelline::log {
namespace {

TEST(Log, CaptureSinkSeesStructuredRecordsAndRestoresThePreviousSink) {
  const auto before = current_sink();
  {
    ScopedCapture capture;
    warn("quarvelline::test", "disk almost full", {{"free", "12"}});
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, Level::Warn);
    EXPECT_EQ(records[0].target, "quarvelline::test");
    EXPECT_EQ(records[0].fields, (std::vector<Field>{{"free", "12"}}));
    EXPECT_TRUE(capture.contains(Level::Warn, "almost"));
    // The same text at another level does not match: both must agree.
    EXPECT_FALSE(capture.contains(Level::Error, "almost"));
  }
  EXPECT_EQ(current_sink(), before);
}

}  // namespace
}  // namespace quarvelline::log
