// import_bench: one real import run from a card folder to one or more destination folders,
// timed from the outside, printed as one JSON line. Card mode, one copy step per
// destination (or the pipeline of a configuration file), nothing deleted from the source
// unless asked. See bench/README.md for the figures and the options.
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "config/config_json.h"
#include "metadata/metadata_helper.h"
#include "pipeline/content_index.h"
#include "pipeline/destination_reservations.h"
#include "pipeline/run_pipeline.h"
#include "platform/process.h"
#include "util/log.h"

namespace q = quarvelline;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// Keeps the moment each state was first entered, and counts the reports; cheap enough to
// sit on the per-chunk path.
class PhaseClock : public q::ProgressReporter {
 public:
  explicit PhaseClock(Clock::time_point started) : started_(started) {}

  void emit_progress(const q::PipelineStatus& status) noexcept override {
    ++reports_;
    last_transferred_ = status.transferred_bytes;
    const auto index = static_cast<std::size_t>(status.state);
    if (index < entered_.size() && !entered_[index]) entered_[index] = Clock::now();
  }

  std::optional<Clock::time_point> entered(q::PipelineState state) const {
    return entered_[static_cast<std::size_t>(state)];
  }
  // The first state after `state` that the run entered, else nothing.
  std::optional<Clock::time_point> left(q::PipelineState state) const {
    for (auto i = static_cast<std::size_t>(state) + 1; i < entered_.size(); ++i) {
      if (entered_[i]) return entered_[i];
    }
    return std::nullopt;
  }
  double phase_seconds(q::PipelineState state, Clock::time_point ended) const {
    const auto from = entered(state);
    if (!from) return 0.0;
    return seconds_between(*from, left(state).value_or(ended));
  }

  std::uint64_t reports() const { return reports_; }
  std::uint64_t transferred_bytes() const { return last_transferred_; }

 private:
  Clock::time_point started_;
  std::array<std::optional<Clock::time_point>, 9> entered_{};
  std::uint64_t reports_ = 0;
  std::uint64_t last_transferred_ = 0;
};

// Counts the copies the fall-back pass verified (the run logs their number) and the
// warnings and errors, which it also passes on to standard error.
class CountingSink : public q::log::Sink {
 public:
  void write(const q::log::Record& record) override {
    if (record.level < q::log::Level::Warn) return;
    std::lock_guard lock(mutex_);
    if (record.message.starts_with("Fallback: cold-verifying")) {
      for (const auto& field : record.fields) {
        if (field.key == "count") fallback_verified_ += std::strtoull(field.value.c_str(), nullptr, 10);
      }
    }
    ++warnings_;
    if (warnings_ <= 20) {
      std::fprintf(stderr, "%s %s: %s\n", std::string(q::log::level_name(record.level)).c_str(), record.target.c_str(),
                   record.message.c_str());
    }
  }
  std::uint64_t fallback_verified() const {
    std::lock_guard lock(mutex_);
    return fallback_verified_;
  }
  std::uint64_t warnings() const {
    std::lock_guard lock(mutex_);
    return warnings_;
  }

 private:
  mutable std::mutex mutex_;
  std::uint64_t fallback_verified_ = 0;  // Guarded by mutex_
  std::uint64_t warnings_ = 0;           // Guarded by mutex_
};

struct Options {
  std::filesystem::path source;
  std::vector<std::string> destinations;
  std::string path_template;
  std::filesystem::path config;  // a pipeline in the configuration file's JSON form
  bool with_context = true;
  bool in_process_metadata = false;
  std::filesystem::path helper;  // empty: this program
  bool delete_sources = false;
  bool cold_before_delete = false;
  bool records = false;
  bool again = false;  // a second run into the same destinations, in this process
};

[[noreturn]] void usage(std::string_view problem) {
  std::fprintf(stderr,
               "import_bench: %.*s\n"
               "usage: import_bench --source DIR (--dest DIR [--dest DIR ...] [--template TEXT] | --config FILE)\n"
               "                    [--no-context] [--in-process-metadata | --helper PROGRAM] [--delete]\n"
               "                    [--cold-before-delete] [--records] [--again]\n",
               static_cast<int>(problem.size()), problem.data());
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(std::string(arg) + " needs a value");
      return argv[++i];
    };
    if (arg == "--source") {
      options.source = value();
    } else if (arg == "--dest") {
      options.destinations.push_back(value());
    } else if (arg == "--template") {
      options.path_template = value();
    } else if (arg == "--config") {
      options.config = value();
    } else if (arg == "--no-context") {
      options.with_context = false;
    } else if (arg == "--in-process-metadata") {
      options.in_process_metadata = true;
    } else if (arg == "--helper") {
      options.helper = value();
    } else if (arg == "--delete") {
      options.delete_sources = true;
    } else if (arg == "--cold-before-delete") {
      options.delete_sources = true;
      options.cold_before_delete = true;
    } else if (arg == "--records") {
      options.records = true;
    } else if (arg == "--again") {
      options.again = true;
    } else {
      usage("unknown argument " + std::string(arg));
    }
  }
  if (options.source.empty()) usage("--source is required");
  if (options.in_process_metadata && !options.helper.empty()) usage("--in-process-metadata has no helper");
  if (!options.config.empty() && (!options.destinations.empty() || !options.path_template.empty())) {
    usage("--config replaces --dest and --template");
  }
  if (options.config.empty() && options.destinations.empty()) usage("at least one --dest (or --config) is required");
  return options;
}

// The pipeline of a JSON file such as the "auto_import" value of config.json.
q::PipelineConfig pipeline_from_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) usage("cannot read " + file.string());
  std::ostringstream text;
  text << in.rdbuf();
  const nlohmann::json value = nlohmann::json::parse(text.str(), nullptr, false);
  if (value.is_discarded()) usage(file.string() + " is not JSON");
  auto pipeline = q::PipelineConfig::from_command_arg(value);
  if (!pipeline) usage(file.string() + ": " + pipeline.error());
  return std::move(*pipeline);
}

// One copy step per --dest, whose folder is made when missing, as a folder chosen in the
// settings exists.
q::PipelineConfig pipeline_for(const Options& options) {
  if (!options.config.empty()) return pipeline_from_file(options.config);
  for (const std::string& destination : options.destinations) {
    std::error_code error;
    std::filesystem::create_directories(destination, error);
    if (error) usage("cannot make " + destination + ": " + error.message());
  }
  const q::PipelineConfig defaults = q::AppConfig::built_in().auto_import;
  const auto& default_step = std::get<q::CopyToDirectory>(defaults.steps.front());
  q::PipelineConfig pipeline = defaults;
  pipeline.steps.clear();
  for (const std::string& destination : options.destinations) {
    q::CopyToDirectory step = default_step;
    step.destination_root = destination;
    if (!options.path_template.empty()) step.path_template = options.path_template;
    pipeline.steps.emplace_back(step);
  }
  pipeline.auto_delete_after_verify = false;
  return pipeline;
}

// For each destination index, seconds from `started` to the latest status change of its
// copies: a copy's status last changes when it is renamed into place, after its data is
// flushed, so this is when that destination had all its copies.
std::vector<double> destination_done_seconds(const std::vector<q::CopyRecord>& records,
                                             std::chrono::system_clock::time_point started) {
  std::vector<double> done;
  for (const auto& record : records) {
    if (record.file_id == 0) continue;
    struct stat status {};
    if (::stat(record.destination.c_str(), &status) != 0) continue;
    const auto changed =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(status.st_ctim.tv_sec) + std::chrono::nanoseconds(status.st_ctim.tv_nsec)));
    if (record.dest_index >= done.size()) done.resize(record.dest_index + 1, 0.0);
    done[record.dest_index] =
        std::max(done[record.dest_index], std::chrono::duration<double>(changed - started).count());
  }
  return done;
}

// The largest peak resident size of this process's metadata helpers, in KiB: of those still
// running (their VmHWM) and of those already ended and reaped.
long helpers_peak_rss_kib() {
  rusage reaped{};
  getrusage(RUSAGE_CHILDREN, &reaped);
  long peak = reaped.ru_maxrss;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    std::ifstream status(entry.path() / "status");
    std::string line;
    bool ours = false;
    long high_water = 0;
    while (std::getline(status, line)) {
      if (line.starts_with("PPid:")) ours = std::strtol(line.c_str() + 5, nullptr, 10) == ::getpid();
      if (line.starts_with("VmHWM:")) high_water = std::strtol(line.c_str() + 6, nullptr, 10);
    }
    if (ours) peak = std::max(peak, high_water);
  }
  return peak;
}

// Resident memory of this process, from /proc/self/status.
double resident_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10) / 1024.0;
  }
  return 0;
}

// The helper's read for the crafted-card benchmark: a file whose extension is listed in
// QUARVELLINE_BENCH_STALL (e.g. "NEF,MP4") takes all the memory its bound allows and then never
// answers, as a shape that passes every check yet keeps a library busy would; until a bound
// stops the helper.
q::MetadataRead read_or_stall(const std::filesystem::path& path) {
  const char* stalled = std::getenv("QUARVELLINE_BENCH_STALL");
  const std::string extension = path.extension().string();
  bool listed = false;
  for (std::string_view list = stalled == nullptr ? "" : stalled; !list.empty() && extension.size() > 1;) {
    const std::size_t comma = list.find(',');
    listed = listed || list.substr(0, comma) == std::string_view(extension).substr(1);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  if (!listed) return q::read_metadata_in_process(path);
  constexpr std::size_t kPiece = std::size_t{4} << 20;
  for (;;) {
    void* piece = ::mmap(nullptr, kPiece, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (piece == MAP_FAILED) break;
    std::memset(piece, 1, kPiece);
  }
  for (;;) ::pause();
}

// One run_pipeline over the card, its line printed; `run` numbers it in the line.
bool import_once(const Options& options, const q::PipelineConfig& pipeline, int run) {
  auto sink = std::make_shared<CountingSink>();
  q::log::set_sink(sink);
  // Card mode as the import task builds it; deletion only when asked, the confirmation then
  // answered yes at once (with a cold page cache, as after a long wait, when asked so).
  const q::ConfirmDeleteCallback yes = [cold = options.cold_before_delete](std::uint64_t, std::uint64_t) {
    if (cold) {
      ::sync();
      std::ofstream("/proc/sys/vm/drop_caches") << "3\n";
    }
    return true;
  };
  const std::optional<q::DeletePolicy> policy = q::DeletePolicy{options.source, yes, options.delete_sources, true};
  const std::optional<q::SourceInfo> source_info = q::SourceInfo{options.source.string(), std::nullopt};
  std::optional<q::ImportContext> context;
  if (options.with_context) {
    context = q::ImportContext{std::make_shared<q::DestinationReservations>(), std::make_shared<q::ContentIndex>(), 1};
  }
  const std::atomic<bool> cancel{false};

  const auto started_wall = std::chrono::system_clock::now();
  const Clock::time_point started = Clock::now();
  PhaseClock clock(started);
  q::PipelineRunResult result = q::run_pipeline({.source = options.source,
                                                 .config = pipeline,
                                                 .delete_policy = policy,
                                                 .source_info = source_info,
                                                 .context = context},
                                                clock, cancel);
  const Clock::time_point ended = Clock::now();

  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const double total = seconds_between(started, ended);
  std::uint64_t bytes_written = 0;
  for (const auto& record : result.records) {
    if (record.file_id != 0) bytes_written += record.size_bytes;
  }
  const std::uint64_t bytes_read = clock.transferred_bytes();
  const auto cpu_seconds = [](const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; };

  nlohmann::ordered_json line;
  line["run"] = run;
  line["summary"] = q::import_summary_to_json(result.summary);
  line["state"] = std::string(q::pipeline_state_name(result.state));
  line["errors"] = result.errors.size();
  line["metadata_not_read"] = result.metadata_failures.size();
  line["destinations"] = options.config.empty() ? options.destinations.size() : pipeline.steps.size();
  const auto copying = clock.entered(q::PipelineState::Copying);
  line["before_copy_secs"] = copying ? seconds_between(started, *copying) : 0.0;
  line["copy_secs"] = clock.phase_seconds(q::PipelineState::Copying, ended);
  line["verification_secs"] = clock.phase_seconds(q::PipelineState::Verifying, ended);
  line["cleaning_secs"] = clock.phase_seconds(q::PipelineState::Cleaning, ended);
  line["total_secs"] = total;
  line["dest_done_secs"] = destination_done_seconds(result.records, started_wall);
  line["bytes_read"] = bytes_read;
  line["bytes_written"] = bytes_written;
  line["source_mb_per_sec"] = total > 0 ? bytes_read / total / 1e6 : 0.0;
  line["written_mb_per_sec"] = total > 0 ? bytes_written / total / 1e6 : 0.0;
  line["peak_rss_mib"] = usage.ru_maxrss / 1024.0;
  line["helpers_peak_rss_mib"] = helpers_peak_rss_kib() / 1024.0;
  line["cpu_user_secs"] = cpu_seconds(usage.ru_utime);
  line["cpu_sys_secs"] = cpu_seconds(usage.ru_stime);
  line["fallback_verified"] = sink->fallback_verified();
  line["warnings"] = sink->warnings();
  line["progress_reports"] = clock.reports();
  const bool complete = result.state == q::PipelineState::Complete;
  line["rss_after_run_mib"] = nullptr;
  if (!options.records) {
    // What the application keeps once the import task has ended: the result dropped, the
    // reservations released as the import manager releases them, the freed memory given back
    // as the task does. The content index stays.
    result = q::PipelineRunResult{};
    if (context) context->reservations->release(1);
    q::platform::release_free_memory();
    line["rss_after_run_mib"] = resident_mib();
  }
  std::cout << line.dump() << '\n';
  if (options.records) {
    for (const auto& record : result.records) {
      nlohmann::ordered_json json;
      json["source"] = record.source.string();
      json["destination"] = record.destination.string();
      json["hash"] = record.hash;
      json["size_bytes"] = record.size_bytes;
      json["dest_index"] = record.dest_index;
      json["file_id"] = record.file_id;
      json["verified"] = record.verified;
      std::cout << nlohmann::ordered_json{{"record", json}}.dump(-1, ' ', false,
                                                                 nlohmann::json::error_handler_t::replace)
                << '\n';
    }
    for (const auto& error : result.errors) {
      const nlohmann::ordered_json json{{"file", error.file}, {"message", error.message}};
      std::cout << nlohmann::ordered_json{{"error", json}}.dump(-1, ' ', false,
                                                                nlohmann::json::error_handler_t::replace)
                << '\n';
    }
    for (const auto& failure : result.metadata_failures) {
      const nlohmann::ordered_json json{{"file", failure.file.string()}, {"reason", failure.reason}};
      std::cout << nlohmann::ordered_json{{"metadata_not_read", json}}.dump(-1, ' ', false,
                                                                            nlohmann::json::error_handler_t::replace)
                << '\n';
    }
  }
  std::cout.flush();
  q::log::set_sink(nullptr);
  return complete;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && argv[1] == q::kMetadataHelperArgument) {
    return q::serve_metadata_requests(STDIN_FILENO, STDOUT_FILENO, read_or_stall);
  }
  const Options options = parse(argc, argv);
  // As the application does: metadata is read by helper processes, this program started again.
  if (!options.in_process_metadata && options.helper.empty()) {
    q::enable_metadata_isolation({"/proc/self/exe", {"import_bench", std::string(q::kMetadataHelperArgument)}});
  }
  if (!options.helper.empty()) {
    q::enable_metadata_isolation({options.helper, {"quarvelline", std::string(q::kMetadataHelperArgument)}});
  }
  const q::PipelineConfig pipeline = pipeline_for(options);
  bool complete = import_once(options, pipeline, 1);
  if (options.again) complete = import_once(options, pipeline, 2) && complete;
  return complete ? 0 : 1;
}
