#include "app/log_files.h"

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/text.h"

namespace quarvelline {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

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

std::string utc_date(system_clock::time_point time) {
  const auto day = std::chrono::floor<std::chrono::days>(time);
  const std::chrono::year_month_day ymd{day};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

std::string utc_timestamp_micros(system_clock::time_point time) {
  const auto micros = std::chrono::floor<std::chrono::microseconds>(time);
  const auto day = std::chrono::floor<std::chrono::days>(micros);
  const std::chrono::hh_mm_ss hms{micros - day};
  return fmt::format("{}T{:02}:{:02}:{:02}.{:06}Z", utc_date(time), hms.hours().count(), hms.minutes().count(),
                     hms.seconds().count(), hms.subseconds().count());
}

nlohmann::ordered_json field_value(const log::Field& field) {
  switch (field.kind) {
    case log::Field::Kind::Text:
      break;
    case log::Field::Kind::Boolean:
      if (field.value == "true") return true;
      if (field.value == "false") return false;
      break;
    case log::Field::Kind::Number: {
      // Only a value that really is a number is written bare; anything else stays a string.
      auto parsed = nlohmann::ordered_json::parse(field.value, nullptr, false);
      if (parsed.is_number()) return parsed;
      break;
    }
  }
  return field.value;
}

std::string errno_text(int error) { return std::system_category().message(error); }

bool is_log_file_name(const std::string& name) {
  return name.size() >= kLogFilePrefix.size() && name.starts_with(kLogFilePrefix) && text::is_valid_utf8(name);
}

struct Candidate {
  fs::path path;
  std::uint64_t size = 0;
  fs::file_time_type modified;
};

std::vector<Candidate> list_candidates(const fs::path& dir) {
  std::vector<Candidate> candidates;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return candidates;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& entry = *it;
    if (!is_log_file_name(entry.path().filename().string())) continue;
    std::error_code entry_ec;
    if (!entry.is_regular_file(entry_ec) || entry_ec) continue;
    const std::uint64_t size = entry.file_size(entry_ec);
    if (entry_ec) continue;
    const fs::file_time_type modified = entry.last_write_time(entry_ec);
    if (entry_ec) continue;
    candidates.push_back(Candidate{entry.path(), size, modified});
  }
  return candidates;
}

bool older_than(const Candidate& file, fs::file_time_type now, std::uint32_t retention_days) {
  if (file.modified > now) return false;
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - file.modified);
  constexpr std::uint64_t kSecondsPerDay = 86'400;
  const std::uint64_t limit = retention_days > std::numeric_limits<std::uint64_t>::max() / kSecondsPerDay
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : retention_days * kSecondsPerDay;
  return static_cast<std::uint64_t>(age.count()) > limit;
}

bool remove_file(const fs::path& path) {
  std::error_code ec;
  return fs::remove(path, ec) && !ec;
}

}  // namespace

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
  if (const char* value = std::getenv(kLogFilterVariable)) {
    if (auto filter = parse(value)) return *filter;
  }
  return *parse(kDefaultLogFilter);
}

bool LogFilter::allows(log::Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& directive : directives_) {
    if (!target.starts_with(directive.target)) continue;
    // A later directive of the same length overrides an earlier one.
    if (best == nullptr || directive.target.size() >= best->target.size()) best = &directive;
  }
  return best != nullptr && best->minimum.has_value() && level >= *best->minimum;
}

std::string log_file_name(system_clock::time_point time) {
  return std::string(kLogFilePrefix) + "." + utc_date(time);
}

std::string format_log_line(const log::Record& record, system_clock::time_point time) {
  nlohmann::ordered_json fields = nlohmann::ordered_json::object();
  fields["message"] = record.message;
  for (const auto& field : record.fields) fields[field.key] = field_value(field);
  nlohmann::ordered_json line = nlohmann::ordered_json::object();
  line["timestamp"] = utc_timestamp_micros(time);
  line["level"] = std::string(log::level_name(record.level));
  line["fields"] = std::move(fields);
  return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

Result<std::shared_ptr<LogFileWriter>> LogFileWriter::open(fs::path dir, LogFilter filter, std::size_t capacity,
                                                           Clock clock) {
  if (!clock) clock = [] { return system_clock::now(); };
  std::shared_ptr<LogFileWriter> writer(new LogFileWriter(std::move(dir), std::move(filter), capacity, clock));
  if (auto opened = writer->open_day_file(writer->clock_()); !opened) return fail(opened.error());
  try {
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
    thread_.request_stop();
    thread_.join();
  }
  if (fd_ >= 0) ::close(fd_);
}

Status LogFileWriter::open_day_file(system_clock::time_point time) {
  const std::string name = log_file_name(time);
  const fs::path path = dir_ / name;
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::error_code ec;
    fs::create_directories(dir_, ec);
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  }
  if (fd < 0) return fail(fmt::format("Failed to open log file {}: {}", path.string(), errno_text(errno)));
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  current_name_ = name;
  return {};
}

void LogFileWriter::write(const log::Record& record) {
  if (!filter_.allows(record.level, record.target)) return;
  const auto time = clock_();
  Line line{time, format_log_line(record, time)};
  {
    std::lock_guard lock(mutex_);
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
  const std::uint64_t target = accepted_;
  written_.wait_for(lock, timeout, [&] { return done_ >= target; });
}

void LogFileWriter::flush_in_signal_handler(std::chrono::milliseconds timeout) noexcept {
  const std::uint64_t target = accepted_.load();
  constexpr timespec kStep{0, 5'000'000};
  for (auto waited = std::chrono::milliseconds(0); done_.load() < target && waited < timeout;
       waited += std::chrono::milliseconds(5)) {
    ::nanosleep(&kStep, nullptr);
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
      batch.swap(queue_);
    }
    for (const auto& line : batch) write_line(line);
    {
      std::lock_guard lock(mutex_);
      done_ += batch.size();
    }
    written_.notify_all();
  }
}

void LogFileWriter::write_line(const Line& line) {
  // Lines from several threads may arrive slightly out of time order around midnight:
  // the file only ever moves forward to a later date.
  const std::string name = log_file_name(line.time);
  if (name > current_name_ || fd_ < 0) (void)open_day_file(line.time);
  if (fd_ < 0) return;
  std::string_view rest = line.text;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a failed write is not reported anywhere
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

Status init_logging(const fs::path& dir) {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return fail("Logging is already initialised");
  auto writer = LogFileWriter::open(dir, LogFilter::from_environment());
  if (!writer) {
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
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

std::atomic<LogFileWriter*> g_fatal_flush_writer{nullptr};
struct sigaction g_previous_actions[NSIG];  // Written once, before the handlers are installed

void on_fatal_signal(int signal, siginfo_t* info, void*) {
  if (LogFileWriter* writer = g_fatal_flush_writer.load()) writer->flush_in_signal_handler(kFatalFlushTimeout);
  // Back to the earlier action. A fault happens again when the handler returns; a signal
  // that was sent (abort, kill) is sent again and arrives once the handler has returned.
  ::sigaction(signal, &g_previous_actions[signal], nullptr);
  if (info == nullptr || info->si_code <= 0) ::raise(signal);
}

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

void flush_logs_on_fatal_exit(LogFileWriter& writer) {
  static std::atomic<bool> installed{false};
  g_fatal_flush_writer = &writer;
  if (installed.exchange(true)) return;
  std::set_terminate(on_terminate);
  for (const int signal : kFatalSignals) {
    struct sigaction action {};
    action.sa_sigaction = on_fatal_signal;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, &g_previous_actions[signal]);
  }
}

std::uint64_t prune_old_logs(const fs::path& dir, std::uint64_t max_bytes, std::uint32_t retention_days) {
  std::vector<Candidate> files = list_candidates(dir);
  if (files.empty()) return 0;
  std::stable_sort(files.begin(), files.end(),
                   [](const Candidate& a, const Candidate& b) { return a.modified < b.modified; });

  std::uint64_t deleted = 0;
  if (retention_days > 0) {
    const auto now = fs::file_time_type::clock::now();
    std::vector<Candidate> kept;
    for (std::size_t i = 0; i < files.size(); ++i) {
      const bool newest = i + 1 == files.size();
      if (!newest && older_than(files[i], now, retention_days) && remove_file(files[i].path)) {
        ++deleted;
        continue;
      }
      kept.push_back(std::move(files[i]));
    }
    files = std::move(kept);
  }

  std::uint64_t total = 0;
  for (const auto& file : files) {
    total = file.size > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                          : total + file.size;
  }
  for (std::size_t i = 0; i + 1 < files.size() && total > max_bytes; ++i) {
    if (!remove_file(files[i].path)) continue;
    ++deleted;
    total -= std::min(total, files[i].size);
  }
  return deleted;
}

}  // namespace quarvelline
