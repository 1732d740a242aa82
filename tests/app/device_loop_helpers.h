// Services of the device-event loop over a recording sink, for the loop's tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/device_event_loop.h"
#include "support/recording_ui.h"

namespace quarvelline::testing {

struct DeviceLoopFixture {
  explicit DeviceLoopFixture(AppConfig config = AppConfig::built_in(), ImportMode mode = ImportMode::Serial);

  std::shared_ptr<RecordingUi> sink = std::make_shared<RecordingUi>();
  DeviceLoopServices services;

  std::vector<std::string> activity_messages() const;
  std::vector<std::string> event_names() const;
};

DeviceInfo card(std::string mount_point, std::optional<std::string> label, bool camera,
                std::optional<std::string> serial = std::nullopt);

}  // namespace quarvelline::testing
