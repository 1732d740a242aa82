/*
 * Sends log records to one sink that can be swapped at run time. write takes a shared reference to
 * the sink under g_mutex and calls it after the lock is released, so a slow sink does not block
 * the facade and a replaced one lives until calls in progress return. With no sink installed,
 * records go to standard error. ScopedCapture swaps in a recording sink and later puts the earlier
 * one back.
 */
#include "util/log.h"

#include <cmath>
#include <cstdio>

#include <fmt/format.h>

namespace quarvelline::log {
namespace {

class StderrSink : public Sink {
 public:
  void write(const Record& record) override {
    // Relies on Level listing its enumerators by rising severity.
    if (record.level < Level::Warn) return;
    std::string line = std::string(level_name(record.level)) + " " + record.target + ": " + record.message;
    for (const auto& f : record.fields) line += " " + f.key + "=" + f.value;
    line += "\n";
    std::fputs(line.c_str(), stderr);
  }
};

std::mutex g_mutex;
std::shared_ptr<Sink> g_sink;  // Guarded by g_mutex; null means the default sink

std::shared_ptr<Sink> default_sink() {
  // Created on first use, and once even if several threads arrive together.
  static const auto sink = std::make_shared<StderrSink>();
  return sink;
}

}  // namespace

// JSON has no NaN or infinity: those stay text.
Field::Field(std::string field_key, double number)
    : key(std::move(field_key)),
      value(fmt::format("{}", number)),
      kind(std::isfinite(number) ? Kind::Number : Kind::Text) {}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

void set_sink(std::shared_ptr<Sink> sink) {
  std::lock_guard lock(g_mutex);
  g_sink = std::move(sink);
}

std::shared_ptr<Sink> current_sink() {
  std::lock_guard lock(g_mutex);
  return g_sink ? g_sink : default_sink();
}

void write(Level level, std::string_view target, std::string message, std::vector<Field> fields) {
  const auto sink = current_sink();
  sink->write(Record{level, std::string(target), std::move(message), std::move(fields)});
}

void flush(std::chrono::milliseconds timeout) { current_sink()->flush(timeout); }

void CaptureSink::write(const Record& record) {
  std::lock_guard lock(mutex_);
  records_.push_back(record);
}

std::vector<Record> CaptureSink::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

bool CaptureSink::contains(Level level, std::string_view needle) const {
  std::lock_guard lock(mutex_);
  for (const auto& r : records_) {
    if (r.level == level && r.message.find(needle) != std::string::npos) return true;
  }
  return false;
}

ScopedCapture::ScopedCapture() : sink_(std::make_shared<CaptureSink>()) {
  {
    // The inner block releases this lock before set_sink, which takes the same non-recursive
    // mutex.
    std::lock_guard lock(g_mutex);
    previous_ = g_sink;
  }
  set_sink(sink_);
}

// A null previous_ brings back the default sink. Nested captures must end in reverse order, or an
// ended one is installed again.
ScopedCapture::~ScopedCapture() { set_sink(previous_); }

}  // namespace quarvelline::log
