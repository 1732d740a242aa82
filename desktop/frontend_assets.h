// The front end built into the program. Its definition is generated at build time from
// the page's build output (ui/dist), or, when the page has not been built, from a small
// page that says so (desktop/fallback/). Lives in the library quarvelline_frontend_assets.
#pragma once

#include "desktop/assets.h"

namespace quarvelline {

// The table of the front end's files; cheap to call, the contents are static.
AssetTable frontend_assets();

}  // namespace quarvelline
