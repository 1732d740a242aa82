// Photos for tests: capture times, the committed sample files, and JPEGs with chosen EXIF
// written in-process through Exiv2.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "metadata/metadata.h"

namespace Exiv2 {
class ExifData;
}

namespace quarvelline::testing {

// A capture time to the second.
LocalDateTime local_time(int year, unsigned month, unsigned day, int hour, int minute, int second);

// Sets the computer's zone (TZ) for the lifetime of the object and restores it afterwards.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone);
  ~ScopedTimeZone();
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> old_;
};

// A committed file under tests/fixtures.
std::filesystem::path fixture(const std::string& name);

// A record holding only the two name fields.
MediaMetadata names_only(std::string stem, std::string extension);

// Writes a blank JPEG at `path` and stores the EXIF that `fill` sets (nothing when empty).
void write_jpeg(const std::filesystem::path& path, const std::function<void(Exiv2::ExifData&)>& fill);

}  // namespace quarvelline::testing
