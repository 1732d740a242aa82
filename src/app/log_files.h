// The daily JSON log files: a sink of the log facade that formats each passing event as one
// compact JSON line on the raising thread and hands it to one writer thread through a
// bounded queue that drops the newest line when full; and the start-up pruning of old files.
// LogFileWriter::write may be called from any thread; prune_old_logs from one thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "util/log.h"
#include "util/result.h"

namespace quarvelline {

inline constexpr std::string_view kLogFilePrefix = "quarvelline.log";
inline constexpr std::size_t kLogQueueCapacity = 128000;
inline constexpr std::string_view kDefaultLogFilter = "quarvelline=debug";
// Replaces the default filter when set to a valid filter, e.g. "quarvelline=trace,warn".
inline constexpr const char* kLogFilterVariable = "QUARVELLINE_LOG";

// Comma-separated directives, each "level" (every target) or "target=level", where level is
// trace, debug, info, warn, error or off (any case). An event's target is matched by the
// directive with the longest target prefix; with none matching the event is dropped.
class LogFilter {
 public:
  // Nothing when the text is not a valid filter (empty, unknown level, empty target).
  static std::optional<LogFilter> parse(std::string_view spec);
  // The variable's value when set and valid, else the default.
  static LogFilter from_environment();

  bool allows(log::Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;                 // empty: every target
    std::optional<log::Level> minimum;  // nothing: off
  };
  std::vector<Directive> directives_;
};

// "quarvelline.log.2026-12-14": the file of the UTC date of `time`.
std::string log_file_name(std::chrono::system_clock::time_point time);

// {"timestamp":"2026-12-14T18:19:08.123456Z","level":"INFO","fields":{"message":...}} and a
// line feed. Invalid UTF-8 in texts becomes U+FFFD.
std::string format_log_line(const log::Record& record, std::chrono::system_clock::time_point time);

class LogFileWriter : public log::Sink {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Opens (appending) the file of today's UTC date in `dir`, creating the folder when the
  // first open fails, and starts the writer thread. Fails with the reason the file could
  // not be opened.
  [[nodiscard]] static Result<std::shared_ptr<LogFileWriter>> open(std::filesystem::path dir, LogFilter filter,
                                                                   std::size_t capacity = kLogQueueCapacity,
                                                                   Clock clock = nullptr);
  // Writes what is queued, then stops the thread.
  ~LogFileWriter() override;
  LogFileWriter(const LogFileWriter&) = delete;
  LogFileWriter& operator=(const LogFileWriter&) = delete;

  // Never waits for the disk: a line that does not fit the queue is dropped.
  void write(const log::Record& record) override;

  // Blocks until every line queued so far has been written (or failed to be), at most
  // `timeout`.
  void flush(std::chrono::milliseconds timeout) override;
  // The same for a signal handler: touches only atomics and sleeps in a way fit for a
  // signal handler, so it also returns when the crashed thread held the queue's lock.
  void flush_in_signal_handler(std::chrono::milliseconds timeout) noexcept;
  std::uint64_t dropped_lines() const;

 private:
  struct Line {
    std::chrono::system_clock::time_point time;
    std::string text;
  };

  LogFileWriter(std::filesystem::path dir, LogFilter filter, std::size_t capacity, Clock clock);
  [[nodiscard]] Status open_day_file(std::chrono::system_clock::time_point time);
  void run(std::stop_token stop);
  void write_line(const Line& line);

  // Constant after construction
  const std::filesystem::path dir_;
  const LogFilter filter_;
  const std::size_t capacity_;
  const Clock clock_;

  // Used by the writer thread only (and by open() before it starts)
  platform::File file_;  // not open while no day's file could be opened
  std::string current_name_;

  mutable std::mutex mutex_;
  std::condition_variable_any queued_;
  std::condition_variable written_;
  // Guarded by mutex_
  std::deque<Line> queue_;
  std::uint64_t dropped_ = 0;
  // Changed under mutex_, read without it by the signal handler's flush.
  std::atomic<std::uint64_t> accepted_{0};
  std::atomic<std::uint64_t> done_{0};

  std::jthread thread_;  // declared last: stops and joins before the state above goes
};

// Installs the program-wide log file writer for `dir` with the filter from the environment.
// Fails when the day's file cannot be opened or logging was already set up.
[[nodiscard]] Status init_logging(const std::filesystem::path& dir);

// Makes the process's fatal ends wait for `writer`'s queued lines (init_logging does this
// for the program-wide writer): an uncaught exception logs its reason, flushes and aborts;
// a fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) waits up to 1 s for the lines,
// then takes the action it had before. The writer must live until the process ends.
void flush_logs_on_fatal_exit(LogFileWriter& writer);

// Deletes old log files: candidates are the regular files (links followed) whose name is
// valid UTF-8 and begins with "quarvelline.log"; oldest first by modification time, the
// newest never deleted. First those older than `retention_days` (0: none; a time in the
// future never counts as old), then the oldest until the total size is at most `max_bytes`.
// Returns the number of files deleted; an unreadable folder deletes nothing.
std::uint64_t prune_old_logs(const std::filesystem::path& dir, std::uint64_t max_bytes, std::uint32_t retention_days);

}  // namespace quarvelline
