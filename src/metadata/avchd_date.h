// The recording date that AVCHD cameras write into their H.264 video stream, not into the
// container: the MDPM block of an unregistered user-data SEI message, which holds the
// camera's date and time in BCD with its zone, and a code of its maker. Pure functions; any
// thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "metadata/metadata.h"

namespace quarvelline::metadata_internal {

// What an MDPM block says of the recording: the camera's wall-clock time (its zone is
// dropped, as for every capture time) and the maker, named as the maker's photos name it in
// their Exif ("SONY", "Panasonic", "Canon", "JVC").
struct MdpmFields {
  std::optional<LocalDateTime> date_time;
  std::optional<std::string> camera_make;

  // Takes from `more` what this record still lacks.
  void fill_missing(const MdpmFields& more) {
    if (!date_time) date_time = more.date_time;
    if (!camera_make) camera_make = more.camera_make;
  }

  friend bool operator==(const MdpmFields&, const MdpmFields&) = default;
};

// The date and time of the first MDPM block with a valid one in `annex_b`, H.264 NAL units
// each behind a start code, as an MPEG transport stream carries an access unit, and the
// first known maker named up to that block (in any block when none has a date).
MdpmFields find_mdpm(std::string_view annex_b);

}  // namespace quarvelline::metadata_internal
