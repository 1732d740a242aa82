// RFC 3339 time stamps in UTC as the manifest and the registry store them:
// "2024-05-01T10:00:02+00:00", with a fraction of 3, 6 or 9 digits only when the time has a
// sub-second part (the fewest that show it exactly). Pure functions; any thread.
#pragma once

#include <chrono>
#include <string>

namespace quarvelline {

std::string format_rfc3339_utc(std::chrono::system_clock::time_point time);

// The current time, formatted as above.
std::string rfc3339_utc_now();

}  // namespace quarvelline
