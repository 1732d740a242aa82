// RecordingUiSink keeps every event, notification and tooltip in arrival order, for tests.
// Thread-safe; emit() serialises the payload like the real sink, so invalid UTF-8 fails it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "import_manager/ui_sink.h"

namespace quarvelline::testing {

class RecordingUiSink : public UiSink {
 public:
  struct Event {
    std::string name;
    nlohmann::ordered_json payload;
  };

  Status emit(std::string_view name, const nlohmann::ordered_json& payload) override {
    if (on_emit_) on_emit_(name);
    try {
      (void)payload.dump();
    } catch (const nlohmann::json::exception& error) {
      return fail(error.what());
    }
    std::lock_guard lock(mutex_);
    if (emit_error_) return fail(*emit_error_);
    events_.push_back(Event{std::string(name), payload});
    changed_.notify_all();
    return {};
  }

  void notify(const Notification& notification) override {
    std::lock_guard lock(mutex_);
    notifications_.push_back(notification);
    changed_.notify_all();
  }

  void set_tooltip(std::string_view text) override {
    std::lock_guard lock(mutex_);
    tooltips_.emplace_back(text);
    changed_.notify_all();
  }

  // Every later emit() fails with `error`.
  void fail_emits(std::string error) {
    std::lock_guard lock(mutex_);
    emit_error_ = std::move(error);
  }

  // Runs at the start of every emit(), on the emitting thread, before anything is recorded.
  // Set it before the sink is shared.
  void set_on_emit(std::function<void(std::string_view)> hook) { on_emit_ = std::move(hook); }

  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  std::vector<Event> events_named(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<Event> found;
    for (const auto& event : events_) {
      if (event.name == name) found.push_back(event);
    }
    return found;
  }

  std::vector<Notification> notifications() const {
    std::lock_guard lock(mutex_);
    return notifications_;
  }

  std::vector<std::string> tooltips() const {
    std::lock_guard lock(mutex_);
    return tooltips_;
  }

  // Waits until `done(events)` holds; false after `timeout`.
  bool wait_for(const std::function<bool(const std::vector<Event>&)>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return done(events_); });
  }

 private:
  std::function<void(std::string_view)> on_emit_;  // Constant once shared
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  // Guarded by mutex_
  std::vector<Event> events_;
  std::vector<Notification> notifications_;
  std::vector<std::string> tooltips_;
  std::optional<std::string> emit_error_;
};

}  // namespace quarvelline::testing
