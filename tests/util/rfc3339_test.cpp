/*
 * Checks the UTC timestamp text: the fraction is left out when zero and otherwise has three, six
 * or nine digits, the fewest that lose nothing, and dates before 1970 work too.
 */
#include "util/rfc3339.h"

#include <gtest/gtest.h>

namespace quarvelline {
namespace {

TEST(Rfc3339, WritesTheShortestExactFraction) {
  using namespace std::chrono;
  const auto base = sys_days{year{2024} / May / 1} + hours{10} + minutes{0} + seconds{2};
  struct Case {
    nanoseconds sub_second;
    const char* expected;
  };
  // 120'001 microseconds needs six digits, while 100 nanoseconds needs all nine, trailing zeros
  // included.
  const Case cases[] = {
      {nanoseconds{0}, "2024-05-01T10:00:02+00:00"},
      {milliseconds{500}, "2024-05-01T10:00:02.500+00:00"},
      {milliseconds{1}, "2024-05-01T10:00:02.001+00:00"},
      {microseconds{120'001}, "2024-05-01T10:00:02.120001+00:00"},
      {nanoseconds{100}, "2024-05-01T10:00:02.000000100+00:00"},
      {nanoseconds{999'999'999}, "2024-05-01T10:00:02.999999999+00:00"},
  };
  for (const auto& c : cases) {
    const auto time = time_point_cast<system_clock::duration>(base + c.sub_second);
    EXPECT_EQ(format_rfc3339_utc(time), c.expected) << c.sub_second.count();
  }
}

TEST(Rfc3339, HandlesDatesAcrossTheCalendar) {
  using namespace std::chrono;
  EXPECT_EQ(format_rfc3339_utc(system_clock::time_point{}), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(format_rfc3339_utc(sys_days{year{2000} / February / 29} + hours{23} + minutes{59} + seconds{59}),
            "2000-02-29T23:59:59+00:00");
  // This is 3599.75 seconds before the epoch. The seconds must round down to -3600, leaving .250;
  // rounding toward zero would give 23:00:01 and a negative fraction.
  EXPECT_EQ(format_rfc3339_utc(sys_days{year{1969} / December / 31} + hours{23} + milliseconds{250}),
            "1969-12-31T23:00:00.250+00:00");
}

}  // namespace
}  // namespace quarvelline
