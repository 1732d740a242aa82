/*
 * Writes log records as JSON lines into one file per UTC day from a background thread, and prunes
 * old log files by age and total size. Callers filter and format a record on their own thread and
 * put it in a bounded queue; the writer thread takes the whole queue at once and appends its
 * lines. Both flushes compare the counters accepted_ and done_ to learn whether earlier lines were
 * handled. init_logging opens the writer, makes it the sink and then installs the handlers that
 * flush on a fatal exit. Pruning works on the directory alone and needs no writer.
 */
#include "app/log_files.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <limits>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "util/text.h"

namespace quarvelline {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// The outer optional says whether the name is known, the inner one whether a level is set: "off"
// gives an engaged outer value holding an empty one, while an unknown name gives nullopt.
std::optional<std::optional<log::Level>> parse_level(std::string_view name) {
  const std::string lower = text::to_lower(name);
  if (lower == "trace") return log::Level::Trace;
  if (lower == "debug") return log::Level::Debug;
  if (lower == "info") return log::Level::Info;
  if (lower == "warn") return log::Level::Warn;
  if (lower == "error") return log::Level::Error;
  if (lower == "off") return std::optional<log::Level>{};
  return std::nullopt;
}

// The zero padding matters beyond looks: write_line compares file names as strings, and fixed
// widths make that order the date order.
std::string utc_date(system_clock::time_point time) {
  const auto day = std::chrono::floor<std::chrono::days>(time);
  const std::chrono::year_month_day ymd{day};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

// Splits the time into its UTC day and the rest: 3661.000005 seconds after midnight becomes
// T01:01:01.000005Z.
std::string utc_timestamp_micros(system_clock::time_point time) {
  const auto micros = std::chrono::floor<std::chrono::microseconds>(time);
  const auto day = std::chrono::floor<std::chrono::days>(micros);
  const std::chrono::hh_mm_ss hms{micros - day};
  return fmt::format("{}T{:02}:{:02}:{:02}.{:06}Z", utc_date(time), hms.hours().count(), hms.minutes().count(),
                     hms.seconds().count(), hms.subseconds().count());
}

nlohmann::ordered_json field_value(const log::Field& field) {
  switch (field.kind) {
    case log::Field::Kind::Text: break;
    case log::Field::Kind::Boolean:
      if (field.value == "true") return true;
      if (field.value == "false") return false;
      break;
    case log::Field::Kind::Number: {
      // Only a value that really is a number is written bare; anything else stays a string.
      auto parsed = nlohmann::ordered_json::parse(field.value, nullptr, false);
      // Parsing runs with exceptions off, so text that is not JSON gives a discarded value,
      // is_number() is false, and the text is written as a string below.
      if (parsed.is_number()) return parsed;
      break;
    }
  }
  return field.value;
}

// The prefix alone decides; no date is required after it. Every regular file in the directory
// whose name begins this way is therefore open to pruning.
bool is_log_file_name(const std::string& name) {
  return name.size() >= kLogFilePrefix.size() && name.starts_with(kLogFilePrefix) && text::is_valid_utf8(name);
}

struct Candidate {
  fs::path path;
  std::uint64_t size = 0;
  system_clock::time_point modified;
};

std::vector<Candidate> list_candidates(const fs::path& dir) {
  std::vector<Candidate> candidates;
  const auto entries = platform::list_directory(dir);
  // A directory that cannot be listed counts as empty, so pruning then deletes nothing.
  if (!entries) return candidates;
  for (const auto& entry : *entries) {
    if (!is_log_file_name(entry.name)) continue;
    fs::path path = dir / entry.name;
    // Through links: what counts is the file a name leads to.
    const auto file = platform::stat(path);
    if (!file || file->kind != platform::FileKind::Regular) continue;
    candidates.push_back(Candidate{std::move(path), file->size, file->modified});
  }
  return candidates;
}

// Strictly older, in whole seconds: with 7 days the limit is 604800, so a file of exactly that age
// stays and one of 604801 seconds is too old. A modification time in the future never counts as
// old.
bool older_than(const Candidate& file, system_clock::time_point now, std::uint32_t retention_days) {
  if (file.modified > now) return false;
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - file.modified);
  constexpr std::uint64_t kSecondsPerDay = 86'400;
  const std::uint64_t limit = retention_days > std::numeric_limits<std::uint64_t>::max() / kSecondsPerDay
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : retention_days * kSecondsPerDay;
  return static_cast<std::uint64_t>(age.count()) > limit;
}

}  // namespace

// Reads comma-separated parts, each either a level or target=level. "info,net=debug" gives a
// directive with an empty target at Info and one for "net" at Debug. One bad part rejects the
// whole text, and so does an empty one, as after a trailing comma.
std::optional<LogFilter> LogFilter::parse(std::string_view spec) {
  LogFilter filter;
  while (true) {
    const std::size_t comma = spec.find(',');
    const std::string_view part = text::trim(spec.substr(0, comma));
    if (part.empty()) return std::nullopt;
    const std::size_t eq = part.find('=');
    Directive directive;
    const std::string_view level_text = eq == std::string_view::npos ? part : text::trim(part.substr(eq + 1));
    if (eq != std::string_view::npos) {
      directive.target = std::string(text::trim(part.substr(0, eq)));
      if (directive.target.empty()) return std::nullopt;
    }
    const auto level = parse_level(level_text);
    if (!level) return std::nullopt;
    directive.minimum = *level;
    filter.directives_.push_back(std::move(directive));
    if (comma == std::string_view::npos) break;
    spec.remove_prefix(comma + 1);
  }
  return filter;
}

LogFilter LogFilter::from_environment() {
  if (const auto value = platform::environment_variable(kLogFilterVariable)) {
    // A malformed variable is ignored as a whole and the default applies. The default is
    // dereferenced unchecked, so kDefaultLogFilter must always parse.
    if (auto filter = parse(*value)) return *filter;
  }
  return *parse(kDefaultLogFilter);
}

// The longest target that is a prefix of the record's target wins, whatever the order of the
// directives; an empty target matches everything. With no match, or with "off" as the best match,
// the record is refused.
bool LogFilter::allows(log::Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& directive : directives_) {
    if (!target.starts_with(directive.target)) continue;
    // A later directive of the same length overrides an earlier one.
    if (best == nullptr || directive.target.size() >= best->target.size()) best = &directive;
  }
  return best != nullptr && best->minimum.has_value() && level >= *best->minimum;
}

std::string log_file_name(system_clock::time_point time) { return std::string(kLogFilePrefix) + "." + utc_date(time); }

std::string format_log_line(const log::Record& record, system_clock::time_point time) {
  nlohmann::ordered_json fields = nlohmann::ordered_json::object();
  fields["message"] = record.message;
  // Assignment by key means a repeated key keeps its last value, and a field named "message"
  // replaces the record's text.
  for (const auto& field : record.fields) fields[field.key] = field_value(field);
  nlohmann::ordered_json line = nlohmann::ordered_json::object();
  line["timestamp"] = utc_timestamp_micros(time);
  line["level"] = std::string(log::level_name(record.level));
  line["fields"] = std::move(fields);
  // Invalid UTF-8 is replaced instead of making dump throw. Line breaks inside values are escaped,
  // so one record stays one line.
  return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

Result<std::shared_ptr<LogFileWriter>> LogFileWriter::open(fs::path dir, LogFilter filter, std::size_t capacity,
                                                           Clock clock) {
  if (!clock) clock = [] { return system_clock::now(); };
  std::shared_ptr<LogFileWriter> writer(new LogFileWriter(std::move(dir), std::move(filter), capacity, clock));
  // Opening the first file before the thread starts lets the caller see the error, and leaves
  // file_ and current_name_ to the writer thread alone afterwards.
  if (auto opened = writer->open_day_file(writer->clock_()); !opened) return fail(opened.error());
  try {
    // The thread gets a raw pointer, because a shared one would keep the writer alive and its
    // destructor would never run. The destructor joins the thread before the members go.
    writer->thread_ = std::jthread([raw = writer.get()](std::stop_token stop) { raw->run(std::move(stop)); });
  } catch (const std::system_error& error) {
    return fail(fmt::format("Failed to start the log writer thread: {}", error.what()));
  }
  return writer;
}

LogFileWriter::LogFileWriter(fs::path dir, LogFilter filter, std::size_t capacity, Clock clock)
    : dir_(std::move(dir)), filter_(std::move(filter)), capacity_(capacity), clock_(std::move(clock)) {}

LogFileWriter::~LogFileWriter() {
  if (thread_.joinable()) {
    // The stop does not discard queued lines: run() returns only once the queue is empty.
    thread_.request_stop();
    thread_.join();
  }
}

// Appends, so a restart on the same day continues the file. On failure file_ and current_name_
// stay as they were, so later lines still go to the previous file if one is open.
Status LogFileWriter::open_day_file(system_clock::time_point time) {
  const std::string name = log_file_name(time);
  const fs::path path = dir_ / name;
  auto file = platform::File::open_append(path);
  if (!file) {
    (void)platform::make_directories(dir_);
    file = platform::File::open_append(path);
  }
  if (!file) {
    return fail(fmt::format("Failed to open log file {}: {}", path.string(), platform::error_text(file.error())));
  }
  file_ = std::move(*file);
  current_name_ = name;
  return {};
}

void LogFileWriter::write(const log::Record& record) {
  if (!filter_.allows(record.level, record.target)) return;
  const auto time = clock_();
  Line line{time, format_log_line(record, time)};
  {
    std::lock_guard lock(mutex_);
    // A full queue drops the new line instead of blocking the caller. Dropped lines are not added
    // to accepted_, otherwise a flush would wait for lines that never get written.
    if (queue_.size() >= capacity_) {
      ++dropped_;
      return;
    }
    queue_.push_back(std::move(line));
    ++accepted_;
  }
  queued_.notify_one();
}

void LogFileWriter::flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Only lines accepted before this point are awaited. With 10 accepted and 7 done the wait ends
  // at 10, even if other threads keep logging, or at the timeout.
  const std::uint64_t target = accepted_;
  written_.wait_for(lock, timeout, [&] { return done_ >= target; });
}

// Polls the atomic counters instead of locking, since the interrupted thread may hold mutex_. With
// a timeout of 1000 ms and steps of 5 ms it sleeps at most 200 times.
void LogFileWriter::flush_in_signal_handler(std::chrono::milliseconds timeout) noexcept {
  const std::uint64_t target = accepted_.load();
  constexpr std::chrono::milliseconds kStep{5};
  for (auto waited = std::chrono::milliseconds(0); done_.load() < target && waited < timeout; waited += kStep) {
    platform::sleep_in_signal_handler(kStep);
  }
}

std::uint64_t LogFileWriter::dropped_lines() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void LogFileWriter::run(std::stop_token stop) {
  while (true) {
    std::deque<Line> batch;
    {
      std::unique_lock lock(mutex_);
      queued_.wait(lock, stop, [&] { return !queue_.empty(); });
      if (queue_.empty()) return;  // stop requested and everything written
      // Taking the whole queue keeps the lock short: callers can go on queueing while the file is
      // written.
      batch.swap(queue_);
    }
    for (const auto& line : batch) write_line(line);
    {
      std::lock_guard lock(mutex_);
      // Counted after the writes, so a flush does not return while its lines are still in the
      // batch. Lines whose write failed count too, or a flush would wait in vain.
      done_ += batch.size();
    }
    written_.notify_all();
  }
}

void LogFileWriter::write_line(const Line& line) {
  // Lines from several threads may arrive slightly out of time order around midnight:
  // the file only ever moves forward to a later date.
  const std::string name = log_file_name(line.time);
  // If the new day's file cannot be opened, the name stays behind and the next line tries again.
  if (name > current_name_ || !file_.is_open()) (void)open_day_file(line.time);
  if (!file_.is_open()) return;
  (void)file_.write_all(line.text);  // a failed write is not reported anywhere
}

Status init_logging(const fs::path& dir) {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return fail("Logging is already initialised");
  auto writer = LogFileWriter::open(dir, LogFilter::from_environment());
  if (!writer) {
    // Lets a later call try again after a failed open; after a success every further call fails.
    installed = false;
    return fail(writer.error());
  }
  // The facade keeps the writer alive for the rest of the process.
  log::set_sink(*writer);
  flush_logs_on_fatal_exit(**writer);
  return {};
}

namespace {

constexpr std::chrono::milliseconds kFatalFlushTimeout{1000};

std::atomic<LogFileWriter*> g_fatal_flush_writer{nullptr};

void on_fatal_signal() {
  if (LogFileWriter* writer = g_fatal_flush_writer.load()) writer->flush_in_signal_handler(kFatalFlushTimeout);
}

// Without a current exception, as when std::terminate is called directly, the reason stays
// "unknown exception". The entry passes through the queue like any other, so it must be flushed
// before abort ends the process.
[[noreturn]] void on_terminate() {
  std::string reason = "unknown exception";
  if (const std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& error) {
      reason = error.what();
    } catch (...) {
    }
  }
  log::error("quarvelline", "Ending on an uncaught exception", {{"error", reason}});
  if (LogFileWriter* writer = g_fatal_flush_writer.load()) writer->flush(kFatalFlushTimeout);
  std::abort();
}

}  // namespace

// Keeps a plain pointer, so the writer must outlive every later fatal exit. It is stored before
// the handlers go in; a further call only swaps the writer.
void flush_logs_on_fatal_exit(LogFileWriter& writer) {
  static std::atomic<bool> installed{false};
  g_fatal_flush_writer = &writer;
  if (installed.exchange(true)) return;
  std::set_terminate(on_terminate);
  platform::on_fatal_signals(on_fatal_signal);
}

// Deletes by age first, then oldest first until the total fits max_bytes, and returns how many
// files went. The most recently modified file is never deleted, even if it alone exceeds the
// limit. Zero retention_days turns the age step off.
std::uint64_t prune_old_logs(const fs::path& dir, std::uint64_t max_bytes, std::uint32_t retention_days) {
  std::vector<Candidate> files = list_candidates(dir);
  if (files.empty()) return 0;
  std::stable_sort(files.begin(), files.end(),
                   [](const Candidate& a, const Candidate& b) { return a.modified < b.modified; });

  std::uint64_t deleted = 0;
  if (retention_days > 0) {
    const auto now = system_clock::now();
    std::vector<Candidate> kept;
    for (std::size_t i = 0; i < files.size(); ++i) {
      const bool newest = i + 1 == files.size();
      if (!newest && older_than(files[i], now, retention_days) && platform::remove_file(files[i].path).has_value()) {
        ++deleted;
        continue;
      }
      // A file that could not be deleted stays in the list, so its size still counts below.
      kept.push_back(std::move(files[i]));
    }
    files = std::move(kept);
  }

  std::uint64_t total = 0;
  for (const auto& file : files) {
    total = file.size > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                          : total + file.size;
  }
  // Sizes 40, 30 and 50 with a limit of 60: the total falls from 120 to 80 to 50, and two files
  // go. A failed deletion leaves the total alone and moves on to the next file.
  for (std::size_t i = 0; i + 1 < files.size() && total > max_bytes; ++i) {
    if (!platform::remove_file(files[i].path).has_value()) continue;
    ++deleted;
    // After a saturated sum the total can be smaller than a file's size; the min keeps the
    // subtraction from wrapping round.
    total -= std::min(total, files[i].size);
  }
  return deleted;
}

}  // namespace quarvelline
