// The logging facade: structured events with a level, a target named after the module
// ("quarvelline::pipeline::cleanup"), a message and key/value fields. Events go to
// one pluggable sink; the default sink prints warnings and errors to standard error.
// Thread-safe: the sink is called outside the facade's lock, possibly from many threads.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarvelline::log {

enum class Level { Trace, Debug, Info, Warn, Error };

std::string_view level_name(Level level);  // "TRACE" ... "ERROR"

// One structured field. The value's C++ type decides how a typed sink (the JSON log file)
// writes it: integers and reals as JSON numbers, booleans as booleans, everything else as
// a string. Sinks that print text ignore the kind.
struct Field {
  enum class Kind { Text, Number, Boolean };

  Field(std::string field_key, std::string text, Kind field_kind = Kind::Text)
      : key(std::move(field_key)), value(std::move(text)), kind(field_kind) {}
  Field(std::string field_key, const char* text) : Field(std::move(field_key), std::string(text)) {}
  Field(std::string field_key, std::string_view text) : Field(std::move(field_key), std::string(text)) {}
  template <typename T>
  requires(std::integral<T> && !std::same_as<T, bool>) Field(std::string field_key, T number)
      : Field(std::move(field_key), std::to_string(number), Kind::Number) {}
  Field(std::string field_key, double number);
  Field(std::string field_key, bool flag) : Field(std::move(field_key), flag ? "true" : "false", Kind::Boolean) {}

  std::string key;
  std::string value;
  Kind kind = Kind::Text;
  friend bool operator==(const Field&, const Field&) = default;
};

inline Field number_field(std::string key, std::uint64_t value) { return Field(std::move(key), value); }
inline Field bool_field(std::string key, bool value) { return Field(std::move(key), value); }

struct Record {
  Level level;
  std::string target;
  std::string message;
  std::vector<Field> fields;
};

class Sink {
 public:
  virtual ~Sink() = default;
  // Called from any thread; must not call back into the facade.
  virtual void write(const Record& record) = 0;
  // Waits, at most `timeout`, until what was written so far has left the process (sinks
  // that write synchronously have nothing to wait for).
  virtual void flush(std::chrono::milliseconds /*timeout*/) {}
};

// Replaces the sink; nullptr restores the default standard-error sink.
void set_sink(std::shared_ptr<Sink> sink);
std::shared_ptr<Sink> current_sink();

void write(Level level, std::string_view target, std::string message, std::vector<Field> fields = {});

// How long an ending process waits for its log lines.
inline constexpr std::chrono::milliseconds kExitFlushTimeout{2000};

// Flushes the current sink. Every path that ends the process calls it first, so lines
// written just before the end are not lost.
void flush(std::chrono::milliseconds timeout = kExitFlushTimeout);

inline void debug(std::string_view target, std::string message, std::vector<Field> fields = {}) {
  write(Level::Debug, target, std::move(message), std::move(fields));
}
inline void info(std::string_view target, std::string message, std::vector<Field> fields = {}) {
  write(Level::Info, target, std::move(message), std::move(fields));
}
inline void warn(std::string_view target, std::string message, std::vector<Field> fields = {}) {
  write(Level::Warn, target, std::move(message), std::move(fields));
}
inline void error(std::string_view target, std::string message, std::vector<Field> fields = {}) {
  write(Level::Error, target, std::move(message), std::move(fields));
}

// A sink that keeps every record, for tests.
class CaptureSink : public Sink {
 public:
  void write(const Record& record) override;
  std::vector<Record> records() const;
  // True when some record has this level and its message contains `needle`.
  bool contains(Level level, std::string_view needle) const;

 private:
  mutable std::mutex mutex_;
  std::vector<Record> records_;  // Guarded by mutex_
};

// Installs a CaptureSink for the lifetime of the object and restores the previous sink.
class ScopedCapture {
 public:
  ScopedCapture();
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

  const CaptureSink& sink() const { return *sink_; }
  std::vector<Record> records() const { return sink_->records(); }
  bool contains(Level level, std::string_view needle) const { return sink_->contains(level, needle); }

 private:
  std::shared_ptr<CaptureSink> sink_;
  std::shared_ptr<Sink> previous_;
};

}  // namespace quarvelline::log
