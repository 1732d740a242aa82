// Settings fixed when the program is built (CMake cache variables of the same names).
#pragma once

#include <string_view>

namespace quarvelline::build_settings {

// QUARVELLINE_UPDATE_ENDPOINT: the update manifest the self-updater asks.
extern const std::string_view kUpdateEndpoint;
// QUARVELLINE_UPDATER_PUBKEY: base64 of the minisign public-key file that release
// installers are signed against.
extern const std::string_view kUpdaterPubkey;
// QUARVELLINE_INSTALLED_PROGRAM: where the package puts the program; launch at login names
// this path whenever the running program is that file.
extern const std::string_view kInstalledProgram;

}  // namespace quarvelline::build_settings
