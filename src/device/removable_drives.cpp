#include "device/removable_drives.h"

#include <cstdlib>

#include "device/directory_drives.h"
#include "platform/drives.h"

namespace quarvelline {

std::vector<DeviceInfo> list_removable_drives() {
  const char* test_root = std::getenv(kTestDrivesVariable);
  if (test_root != nullptr && *test_root != '\0') return list_directory_drives(test_root);

  // One lister for the process, so every caller keeps the last label and size of a busy card.
  static platform::RemovableDriveLister lister;
  std::vector<DeviceInfo> drives;
  for (const RemovableVolume& volume : lister.list()) drives.push_back(to_device_info(volume));
  return drives;
}

}  // namespace quarvelline
