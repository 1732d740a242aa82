// Exact bytes, such as a file name that is not valid UTF-8, as text that JSON carries
// unchanged: every byte of an invalid UTF-8 sequence and every "%" become "%" and two
// upper-case hexadecimal digits; valid UTF-8 stays as it is. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace quarvelline::text {

// "IMG_\xFF13.JPG" gives "IMG_%FF13.JPG"; "50%.JPG" gives "50%25.JPG".
std::string escape_bytes(std::string_view bytes);

// The bytes of an escaped text (hexadecimal digits in either case). Fails on a "%" that is
// not followed by two hexadecimal digits.
[[nodiscard]] Result<std::string> unescape_bytes(std::string_view escaped);

}  // namespace quarvelline::text
