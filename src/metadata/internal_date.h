// Date and time parsing shared by the two metadata readers. Pure functions; any thread.
#pragma once

#include <ctime>
#include <optional>
#include <string_view>

#include "metadata/metadata.h"

namespace quarvelline::metadata_internal {

// The date and time of these calendar fields; absent when they name no real day or time.
std::optional<LocalDateTime> local_date_time(int year, int month, int day, int hour, int minute, int second);

// Parses a whole text of the form "Y-M-D h:m:s" with `date_separator` between the date
// fields ('-' or ':'). Fails unless every character is used and the date and time exist.
std::optional<LocalDateTime> parse_date_time(std::string_view text, char date_separator);

// An Exif date text as the EXIF reader takes it: white space trimmed at both ends, then
// "Y-M-D h:m:s" or "Y:M:D h:m:s".
std::optional<LocalDateTime> parse_exif_date_time(std::string_view text);

// Parses an ISO 8601 date and time as containers store it: "2024-05-17T10:03:09" (or with a
// space for the "T"),
// optionally with a fraction and then "Z", "+HHMM", "+HH:MM" (or "-"). With an offset the
// result is the wall-clock time at that offset; "Z" is an offset of zero.
std::optional<LocalDateTime> parse_container_date_time(std::string_view text);

// The wall-clock fields of `stamp` in the computer's zone (the inverse of mktime); absent
// for a time at or before the epoch.
std::optional<LocalDateTime> wall_clock_time(std::time_t stamp);

}  // namespace quarvelline::metadata_internal
