// Metadata reading in helper processes. The libraries that parse media files can abort, hang
// or swell on crafted bytes, which no try/catch stops; a helper runs under bounds of memory,
// CPU time and wall-clock time, and one that dies or passes a bound takes only itself down.
// That file then gets the names only, one WARN line and the read's failure say why, and the
// next read starts a fresh helper. The helpers' memory together stays within one budget, and
// a helper left without work ends. MetadataHelperPool::read may be called from any thread at
// once; the pool's own thread ends idle helpers. serve_metadata_requests is the helper's side.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "metadata/metadata.h"
#include "platform/process.h"

namespace quarvelline {

// The first argument that makes the program a metadata helper instead of the application.
inline constexpr std::string_view kMetadataHelperArgument = "--metadata-helper";

// How to start a helper: a program that runs serve_metadata_requests on its standard input
// and output.
struct MetadataHelperCommand {
  std::filesystem::path program;
  std::vector<std::string> argv;  // the whole argument list, its name first
};

struct MetadataHelperLimits {
  // A read that takes longer is given up and its helper killed, whatever it is doing. Above
  // the video probe's own bound, with room for a slow card and for starting the helper.
  std::chrono::milliseconds deadline{15'000};
  // Address space one read may add to what its helper had mapped when it said it was ready;
  // past it an allocation fails. Measured from that size, so a runtime that reserves a large
  // range at start (a sanitizer's) keeps it. A read is given what its file needs
  // (read_memory_bytes, and for a still image its size, as the EXIF library maps it whole),
  // up to this.
  std::uint64_t memory_bytes = std::uint64_t{512} << 20;
  // What any read is given: the readers' working memory. Reads of the fixtures and of camera
  // files add under 20 MiB to a helper of the program.
  std::uint64_t read_memory_bytes = std::uint64_t{64} << 20;
  // The memory of all helpers together: what each holds of its own once ready, and what each
  // running read is given. A read waits until its share is free; one read alone always runs.
  std::uint64_t memory_budget = std::uint64_t{1} << 30;
  // CPU time one read may use; then the system ends the helper, even when nobody here is
  // left to watch the deadline.
  std::chrono::seconds cpu_time{10};
  // Helpers running at most; further callers wait for one to become free.
  std::size_t max_helpers = 8;
  // A helper without a request for this long ends; the next read starts one again.
  std::chrono::milliseconds idle_lifetime{30'000};
};

class MetadataHelperPool {
 public:
  explicit MetadataHelperPool(MetadataHelperCommand command, MetadataHelperLimits limits = {});
  // Kills and reaps every helper; no read may be running.
  ~MetadataHelperPool();
  MetadataHelperPool(const MetadataHelperPool&) = delete;
  MetadataHelperPool& operator=(const MetadataHelperPool&) = delete;

  // The metadata of `path` as a helper reads it, within `deadline` when that is given and
  // shorter than the pool's. A file on which a helper died, passed a bound or answered
  // nonsense gets the names only with the reason, and is not sent again while it is the same
  // file (same identity, size and modification time), unless a shorter deadline cut it off.
  // When no helper can run, the file gets the names only too: nothing is read in this process.
  MetadataRead read(const std::filesystem::path& path,
                    std::optional<std::chrono::milliseconds> deadline = std::nullopt);

  // Helpers running now, idle or busy.
  std::size_t helpers_running();

 private:
  using Clock = std::chrono::steady_clock;

  // A helper has the other end of the socket as its standard input and output.
  struct Helper {
    platform::SocketChild child;
    // Its address space when it said it was ready, with what it may keep between reads.
    std::uint64_t ready_mapped = 0;
    std::uint64_t footprint = 0;  // what it holds of the memory budget while it runs

    Clock::time_point idle_since{};
  };

  enum class Ending { Wait, Kill };

  struct Failure {
    platform::FileIdentity identity;
    std::string cause;
  };

  // How one request to a helper went: its answer, or why there is none.
  struct Exchange {
    std::optional<MetadataRead> answer;
    std::string cause;
    bool helper_was_gone = false;  // it had ended before it got the request
  };

  // What one request gets: its time, and the memory it may add to its helper.
  struct Allowance {
    std::chrono::milliseconds deadline;
    std::uint64_t memory_bytes = 0;
  };

  Allowance allowance_for(const std::filesystem::path& path, std::optional<std::chrono::milliseconds> deadline) const;
  // Sends `request` to `helper` and waits for the answer; the helper is released, or
  // discarded when it failed.
  Exchange exchange(Helper helper, const std::string& request, const Allowance& allowance);
  // The names only, with `cause`, which a WARN line gives too.
  static MetadataRead not_read(const std::filesystem::path& path, std::string cause);

  static std::optional<platform::FileIdentity> identity_of(const std::filesystem::path& path);
  std::optional<std::string> failed_before(const std::filesystem::path& path);
  void remember_failure(const std::filesystem::path& path, const std::string& cause);
  // An idle helper, or a new one that said it is ready and runs under the bounds, once the
  // memory budget has room for `memory` more. When none is running and none can be started,
  // gives false with the reason in `unavailable`.
  bool acquire(Helper& helper, std::uint64_t memory, std::string& unavailable);
  // True when the budget has room for `bytes` more; guarded by mutex_.
  bool budget_fits(std::uint64_t bytes) const;
  // Starts one helper; on failure gives why.
  std::optional<std::string> start(Helper& helper);
  // Makes a helper that served a read of `memory` idle again, or ends it when it kept more
  // of its memory than a helper may keep between reads.
  void release(Helper helper, std::uint64_t memory);
  // Ends `helper`: Kill kills it at once, Wait first lets it finish exiting (it closed its
  // end). Gives how it ended, e.g. "was killed by signal SIGABRT".
  std::string end_process(const Helper& helper, Ending ending);
  // end_process, then frees the helper's place and the budget of it and of its read.
  std::string discard(const Helper& helper, std::uint64_t memory, Ending ending);
  void reap_stragglers();
  // The idle watch's loop: ends helpers idle for idle_lifetime, until stopping_.
  void end_idle_helpers();

  const MetadataHelperCommand command_;  // constant after construction
  const MetadataHelperLimits limits_;    // constant after construction

  std::mutex mutex_;
  std::condition_variable freed_;
  std::condition_variable idle_changed_;             // a helper went idle, or stopping_
  std::vector<Helper> idle_;                         // guarded by mutex_
  std::size_t running_ = 0;                          // helpers idle or busy; guarded by mutex_
  std::size_t busy_ = 0;                             // helpers in a read; guarded by mutex_
  std::size_t starting_ = 0;                         // helpers being started; guarded by mutex_
  std::uint64_t charged_ = 0;                        // of memory_budget; guarded by mutex_
  std::uint64_t footprint_estimate_ = 0;             // the largest footprint seen; guarded by mutex_
  std::vector<int> stragglers_;                      // killed, not yet reaped; guarded by mutex_
  std::unordered_map<std::string, Failure> failed_;  // by path bytes; guarded by mutex_
  // After a helper failed to start, none is started again until then; guarded by mutex_.
  Clock::time_point no_start_until_{};
  std::string start_failure_;  // why the last start failed; guarded by mutex_
  bool stopping_ = false;      // guarded by mutex_
  std::thread idle_watch_;     // runs end_idle_helpers; started with the pool
};

// Makes extract_metadata read through helpers started with `command` for the rest of the
// process. Called once, at start-up, before any read.
void enable_metadata_isolation(MetadataHelperCommand command);

// The helper's loop: reads requests from `input`, answers each with `read`'s record on
// `output`, until `input` ends (status 0) or the exchange breaks (status 1). Once the other
// end of `input` is closed the process exits at once, even in the middle of a read.
int serve_metadata_requests(
    int input, int output,
    const std::function<MetadataRead(const std::filesystem::path&)>& read = read_metadata_in_process);

}  // namespace quarvelline
