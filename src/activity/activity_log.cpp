/*
 * Keeps the latest activity entries in a fixed ring in memory, and passes each one on to the
 * program's log and to an optional emitter. log() writes the log line and stamps the entry; push()
 * calls the emitter and then stores the entry; recent() reads the ring back. One mutex guards the
 * ring and the emitter pointer, and the emitter runs outside it. The other functions turn an entry
 * into names, a UTC timestamp and JSON.
 */
#include "activity/activity_log.h"

#include <ctime>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "util/log.h"

namespace quarvelline {

namespace {

constexpr std::string_view kTarget = "quarvelline::activity";

log::Level log_level(ActivityLevel level) {
  switch (level) {
    case ActivityLevel::Info: return log::Level::Info;
    case ActivityLevel::Warn: return log::Level::Warn;
    case ActivityLevel::Error: return log::Level::Error;
  }
  // Reached only by a value outside the enumerators. Without a default case, compilers can warn
  // when a new level is not handled above.
  return log::Level::Info;
}

}  // namespace

std::string_view activity_level_name(ActivityLevel level) {
  switch (level) {
    case ActivityLevel::Info: return "Info";
    case ActivityLevel::Warn: return "Warn";
    case ActivityLevel::Error: return "Error";
  }
  return "Info";
}

std::string_view activity_category_name(ActivityCategory category) {
  switch (category) {
    case ActivityCategory::DeviceDetected: return "DeviceDetected";
    case ActivityCategory::DeviceRemoved: return "DeviceRemoved";
    case ActivityCategory::CopyStarted: return "CopyStarted";
    case ActivityCategory::CopyCompleted: return "CopyCompleted";
    case ActivityCategory::ChecksumVerified: return "ChecksumVerified";
    case ActivityCategory::ChecksumFailed: return "ChecksumFailed";
    case ActivityCategory::DeleteCompleted: return "DeleteCompleted";
    case ActivityCategory::PipelineStarted: return "PipelineStarted";
    case ActivityCategory::PipelineCompleted: return "PipelineCompleted";
    case ActivityCategory::PipelineError: return "PipelineError";
    case ActivityCategory::ConfigChanged: return "ConfigChanged";
    case ActivityCategory::General: return "General";
  }
  return "General";
}

std::string format_activity_timestamp(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<nanoseconds>(time.time_since_epoch());
  // floor rounds towards minus infinity, so the remainder stays from 0 to 999,999,999 for times
  // before 1970 too: -1 ns gives second -1 and 999,999,999 ns.
  const auto seconds = floor<std::chrono::seconds>(since_epoch);
  const auto nanos = (since_epoch - seconds).count();
  const std::time_t whole = static_cast<std::time_t>(seconds.count());
  std::tm utc{};
  gmtime_r(&whole, &utc);
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                                 utc.tm_hour, utc.tm_min, utc.tm_sec);
  // The shortest of 0, 3, 6 or 9 digits that loses nothing: 250,000,000 ns gives .250 and
  // 1,500,000 ns gives .001500.
  if (nanos == 0) return text + "Z";
  if (nanos % 1'000'000 == 0) return text + fmt::format(".{:03}Z", nanos / 1'000'000);
  if (nanos % 1'000 == 0) return text + fmt::format(".{:06}Z", nanos / 1'000);
  return text + fmt::format(".{:09}Z", nanos);
}

nlohmann::ordered_json activity_entry_json(const ActivityEntry& entry) {
  nlohmann::ordered_json json;
  json["timestamp"] = format_activity_timestamp(entry.timestamp);
  json["level"] = activity_level_name(entry.level);
  json["category"] = activity_category_name(entry.category);
  json["message"] = entry.message;
  if (entry.details) json["details"] = nlohmann::ordered_json::parse(entry.details->dump());
  return json;
}

struct ActivityLog::State {
  std::mutex mutex;
  // Guarded by mutex: a ring of kCapacity slots, `size` of them used, the oldest at `head`.
  std::vector<ActivityEntry> slots = std::vector<ActivityEntry>(kCapacity);
  std::size_t head = 0;
  std::size_t size = 0;
  std::shared_ptr<const Emitter> emitter;
};

ActivityLog::ActivityLog() : state_(std::make_shared<State>()) {}

// A push that already copied the old pointer keeps that emitter alive and may still call it after
// this returns.
void ActivityLog::set_emitter(Emitter emitter) {
  auto shared = std::make_shared<const Emitter>(std::move(emitter));
  std::lock_guard lock(state_->mutex);
  state_->emitter = std::move(shared);
}

void ActivityLog::log(ActivityLevel level, ActivityCategory category, std::string message,
                      std::optional<nlohmann::ordered_json> details) {
  // Has to come before the entry is built, which moves `message` away.
  log::write(log_level(level), kTarget, message,
             {{"message", message}, {"category", std::string(activity_category_name(category))}});
  push(ActivityEntry{.timestamp = std::chrono::system_clock::now(),
                     .level = level,
                     .category = category,
                     .message = std::move(message),
                     .details = std::move(details)});
}

// Emits first and stores after, so the emitter may see an entry that recent() does not return yet,
// and concurrent calls may be stored in another order than sent. An emitter that logs here
// re-enters this method.
void ActivityLog::push(ActivityEntry entry) {
  std::shared_ptr<const Emitter> emitter;
  {
    std::lock_guard lock(state_->mutex);
    emitter = state_->emitter;
  }
  // The emitter sends to the page: never under the ring's lock. A failed send is
  // ignored; the entry is stored all the same.
  if (emitter && *emitter) {
    try {
      (*emitter)(entry);
    } catch (...) {
    }
  }

  std::lock_guard lock(state_->mutex);
  State& s = *state_;
  if (s.size == kCapacity) {
    // The oldest slot takes the new entry and the next oldest becomes the head. With 5 slots and
    // head 4, slot 4 is overwritten and head wraps to 0.
    s.slots[s.head] = std::move(entry);
    s.head = (s.head + 1) % kCapacity;
    return;
  }
  s.slots[(s.head + s.size) % kCapacity] = std::move(entry);
  ++s.size;
}

std::vector<ActivityEntry> ActivityLog::recent(std::uint64_t count) const {
  std::lock_guard lock(state_->mutex);
  const State& s = *state_;
  const std::size_t take = count < s.size ? static_cast<std::size_t>(count) : s.size;
  std::vector<ActivityEntry> result;
  result.reserve(take);
  // Oldest first, skipping all but the last `take`: with 5 entries and take 2, i runs over 3 and
  // 4.
  for (std::size_t i = s.size - take; i < s.size; ++i) result.push_back(s.slots[(s.head + i) % kCapacity]);
  return result;
}

}  // namespace quarvelline
