// RecordingUi is the page as tests see it: every event, notification, tooltip and activity
// entry the core sends, in one log in arrival order. Thread-safe. emit() serialises the
// payload as the real sink does, so invalid UTF-8 fails it. Header-only: its users link the
// import manager and the activity log already.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "activity/activity_log.h"
#include "import_manager/ui_sink.h"

namespace quarvelline::testing {

struct UiRecord {
  enum class Kind { Event, Notification, Tooltip, Activity, Attention };
  Kind kind = Kind::Event;
  std::string name;                // event name, notification title, tooltip text or activity message
  nlohmann::ordered_json payload;  // event payload; notification body; activity level; attention note body
};

class RecordingUi : public UiSink {
 public:
  Status emit(std::string_view name, const nlohmann::ordered_json& payload) override {
    if (before_emit) before_emit(name);
    try {
      (void)payload.dump();
    } catch (const nlohmann::json::exception& error) {
      return fail(error.what());
    }
    {
      std::lock_guard lock(mutex_);
      if (emit_error_) return fail(*emit_error_);
    }
    add(UiRecord{UiRecord::Kind::Event, std::string(name), payload});
    if (on_emit) on_emit(name, payload);
    return {};
  }
  void notify(const Notification& note) override { add(UiRecord{UiRecord::Kind::Notification, note.title, note.body}); }
  // A window shown with its note: the title as the name, the body as the payload.
  void request_attention(const Notification& note) override {
    add(UiRecord{UiRecord::Kind::Attention, note.title, note.body});
  }
  void set_tooltip(std::string_view text) override { add(UiRecord{UiRecord::Kind::Tooltip, std::string(text), {}}); }
  void record_activity(const ActivityEntry& entry) {
    add(UiRecord{UiRecord::Kind::Activity, entry.message, std::string(activity_level_name(entry.level))});
  }

  // Every later emit() fails with `error`.
  void fail_emits(std::string error) {
    std::lock_guard lock(mutex_);
    emit_error_ = std::move(error);
  }

  std::vector<UiRecord> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }
  std::vector<UiRecord> of(UiRecord::Kind kind) const {
    std::vector<UiRecord> out;
    for (auto& record : records()) {
      if (record.kind == kind) out.push_back(record);
    }
    return out;
  }
  std::vector<UiRecord> events() const { return of(UiRecord::Kind::Event); }
  std::vector<UiRecord> events(std::string_view name) const {
    std::vector<UiRecord> out;
    for (auto& record : events()) {
      if (record.name == name) out.push_back(record);
    }
    return out;
  }
  std::vector<std::string> event_names() const { return names(events()); }
  // Names of the events that carry this import id, in order.
  std::vector<std::string> event_names_of(std::uint64_t import_id) const {
    std::vector<std::string> out;
    for (auto& record : events()) {
      if (record.payload.is_object() && record.payload.value("import_id", std::uint64_t{0}) == import_id) {
        out.push_back(record.name);
      }
    }
    return out;
  }
  std::vector<Notification> notifications() const {
    std::vector<Notification> out;
    for (auto& record : of(UiRecord::Kind::Notification)) {
      out.push_back(Notification{record.name, record.payload.get<std::string>()});
    }
    return out;
  }
  std::vector<std::string> tooltips() const { return names(of(UiRecord::Kind::Tooltip)); }

  bool wait_for(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    // Woken by every new record, and every 10 ms for conditions outside this sink.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(mutex_);
    for (;;) {
      lock.unlock();
      if (condition()) return true;
      lock.lock();
      if (std::chrono::steady_clock::now() >= deadline) return false;
      changed_.wait_for(lock, std::chrono::milliseconds(10));
    }
  }
  bool wait_for_event(std::string_view name, std::size_t count = 1) const {
    return wait_for([&] { return events(name).size() >= count; });
  }

  // Both run on the emitting thread; set them before the sink is shared.
  // Before anything is checked or recorded:
  std::function<void(std::string_view)> before_emit;
  // After the event is recorded:
  std::function<void(std::string_view, const nlohmann::ordered_json&)> on_emit;

 private:
  static std::vector<std::string> names(const std::vector<UiRecord>& records) {
    std::vector<std::string> out;
    for (auto& record : records) out.push_back(record.name);
    return out;
  }
  void add(UiRecord record) {
    {
      std::lock_guard lock(mutex_);
      records_.push_back(std::move(record));
    }
    changed_.notify_all();
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<UiRecord> records_;          // Guarded by mutex_
  std::optional<std::string> emit_error_;  // Guarded by mutex_
};

}  // namespace quarvelline::testing
