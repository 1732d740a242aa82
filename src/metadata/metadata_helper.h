// Metadata reading in helper processes. The libraries that parse media files can abort, hang
// or swell on crafted bytes, which no try/catch stops; a helper runs under bounds of memory,
// CPU time and wall-clock time, and one that dies or passes a bound takes only itself down.
// That file then gets the names only, one WARN line and the read's failure say why, and the
// next read starts a fresh helper. MetadataHelperPool::read may be called from any thread at
// once; serve_metadata_requests is the helper's side.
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
  // Address space a helper may add to what it had mapped when it said it was ready; past it
  // an allocation fails. Measured from that size, so a runtime that reserves a large range
  // at start (a sanitizer's) keeps it.
  std::uint64_t memory_bytes = std::uint64_t{512} << 20;
  // CPU time one read may use; then the system ends the helper, even when nobody here is
  // left to watch the deadline.
  std::chrono::seconds cpu_time{10};
  // Helpers running at most; further callers wait for one to become free.
  std::size_t max_helpers = 8;
};

class MetadataHelperPool {
 public:
  explicit MetadataHelperPool(MetadataHelperCommand command, MetadataHelperLimits limits = {});
  // Kills and reaps every helper; no read may be running.
  ~MetadataHelperPool();
  MetadataHelperPool(const MetadataHelperPool&) = delete;
  MetadataHelperPool& operator=(const MetadataHelperPool&) = delete;

  // The metadata of `path` as a helper reads it. A file on which a helper died, passed a
  // bound or answered nonsense gets the names only with the reason, and is not sent again
  // while it is the same file (same identity, size and modification time). When no helper
  // can run, the file gets the names only too: nothing is read in this process.
  MetadataRead read(const std::filesystem::path& path);

 private:
  // The helper has the other end of the socket as its standard input and output.
  using Helper = platform::SocketChild;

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

  // Sends `request` to `helper` and waits for the answer; the helper is released, or
  // discarded when it failed.
  Exchange exchange(Helper helper, const std::string& request);
  // The names only, with `cause`, which a WARN line gives too.
  static MetadataRead not_read(const std::filesystem::path& path, std::string cause);

  static std::optional<platform::FileIdentity> identity_of(const std::filesystem::path& path);
  std::optional<std::string> failed_before(const std::filesystem::path& path);
  void remember_failure(const std::filesystem::path& path, const std::string& cause);
  // An idle helper, or a new one that said it is ready and runs under the bounds. When none
  // is running and none can be started, gives false with the reason in `unavailable`.
  bool acquire(Helper& helper, std::string& unavailable);
  // Starts one helper; on failure gives why.
  std::optional<std::string> start(Helper& helper);
  void release(Helper helper);
  // Ends `helper`: Kill kills it at once, Wait first lets it finish exiting (it closed its
  // end). Gives how it ended, e.g. "was killed by signal SIGABRT".
  std::string end_process(Helper helper, Ending ending);
  // end_process, then frees the helper's place.
  std::string discard(Helper helper, Ending ending);
  void reap_stragglers();

  const MetadataHelperCommand command_;  // constant after construction
  const MetadataHelperLimits limits_;    // constant after construction

  std::mutex mutex_;
  std::condition_variable freed_;
  std::vector<Helper> idle_;                         // guarded by mutex_
  std::size_t running_ = 0;                          // helpers idle or busy; guarded by mutex_
  std::vector<int> stragglers_;                      // killed, not yet reaped; guarded by mutex_
  std::unordered_map<std::string, Failure> failed_;  // by path bytes; guarded by mutex_
  // After a helper failed to start, none is started again until then; guarded by mutex_.
  std::chrono::steady_clock::time_point no_start_until_{};
  std::string start_failure_;  // why the last start failed; guarded by mutex_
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
