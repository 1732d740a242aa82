/*
 * Builds the JSON object for one metadata record. Every key is written whether or not its value is
 * known, an absent one as null, so the set of keys doesn't vary between files. The ordered JSON
 * type keeps insertion order, so the order of the assignments in serialize is the order of the
 * output.
 */
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "metadata/metadata.h"

namespace quarvelline {

namespace {

// "2024-05-17T14:03:09", with ".123", ".123456" only when the fraction is not zero.
std::string format_local_date_time(LocalDateTime value) {
  using namespace std::chrono;
  // floor rounds toward the past, so the time of day left over is never negative: one second
  // before 1970 gives 1969-12-31 and 23:59:59.
  const local_days day = floor<days>(value);
  const year_month_day date{day};
  const hh_mm_ss<microseconds> time{value - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                time.hours().count(), time.minutes().count(), time.seconds().count());
  const auto micros = time.subseconds().count();
  if (micros == 0) return out;
  // Whole milliseconds take three digits, so 120000 gives ".120"; 1500 is not whole and gives
  // ".001500" below.
  if (micros % 1000 == 0) return out + fmt::format(".{:03}", micros / 1000);
  return out + fmt::format(".{:06}", micros);
}

template <class T>
nlohmann::ordered_json optional_value(const std::optional<T>& value) {
  if (!value) return nullptr;
  return *value;
}

}  // namespace

nlohmann::ordered_json MediaMetadata::serialize() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["date_time"] = date_time ? nlohmann::ordered_json(format_local_date_time(*date_time)) : nullptr;
  out["camera_make"] = optional_value(camera_make);
  out["camera_model"] = optional_value(camera_model);
  out["camera_serial"] = optional_value(camera_serial);
  out["lens_model"] = optional_value(lens_model);
  out["artist"] = optional_value(artist);
  out["copyright"] = optional_value(copyright);
  out["iso"] = optional_value(iso);
  out["focal_length"] = optional_value(focal_length);
  out["original_filename"] = original_filename;
  out["original_extension"] = original_extension;
  return out;
}

}  // namespace quarvelline
