// A DesktopShell for headless tests: a fixed application data folder, a recording UI sink, a
// fake launch-at-login service, and counters for the window, the tray and exit requests.
// Thread-safe where the core may call from other threads (ui, request_exit).
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/app_core.h"
#include "app/autostart.h"
#include "support/import_fakes.h"

namespace quarvelline::testing {

class FakeAutostart : public Autostart {
 public:
  Result<AutostartState> state() override {
    std::lock_guard lock(mutex_);
    if (read_error) return fail(*read_error);
    return current;
  }
  Status enable() override { return change(AutostartState::Enabled); }
  Status disable() override { return change(AutostartState::Off); }

  // Set before the core starts.
  AutostartState current = AutostartState::Off;
  std::optional<std::string> read_error;
  std::optional<std::string> change_error;

 private:
  Status change(AutostartState value) {
    std::lock_guard lock(mutex_);
    if (change_error) return fail(*change_error);
    current = value;
    return {};
  }
  std::mutex mutex_;
};

class FakeShell : public DesktopShell {
 public:
  explicit FakeShell(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

  Result<std::filesystem::path> app_data_dir() override {
    if (data_dir_error) return fail(*data_dir_error);
    return data_dir_;
  }
  std::shared_ptr<UiSink> ui() override { return recording; }
  Autostart& autostart() override { return autostart_fake; }
  bool tray_host_available() override { return tray_host; }
  void show_main_window() override { ++window_shown; }
  void hide_main_window() override { ++window_hidden; }
  Status create_tray() override {
    if (tray_error) return fail(*tray_error);
    ++trays_created;
    return {};
  }
  void request_exit(int status) override {
    std::lock_guard lock(mutex_);
    exits_.push_back(status);
  }

  std::vector<int> exits() const {
    std::lock_guard lock(mutex_);
    return exits_;
  }

  std::shared_ptr<RecordingUi> recording = std::make_shared<RecordingUi>();
  FakeAutostart autostart_fake;
  std::optional<std::string> data_dir_error;
  std::optional<std::string> tray_error;
  bool tray_host = true;
  std::atomic<int> window_shown{0};
  std::atomic<int> window_hidden{0};
  std::atomic<int> trays_created{0};

 private:
  std::filesystem::path data_dir_;
  mutable std::mutex mutex_;
  std::vector<int> exits_;  // Guarded by mutex_
};

// Options that keep a test inside its folder: logging only creates the folder, the
// stale-file line goes to `diagnostics`, no drives unless `lister` says so, a fake runner.
inline AppCoreOptions test_options(
    std::ostringstream& diagnostics, std::shared_ptr<PipelineRunner> runner,
    DriveLister lister = [] { return std::vector<DeviceInfo>{}; }) {
  AppCoreOptions options;
  options.start_logging = [](const std::filesystem::path& dir) -> Status {
    std::filesystem::create_directories(dir);
    return {};
  };
  options.diagnostics = &diagnostics;
  options.device_poll_interval = std::chrono::milliseconds(20);
  options.drive_lister = std::move(lister);
  options.runner = std::move(runner);
  return options;
}

// The activity messages the page was sent, in order.
inline std::vector<std::string> activity_messages(const RecordingUi& ui) {
  std::vector<std::string> messages;
  for (const auto& event : ui.events("activity-log-entry")) messages.push_back(event.payload["message"]);
  return messages;
}

}  // namespace quarvelline::testing
