/*
 * Turns date texts and time stamps into a LocalDateTime, or nothing when a part is missing or out
 * of range. The text parsers share read_date_time, which moves a position held by the caller
 * forward through read_number and expect, so each caller decides what may follow the seconds.
 * Texts and stamps alike go through local_date_time, where the calendar fields are checked and
 * combined. Texts undergo no zone conversion; only wall_clock_time consults the computer's zone.
 */
#include "metadata/internal_date.h"

#include <algorithm>
#include <cstdint>

#include "util/text.h"

namespace quarvelline::metadata_internal {

namespace {

// Reads between `min_digits` and `max_digits` decimal digits at `pos`.
std::optional<int> read_number(std::string_view text, std::size_t& pos, int min_digits, int max_digits) {
  int value = 0;
  int digits = 0;
  // Stops at `max_digits` without failing and leaves a surplus digit for the next step to refuse:
  // in "20245-01-01" the year reads as 2024 and the separator test then meets the 5.
  while (pos < text.size() && digits < max_digits && text[pos] >= '0' && text[pos] <= '9') {
    value = value * 10 + (text[pos] - '0');
    ++pos;
    ++digits;
  }
  if (digits < min_digits) return std::nullopt;
  return value;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

// "Y<sep>M<sep>D<between>h:m:s" starting at `pos`.
std::optional<LocalDateTime> read_date_time(std::string_view text, std::size_t& pos, char sep, char between) {
  const auto y = read_number(text, pos, 1, 4);
  if (!y || !expect(text, pos, sep)) return std::nullopt;
  const auto mo = read_number(text, pos, 1, 2);
  if (!mo || !expect(text, pos, sep)) return std::nullopt;
  const auto d = read_number(text, pos, 1, 2);
  if (!d || !expect(text, pos, between)) return std::nullopt;
  const auto h = read_number(text, pos, 1, 2);
  if (!h || !expect(text, pos, ':')) return std::nullopt;
  const auto mi = read_number(text, pos, 1, 2);
  if (!mi || !expect(text, pos, ':')) return std::nullopt;
  const auto s = read_number(text, pos, 1, 2);
  if (!s) return std::nullopt;
  return local_date_time(*y, *mo, *d, *h, *mi, *s);
}

}  // namespace

std::optional<LocalDateTime> local_date_time(int y, int mo, int d, int h, int mi, int s) {
  using namespace std::chrono;
  const year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // The text "0000:00:00 00:00:00" ends here because month 0 does not exist, as does 30 February.
  // A second of 60 is refused too.
  if (!date.ok() || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 59) return std::nullopt;
  return LocalDateTime{local_days{date}} + hours{h} + minutes{mi} + seconds{s};
}

std::optional<LocalDateTime> parse_date_time(std::string_view text, char date_separator) {
  std::size_t pos = 0;
  const auto value = read_date_time(text, pos, date_separator, ' ');
  if (!value || pos != text.size()) return std::nullopt;
  return value;
}

std::optional<LocalDateTime> parse_exif_date_time(std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  // At most one of the two forms can match, since the character after the year decides.
  if (auto value = parse_date_time(trimmed, '-')) return value;
  return parse_date_time(trimmed, ':');
}

std::optional<LocalDateTime> parse_container_date_time(std::string_view text) {
  using namespace std::chrono;
  std::size_t pos = 0;
  auto value = read_date_time(text, pos, '-', 'T');
  if (!value) {
    // The failed attempt may have moved pos well into the text, so the second one starts over.
    pos = 0;
    value = read_date_time(text, pos, '-', ' ');  // AVI's IDIT date as the library gives it
  }
  if (!value) return std::nullopt;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::int64_t micros = 0;
    int digits = 0;
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos, ++digits) {
      // Digits past the sixth are consumed but dropped, so .1234567 gives 123456 microseconds; a
      // shorter fraction is padded afterwards, .5 to 500000.
      if (digits < 6) micros = micros * 10 + (text[pos] - '0');
    }
    if (digits == 0) return std::nullopt;
    for (int i = digits; i < 6; ++i) micros *= 10;
    *value += microseconds{micros};
  }
  if (pos == text.size()) return value;  // no offset: the time as stored
  if (text.substr(pos) == "Z") return value;
  // The stored time already is the wall-clock time at its offset (the UTC instant plus the
  // offset), so the offset itself is checked and then dropped.
  if (text[pos] != '+' && text[pos] != '-') return std::nullopt;
  ++pos;
  const auto oh = read_number(text, pos, 2, 2);
  if (!oh) return std::nullopt;
  if (pos < text.size() && text[pos] == ':') ++pos;
  const auto om = read_number(text, pos, 2, 2);
  if (!om || pos != text.size() || *oh > 23 || *om > 59) return std::nullopt;
  return value;
}

std::optional<LocalDateTime> wall_clock_time(std::time_t stamp) {
  if (stamp <= 0) return std::nullopt;
  std::tm local{};
  if (localtime_r(&stamp, &local) == nullptr) return std::nullopt;
  // tm counts years from 1900 and months from 0. A leap second of 60 is lowered to 59, since
  // local_date_time would otherwise refuse the whole time.
  return local_date_time(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                         std::min(local.tm_sec, 59));
}

}  // namespace quarvelline::metadata_internal
