// ActivityLog keeps the user-facing history of the application: the newest 500 entries in
// memory, each also written as a log event and handed to an emitter that sends it to the
// page. A handle: copies share one ring and one emitter. Every member is thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quarvelline {

enum class ActivityLevel { Info, Warn, Error };

enum class ActivityCategory {
  DeviceDetected,
  DeviceRemoved,
  CopyStarted,
  CopyCompleted,
  ChecksumVerified,
  ChecksumFailed,
  DeleteCompleted,
  PipelineStarted,
  PipelineCompleted,
  PipelineError,
  ConfigChanged,
  General,
};

std::string_view activity_level_name(ActivityLevel level);           // "Info", "Warn", "Error"
std::string_view activity_category_name(ActivityCategory category);  // the variant's name

struct ActivityEntry {
  std::chrono::system_clock::time_point timestamp{};  // UTC
  ActivityLevel level = ActivityLevel::Info;
  ActivityCategory category = ActivityCategory::General;
  std::string message{};
  std::optional<nlohmann::ordered_json> details{};  // the key is left out of the JSON form when absent

  friend bool operator==(const ActivityEntry&, const ActivityEntry&) = default;
};

// RFC 3339 in UTC ending in "Z"; the fraction is left out on a whole second, else it has
// 3, 6 or 9 digits, the fewest that show it exactly ("2024-05-01T10:00:02.120Z").
std::string format_activity_timestamp(std::chrono::system_clock::time_point time);

// The entry's JSON object: timestamp, level, category, message[, details].
nlohmann::ordered_json activity_entry_json(const ActivityEntry& entry);

class ActivityLog {
 public:
  static constexpr std::size_t kCapacity = 500;

  // Receives every new entry; may run on several threads at once.
  using Emitter = std::function<void(const ActivityEntry&)>;

  ActivityLog();

  // Installs the emitter for this log and every copy of it.
  void set_emitter(Emitter emitter);

  // Writes the log event (target quarvelline::activity), stamps the entry with the current
  // time and pushes it.
  void log(ActivityLevel level, ActivityCategory category, std::string message,
           std::optional<nlohmann::ordered_json> details = std::nullopt);

  // Hands the entry to the emitter (outside the ring's lock), then stores it, dropping the
  // oldest entry when the ring is full.
  void push(ActivityEntry entry);

  // The newest `count` entries, oldest first.
  std::vector<ActivityEntry> recent(std::uint64_t count) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quarvelline
