#include "device/removable_drives.h"

#include "device/directory_drives.h"
#include "platform/drives.h"
#include "platform/process.h"

namespace quarvelline {

std::vector<DeviceInfo> list_removable_drives() {
  const auto test_root = platform::environment_variable(kTestDrivesVariable);
  if (test_root && !test_root->empty()) return list_directory_drives(*test_root);

  // One lister for the process, so every caller keeps the last label and size of a busy card.
  static platform::RemovableDriveLister lister;
  std::vector<DeviceInfo> drives;
  for (const RemovableVolume& volume : lister.list()) drives.push_back(to_device_info(volume));
  return drives;
}

}  // namespace quarvelline
