// The recording date that AVCHD cameras write into their H.264 video stream, not into the
// container: the MDPM block of an unregistered user-data SEI message, which holds the
// camera's date and time in BCD with its zone. Pure functions; any thread.
#pragma once

#include <optional>
#include <string_view>

#include "metadata/metadata.h"

namespace quarvelline::metadata_internal {

// The date and time of the first MDPM block in `annex_b`, H.264 NAL units each behind a
// start code, as an MPEG transport stream carries an access unit. The camera's wall-clock
// time; its zone is dropped, as for every capture time. Absent when no SEI message holds an
// MDPM block with a valid date and time.
std::optional<LocalDateTime> find_mdpm_date(std::string_view annex_b);

}  // namespace quarvelline::metadata_internal
