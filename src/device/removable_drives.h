// list_removable_drives() lists the mounted removable drives as DeviceInfo records, sorted
// by mount point. When QUARVELLINE_TEST_DRIVES names a folder, its subfolders stand in for
// the drives (see directory_drives.h). Safe to call from any thread; it never fails.
#pragma once

#include <vector>

#include "device/device_info.h"

namespace quarvelline {

// The environment variable that switches the listing to a folder of stand-in drives.
inline constexpr const char* kTestDrivesVariable = "QUARVELLINE_TEST_DRIVES";

std::vector<DeviceInfo> list_removable_drives();

}  // namespace quarvelline
