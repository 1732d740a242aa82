/*
 * Checks the daily JSON log files from one record up to the whole folder: how a line is formatted,
 * which targets and levels pass the filter, and which old files are pruned. A line given to the
 * writer passes the filter, waits in a bounded queue and is written by a worker thread to the file
 * named after the UTC day. Tests therefore flush the writer or destroy it before they read a file.
 * Where timing matters, a fixed clock picks the file name and a named pipe stands in for the file,
 * so the test decides when the worker can go on.
 */
#include "app/log_files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <thread>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/fault.h"
#include "support/temp_dir.h"

namespace quarvelline {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::system_clock;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

constexpr std::uint64_t kMiB = 1'048'576;

// The sum starts at midnight UTC, so the machine's time zone has no effect on the expected names
// and lines.
system_clock::time_point utc(int y, unsigned m, unsigned d, std::chrono::microseconds in_day) {
  return std::chrono::sys_days{std::chrono::year{y} / m / d} + in_day;
}

// A sparse file of `size` bytes whose modification time lies `age` in the past.
void make_log(const fs::path& path, std::uint64_t size, fs::file_time_type::duration age) {
  { std::ofstream(path).flush(); }
  // Growing the file by a resize writes no data, so the cases with many MiB stay quick.
  fs::resize_file(path, size);
  // This has to follow the resize, which would set the modification time to now again. A negative
  // age gives a time in the future.
  fs::last_write_time(path, fs::file_time_type::clock::now() - age);
}

TEST(LogFiles, FileNameAndLineFormat) {
  // The extra 789 ns show that the time is cut to microseconds, not rounded: .123456789 must print
  // as .123456, while rounding would give .123457.
  const auto time = utc(2026, 12, 14, 18h + 19min + 8s + 123456us) + 789ns;
  EXPECT_EQ(log_file_name(time), "quarvelline.log.2026-12-14");
  EXPECT_EQ(log_file_name(utc(2027, 1, 1, 0us)), "quarvelline.log.2027-01-01");

  // One field for each way a value is written. JSON has no NaN, so it becomes the string "nan";
  // text marked as a number that does not parse as one, "12abc", is quoted; the byte 0xFF is not
  // valid UTF-8 and comes out as U+FFFD, the bytes EF BF BD.
  log::Record record{log::Level::Info,
                     "quarvelline::pipeline",
                     "Pipeline state transition",
                     {{"prev_state", "Scanning"},
                      {"import_id", std::uint64_t{7}},
                      {"files", 3},
                      {"ok", true},
                      {"seconds", 1.5},
                      {"ratio", std::nan("")},
                      {"bad_number", "12abc", log::Field::Kind::Number},
                      {"path", "/card/\xff.jpg"}}};
  // Fields follow the message in the order given. The target "quarvelline::pipeline" serves the
  // filter and does not appear in the line.
  EXPECT_EQ(
      format_log_line(record, time),
      "{\"timestamp\":\"2026-12-14T18:19:08.123456Z\",\"level\":\"INFO\",\"fields\":{"
      "\"message\":\"Pipeline state transition\",\"prev_state\":\"Scanning\",\"import_id\":7,\"files\":3,"
      "\"ok\":true,\"seconds\":1.5,\"ratio\":\"nan\",\"bad_number\":\"12abc\",\"path\":\"/card/\xEF\xBF\xBD.jpg\"}}\n");
  // Without fields only the message is left, and a whole second still prints six decimals.
  EXPECT_EQ(format_log_line({log::Level::Warn, "x", "m", {}}, utc(2026, 1, 2, 0us)),
            "{\"timestamp\":\"2026-01-02T00:00:00.000000Z\",\"level\":\"WARN\",\"fields\":{\"message\":\"m\"}}\n");
}

TEST(LogFiles, FilterDefaultAndSyntax) {
  // The default lets the program's own targets through from Debug up and silences other libraries
  // completely, even their errors.
  const LogFilter def = *LogFilter::parse(kDefaultLogFilter);
  EXPECT_TRUE(def.allows(log::Level::Debug, "quarvelline::pipeline::orchestrator"));
  EXPECT_TRUE(def.allows(log::Level::Error, "quarvelline"));
  EXPECT_FALSE(def.allows(log::Level::Trace, "quarvelline::pipeline"));
  EXPECT_FALSE(def.allows(log::Level::Error, "exiv2"));

  // A bare level covers targets that no other part names, and the narrower target wins over the
  // wider one: quarvelline::scan is off although quarvelline is at trace. Spaces after commas and
  // capital letters in levels are accepted.
  const LogFilter mixed = *LogFilter::parse("warn, quarvelline=TRACE, quarvelline::scan=off");
  EXPECT_TRUE(mixed.allows(log::Level::Warn, "exiv2"));
  EXPECT_FALSE(mixed.allows(log::Level::Info, "exiv2"));
  EXPECT_TRUE(mixed.allows(log::Level::Trace, "quarvelline::activity"));
  EXPECT_FALSE(mixed.allows(log::Level::Error, "quarvelline::scan"));

  // One bad part rejects the whole text, so "debug,,info" fails for its empty middle part and the
  // last entry for its trailing comma.
  for (const char* bad : {"", "loud", "quarvelline=", "=debug", "debug,,info", "quarvelline=debug,"}) {
    EXPECT_FALSE(LogFilter::parse(bad).has_value()) << bad;
  }

  ::setenv(kLogFilterVariable, "nonsense", 1);
  // A value that does not parse falls back to a working filter instead of failing: trace is
  // refused and debug allowed, as with the default.
  EXPECT_FALSE(LogFilter::from_environment().allows(log::Level::Trace, "quarvelline"));
  EXPECT_TRUE(LogFilter::from_environment().allows(log::Level::Debug, "quarvelline"));
  ::setenv(kLogFilterVariable, "quarvelline=trace", 1);
  // The variable is read on each call, so the new value counts at once. It is removed afterwards
  // because the environment is shared by the tests in this process.
  EXPECT_TRUE(LogFilter::from_environment().allows(log::Level::Trace, "quarvelline"));
  ::unsetenv(kLogFilterVariable);
}

TEST(LogFiles, WriterAppendsFiltersAndSwitchesAtUtcMidnight) {
  TempDir dir;
  const fs::path logs = dir / "app" / "logs";  // created by the first failed open
  // The clock function holds a copy of this pointer, so assigning through it moves the writer's
  // time. The flush comes before that move so that the first day's line is finished while the
  // clock still says 14 December.
  auto now = std::make_shared<system_clock::time_point>(utc(2026, 12, 14, 23h + 59min + 59s));
  write_file(logs / "quarvelline.log.2026-12-14", "earlier\n");
  {
    auto writer =
        LogFileWriter::open(logs, *LogFilter::parse(kDefaultLogFilter), kLogQueueCapacity, [now] { return *now; });
    ASSERT_TRUE(writer.has_value()) << writer.error();
    (*writer)->write({log::Level::Debug, "quarvelline::pipeline::orchestrator", "kept", {}});
    (*writer)->write({log::Level::Debug, "exiv2", "filtered", {}});
    (*writer)->write({log::Level::Trace, "quarvelline", "filtered", {}});
    (*writer)->flush(std::chrono::seconds(30));
    *now = utc(2026, 12, 15, 1s);
    (*writer)->write({log::Level::Info, "quarvelline", "next day", {}});
  }  // the destructor writes what is queued
  const std::string day1 = read_file(logs / "quarvelline.log.2026-12-14");
  // The old text at the front shows that an existing file is appended to and not truncated.
  EXPECT_TRUE(day1.starts_with("earlier\n{\"timestamp\":\"2026-12-14T23:59:59.000000Z\",\"level\":\"DEBUG\""));
  EXPECT_NE(day1.find("\"message\":\"kept\""), std::string::npos);
  EXPECT_EQ(day1.find("filtered"), std::string::npos);
  const std::string day2 = read_file(logs / "quarvelline.log.2026-12-15");
  EXPECT_NE(day2.find("\"message\":\"next day\""), std::string::npos);
}

// The lines a program queued just before it dies reach the file: the fatal paths wait for
// the writer. The day's file is a pipe whose reader (a shell started by the dying program
// before any thread) reads only once everything is queued, so without that wait the queued
// lines would die with the program.
TEST(LogFilesDeathTest, LinesQueuedBeforeAFatalEndAreWritten) {
  // Forked without a new start, so the child writes into this test's folder.
  GTEST_FLAG_SET(death_test_style, "fast");
  // The reader takes nothing until all lines are queued, so the queue and the pipe's buffer
  // together must hold them; a full queue would drop lines and spoil the count below.
  constexpr int kLines = 20'000;
  // An exception that leaves a thread's function ends in std::terminate. Thrown directly in the
  // death test's statement it would be caught by GoogleTest, hence the extra thread.
  const std::pair<const char*, void (*)()> endings[] = {
      {"abort", [] { std::abort(); }},
      {"uncaught exception", [] { std::thread([] { throw std::runtime_error("boom"); }).join(); }},
  };
  for (const auto& [name, end] : endings) {
    SCOPED_TRACE(name);
    TempDir dir;
    // The date must match the fixed clock given to the writer below, which then opens the pipe as
    // its file of the day.
    const fs::path fifo = dir / "quarvelline.log.2026-03-01";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Descriptor 3 gives the pipe a reader, so the writer can open it, but nothing is read until
    // "queued" exists. cat ends when the dying program's write end closes, and only then is "done"
    // created. The trailing & lets std::system return at once.
    const std::string reader = "cd '" + dir.path().string() +
                               "' && sh -c 'exec 3<quarvelline.log.2026-03-01; while [ ! -e queued ]; do sleep 0.01; "
                               "done; sleep 0.05; cat <&3 >collected; touch done' &";
    // The block runs in the forked child. Exit codes 3 and 4 also count as a death, so a failed
    // setup shows up in the checks on the collected text.
    EXPECT_DEATH(
        {
          if (std::system(reader.c_str()) != 0) std::exit(3);
          auto writer = LogFileWriter::open(dir.path(), *LogFilter::parse("trace"), kLogQueueCapacity,
                                            [] { return utc(2026, 3, 1, 0us); });
          if (!writer) std::exit(4);
          flush_logs_on_fatal_exit(**writer);
          log::set_sink(*writer);
          for (int i = 0; i < kLines; ++i) log::info("q", "line " + std::to_string(i));
          write_file(dir / "queued", "");
          end();
        },
        "");
    // The shell outlives the child, so the child's death does not mean the text is complete. The
    // deadline keeps a lost reader from hanging the test.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!fs::exists(dir / "done") && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    const std::string text = read_file(dir / "collected");
    // abort leaves exactly the 20,000 queued lines; the uncaught exception adds one of its own
    // that carries the exception's text.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), kLines + (std::string_view(name) == "abort" ? 0 : 1));
    EXPECT_NE(text.find("\"message\":\"line 19999\""), std::string::npos);
    if (std::string_view(name) == "uncaught exception") {
      EXPECT_NE(text.find("\"message\":\"Ending on an uncaught exception\",\"error\":\"boom\""), std::string::npos);
    }
  }
}

TEST(LogFiles, FullQueueDropsTheNewestLines) {
  // The day's file is a pipe nobody reads yet, so the writer thread blocks inside its first
  // (oversized) line while the producers go on.
  TempDir dir;
  const fs::path fifo = dir / "quarvelline.log.2026-03-01";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Without O_NONBLOCK this open would wait for a writer that does not exist yet. It must come
  // before the writer opens the other end, which needs a reader.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  auto writer = LogFileWriter::open(dir.path(), *LogFilter::parse("trace"), 2, [] { return utc(2026, 3, 1, 0us); });
  ASSERT_TRUE(writer.has_value()) << writer.error();

  (*writer)->write({log::Level::Info, "q", std::string(4 * kMiB, 'x'), {}});
  pollfd readable{reader, POLLIN, 0};
  ASSERT_EQ(::poll(&readable, 1, 10'000), 1);  // the worker is now stuck in the big line
  for (int i = 0; i < 10; ++i) (*writer)->write({log::Level::Info, "q", "line " + std::to_string(i), {}});
  EXPECT_EQ((*writer)->dropped_lines(), 8u);

  std::string text;
  // Reading needs its own thread because the flush below waits for the worker, which cannot go on
  // until the pipe is emptied. Clearing O_NONBLOCK makes read wait for data; otherwise an empty
  // pipe would return -1 and end the loop early.
  std::thread drain([&] {
    ::fcntl(reader, F_SETFL, 0);
    char buffer[65536];
    ssize_t n = 0;
    while ((n = ::read(reader, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  });
  (*writer)->flush(std::chrono::seconds(30));
  writer->reset();  // closes the pipe: the drain sees its end
  drain.join();
  ::close(reader);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
  EXPECT_NE(text.find("\"message\":\"line 0\""), std::string::npos);
  EXPECT_NE(text.find("\"message\":\"line 1\""), std::string::npos);
  EXPECT_EQ(text.find("\"message\":\"line 2\""), std::string::npos);
}

TEST(LogFiles, OpenFailsWhenTheFolderCannotBeCreated) {
  TempDir dir;
  // A regular file in the middle of the path makes creating the folder below it impossible.
  write_file(dir / "blocker", "a file where the folder should be");
  auto writer = LogFileWriter::open(dir / "blocker" / "logs", *LogFilter::parse("info"));
  ASSERT_FALSE(writer.has_value());
  // No clock is passed, so the date in the file name is not fixed and only the start of the
  // message is compared.
  EXPECT_TRUE(writer.error().starts_with("Failed to open log file ")) << writer.error();
}

TEST(LogFiles, OpenFailureGivesTheSystemsText) {
  TempDir dir;
  const auto day = system_clock::time_point(std::chrono::sys_days{std::chrono::year{2026} / 12 / 14});
  // The fault is set on the folder, yet it also refuses the log file inside it, as the file named
  // in the error shows.
  platform::ScopedFault refused({.op = platform::FsOp::Create, .path = dir / "logs"});
  auto writer = LogFileWriter::open(dir / "logs", *LogFilter::parse("info"), kLogQueueCapacity, [&] { return day; });
  ASSERT_FALSE(writer.has_value());
  const std::string file = (dir / "logs" / "quarvelline.log.2026-12-14").string();
  EXPECT_EQ(writer.error(), "Failed to open log file " + file + ": Input/output error");
  EXPECT_EQ(refused.fired(), 2u);  // tried again once the folder was made
}

TEST(LogFiles, InitLoggingInstallsTheWriterOnce) {
  TempDir dir;
  ::unsetenv(kLogFilterVariable);
  ASSERT_TRUE(init_logging(dir / "logs").has_value());
  log::debug("quarvelline::pipeline::orchestrator", "through the facade", {log::number_field("files", 3)});
  // Left out although it is an error: with the variable unset the default filter applies, and it
  // allows no foreign targets.
  log::error("other", "not ours");
  const auto second = init_logging(dir / "logs");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "Logging is already initialised");
  log::set_sink(nullptr);  // the last owner goes: the writer writes what is queued and stops

  const std::string text = read_file(dir / "logs" / log_file_name(system_clock::now()));
  EXPECT_NE(text.find("\"level\":\"DEBUG\",\"fields\":{\"message\":\"through the facade\",\"files\":3}}\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("not ours"), std::string::npos);
}

TEST(PruneOldLogs, SizeAndAgeRules) {
  struct File {
    std::string name;
    std::uint64_t size;
    std::chrono::hours age;
  };
  // The cap is in bytes, and 0 days turns the age rule off. Survivors must be listed in name
  // order, since they are compared with a sorted list.
  struct Case {
    std::string what;
    std::vector<File> files;
    std::uint64_t cap;
    std::uint32_t days;
    std::vector<std::string> survivors;
  };
  std::vector<File> eleven;
  std::vector<std::string> last_eight;
  // File i is 11 - i days old, so the names run from oldest to newest. Of 55 MiB the three oldest
  // go, which leaves 8 x 5 = 40 MiB: a total equal to the cap is allowed.
  for (int i = 0; i < 11; ++i) {
    const std::string name = "quarvelline.log.2026-01-" + std::string(i < 9 ? "0" : "") + std::to_string(i + 1);
    eleven.push_back({name, 5 * kMiB, std::chrono::hours(24 * (11 - i))});
    if (i >= 3) last_eight.push_back(name);
  }
  // Age is judged first, then size from the oldest on, and the newest file stays whatever its age
  // or size. With 25 h, 49 h and 60 days against one day, the 25 h file survives. In the first
  // future case "a" goes for its age, the remaining 6 MiB still exceed 4, so "b" goes too. With
  // retention off, 9 MiB against 6 costs only "a".
  const std::vector<Case> cases = {
      {"eleven 5 MiB files, cap 40 MiB: the three oldest go", eleven, 40 * kMiB, 30, last_eight},
      {"retention 1 day: all but the newest are older",
       {{"quarvelline.log.a", 10, 49h}, {"quarvelline.log.b", 10, 25h}, {"quarvelline.log.c", 10, 48h * 30}},
       1000 * kMiB,
       1,
       {"quarvelline.log.b"}},
      {"retention 0: nothing deleted for its age",
       {{"quarvelline.log.a", 10, 24h * 400}, {"quarvelline.log.b", 10, 1h}},
       1000 * kMiB,
       0,
       {"quarvelline.log.a", "quarvelline.log.b"}},
      {"one file larger than the cap stays",
       {{"quarvelline.log.2026-01-01", 2 * kMiB, 1h}},
       kMiB,
       30,
       {"quarvelline.log.2026-01-01"}},
      {"the bare name and other suffixes count, other names do not",
       {{"quarvelline.log", 10, 24h * 40},
        {"quarvelline.log.old", 10, 24h * 50},
        {"quarvelline.lo", 10, 24h * 60},
        {"other.log", 10, 24h * 60},
        {"quarvelline.log.new", 10, 1h}},
       1000 * kMiB,
       30,
       {"other.log", "quarvelline.lo", "quarvelline.log.new"}},
      {"a future time is never old but counts for the size",
       {{"quarvelline.log.future", 3 * kMiB, -24h * 400},
        {"quarvelline.log.a", 3 * kMiB, 24h * 400},
        {"quarvelline.log.b", 3 * kMiB, 1h}},
       4 * kMiB,
       30,
       {"quarvelline.log.future"}},
      {"with retention off, a future file is the newest and the size rule goes oldest first",
       {{"quarvelline.log.future", 3 * kMiB, -24h * 400},
        {"quarvelline.log.a", 3 * kMiB, 24h * 400},
        {"quarvelline.log.b", 3 * kMiB, 1h}},
       6 * kMiB,
       0,
       {"quarvelline.log.b", "quarvelline.log.future"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& f : c.files) make_log(dir / f.name, f.size, f.age);
    fs::create_directory(dir / "quarvelline.log.2026-01-01.d");  // a folder is never a candidate
    const std::uint64_t expected_deleted = c.files.size() - c.survivors.size();
    EXPECT_EQ(prune_old_logs(dir.path(), c.cap, c.days), expected_deleted) << c.what;
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      if (entry.is_regular_file()) left.push_back(entry.path().filename().string());
    }
    // A directory iterator gives no fixed order, so the names are sorted before the comparison.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, c.survivors) << c.what;
    EXPECT_TRUE(fs::is_directory(dir / "quarvelline.log.2026-01-01.d")) << c.what;
  }
}

TEST(PruneOldLogs, FolderNamedLikeALogAndMissingFolder) {
  TempDir dir;
  fs::create_directory(dir / "quarvelline.log.2026-01-01");
  make_log(dir / "quarvelline.log.2026-01-02", 2 * kMiB, 24h * 2);
  make_log(dir / "quarvelline.log.2026-01-03", 2 * kMiB, 24h);
  // The folder was made just now. If it counted as the newest entry, 2026-01-03 would lose its
  // protection and go as well, because 2 MiB is still over the cap of 1 MiB.
  EXPECT_EQ(prune_old_logs(dir.path(), kMiB, 30), 1u);
  EXPECT_TRUE(fs::is_directory(dir / "quarvelline.log.2026-01-01"));
  EXPECT_TRUE(fs::exists(dir / "quarvelline.log.2026-01-03"));
  // A folder that does not exist counts as nothing to delete and raises no error.
  EXPECT_EQ(prune_old_logs(dir / "missing", 0, 1), 0u);
}

}  // namespace
}  // namespace quarvelline
