/*
 * Formats a clock time as UTC text by splitting it into a calendar day, a time within that day and
 * a nanosecond fraction.
 */
#include "util/rfc3339.h"

#include <fmt/format.h>

namespace quarvelline {

std::string format_rfc3339_utc(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto ns = time_point_cast<nanoseconds>(time);
  // floor rounds towards the past, so times before 1970 work too: 1 ns before the epoch gives
  // 1969-12-31, 23:59:59 and a fraction of 999'999'999.
  const auto day = floor<days>(ns);
  const year_month_day date{day};
  const hh_mm_ss clock{floor<seconds>(ns) - day};
  const auto fraction = (ns - floor<seconds>(ns)).count();  // 0 .. 999'999'999

  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                 static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                 clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  // The coarsest unit is tried first: 120'000'000 gives ".120", 123'456'000 gives ".123456".
  if (fraction % 1'000'000 == 0) {
    if (fraction != 0) text += fmt::format(".{:03}", fraction / 1'000'000);
  } else if (fraction % 1'000 == 0) {
    text += fmt::format(".{:06}", fraction / 1'000);
  } else {
    text += fmt::format(".{:09}", fraction);
  }
  text += "+00:00";
  return text;
}

std::string rfc3339_utc_now() { return format_rfc3339_utc(std::chrono::system_clock::now()); }

}  // namespace quarvelline
