// Exiv2 0.27 declares its owning pointers as std::auto_ptr, deprecated in C++20.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <exiv2/exiv2.hpp>

#include "support/photos.h"

#include <cstdlib>
#include <ctime>

namespace quarvelline::testing {

LocalDateTime local_time(int year, unsigned month, unsigned day, int hour, int minute, int second) {
  using namespace std::chrono;
  // Whole days come from the calendar date and the clock time is added on top, so hour 24 gives
  // midnight of the next day. No time zone is involved.
  return LocalDateTime{local_days{std::chrono::year{year} / month / day}} + hours{hour} + minutes{minute} +
         seconds{second};
}

ScopedTimeZone::ScopedTimeZone(const char* zone) {
  // The value is copied because setenv() may invalidate the pointer from getenv(). An empty old_
  // means TZ was not set, and the destructor then unsets it instead of storing an empty string.
  // tzset() makes the C library pick up each change.
  if (const char* old = std::getenv("TZ")) old_ = old;
  ::setenv("TZ", zone, 1);
  ::tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
  if (old_) {
    ::setenv("TZ", old_->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

std::filesystem::path fixture(const std::string& name) {
  return std::filesystem::path(QUARVELLINE_FIXTURES_DIR) / name;
}

MediaMetadata names_only(std::string stem, std::string extension) {
  MediaMetadata out;
  out.original_filename = std::move(stem);
  out.original_extension = std::move(extension);
  return out;
}

void write_jpeg(const std::filesystem::path& path, const std::function<void(Exiv2::ExifData&)>& fill) {
  Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::create(Exiv2::ImageType::jpeg, path.string());
  Exiv2::ExifData exif;
  if (fill) fill(exif);
  // This only changes the image in memory; writeMetadata() puts it into the file.
  image->setExifData(exif);
  image->writeMetadata();
}

}  // namespace quarvelline::testing

#pragma GCC diagnostic pop
