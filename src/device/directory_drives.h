// Stand-in drives for end-to-end tests: every subfolder of a root folder is listed as a
// mounted removable drive, so a test inserts a card by creating a folder and removes it by
// deleting the folder. Safe to call from any thread.
#pragma once

#include <filesystem>
#include <vector>

#include "device/device_info.h"

namespace quarvelline {

// Lists the subfolders of `root` (names starting with '.' left out) sorted by name; the
// mount point is the subfolder. By default the label is the folder's name, the serial is
// derived from the name, the capacity is the size of the volume that holds it and the
// camera flag comes from its DCIM folder. A file "<name>.json" beside the folder may set
// "label", "volume_serial", "capacity_bytes" (each may be null for absent) and
// "is_camera_card". A missing root lists nothing.
std::vector<DeviceInfo> list_directory_drives(const std::filesystem::path& root);

}  // namespace quarvelline
