// The exchange with a helper: once started, the helper sends a greeting frame; then each
// request is a 4-byte little-endian length and the path's bytes (any bytes: a file name need
// not be UTF-8), and each answer is a length and one encoded record (internal_wire.h). One socket pair per helper,
// which the helper has as its standard input and output and nothing else; our end is close-on-exec, so no other child
// inherits it.
#include "metadata/metadata_helper.h"

#include <atomic>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "metadata/internal_file.h"
#include "metadata/internal_wire.h"
#include "platform/process.h"
#include "util/log.h"
#include "util/text.h"

namespace quarvelline {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "quarvelline::metadata";
// Far above any real path or record: a longer frame means the exchange is broken.
constexpr std::uint32_t kMaxFrame = 1u << 20;
// The first frame a helper sends: it has started and speaks this exchange.
constexpr std::string_view kGreeting = "quarvelline metadata helper 2";
// How long a helper that has closed its end, or was killed, may take to be reaped here.
constexpr std::chrono::milliseconds kExitPatience{1000};
// After a helper failed to start, reads wait this long before one is started again.
constexpr std::chrono::seconds kStartRetryPause{30};

std::atomic<MetadataHelperPool*> g_isolation{nullptr};

std::string frame(std::string_view payload) {
  std::string out;
  const auto size = static_cast<std::uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((size >> (8 * i)) & 0xFF));
  out += payload;
  return out;
}

std::uint32_t frame_size(const char (&header)[4]) {
  std::uint32_t size = 0;
  for (int i = 0; i < 4; ++i) size |= std::uint32_t{static_cast<unsigned char>(header[i])} << (8 * i);
  return size;
}

enum class Received { Done, Closed, TimedOut, Oversized };

Received received(platform::Received got) {
  switch (got) {
    case platform::Received::Done: return Received::Done;
    case platform::Received::Closed: return Received::Closed;
    case platform::Received::TimedOut: return Received::TimedOut;
  }
  return Received::Closed;
}

// Receives one frame's payload into `payload` by `deadline`.
Received receive_frame(int socket, std::string& payload, Clock::time_point deadline) {
  char header[4];
  const Received got = received(platform::receive_exact(socket, header, deadline));
  if (got != Received::Done) return got;
  if (frame_size(header) > kMaxFrame) return Received::Oversized;
  payload.resize(frame_size(header));
  return received(platform::receive_exact(socket, payload, deadline));
}

}  // namespace

MetadataHelperPool::MetadataHelperPool(MetadataHelperCommand command, MetadataHelperLimits limits)
    : command_(std::move(command)), limits_(limits) {}

MetadataHelperPool::~MetadataHelperPool() {
  for (const Helper& helper : idle_) {
    platform::close_descriptor(helper.socket);
    platform::kill_process(helper.pid);
    stragglers_.push_back(helper.pid);
  }
  for (const int pid : stragglers_) platform::reap(pid);
}

MetadataRead MetadataHelperPool::read(const std::filesystem::path& path) {
  if (auto cause = failed_before(path)) return {metadata_internal::names_of(path), std::move(cause)};
  const std::string request = frame(path.native());
  // A helper that died while idle is found when the request cannot be sent; that is no
  // fault of this file, so it goes to a fresh helper once more.
  for (int attempt = 1;; ++attempt) {
    Helper helper;
    std::string unavailable;
    if (!acquire(helper, unavailable)) return not_read(path, "no metadata helper could be started: " + unavailable);
    Exchange done = exchange(helper, request);
    if (done.answer) return std::move(*done.answer);
    if (done.helper_was_gone && attempt < 2) continue;
    remember_failure(path, done.cause);
    return not_read(path, done.cause);
  }
}

MetadataHelperPool::Exchange MetadataHelperPool::exchange(Helper helper, const std::string& request) {
  // The CPU budget is the read's own: a helper's earlier reads do not use it up.
  if (!platform::limit_cpu_time_from_now(helper.pid, limits_.cpu_time) || !platform::send_all(helper.socket, request)) {
    return {std::nullopt, "the metadata helper " + discard(helper, Ending::Wait), true};
  }
  std::string reply;
  const Received got = receive_frame(helper.socket, reply, Clock::now() + limits_.deadline);
  std::optional<MetadataRead> answer;
  if (got == Received::Done) answer = metadata_internal::decode_metadata(reply);
  if (answer) {
    release(helper);
    return {std::move(answer), {}, false};
  }
  switch (got) {
    case Received::TimedOut:
      discard(helper, Ending::Kill);
      return {std::nullopt,
              fmt::format("no answer within {} s; the metadata helper was stopped",
                          std::chrono::duration<double>(limits_.deadline).count()),
              false};
    case Received::Closed: return {std::nullopt, "the metadata helper " + discard(helper, Ending::Wait), false};
    case Received::Done:
    case Received::Oversized: break;
  }
  discard(helper, Ending::Kill);
  return {std::nullopt, "the metadata helper sent a malformed answer", false};
}

MetadataRead MetadataHelperPool::not_read(const std::filesystem::path& path, std::string cause) {
  log::warn(kTarget, fmt::format("Metadata of {} not read: {}", text::lossy_utf8(path.native()), cause));
  return {metadata_internal::names_of(path), std::move(cause)};
}

std::optional<platform::FileIdentity> MetadataHelperPool::identity_of(const std::filesystem::path& path) {
  const auto st = platform::stat(path);
  if (!st) return std::nullopt;
  return platform::identity_of(*st);
}

std::optional<std::string> MetadataHelperPool::failed_before(const std::filesystem::path& path) {
  {
    std::lock_guard lock(mutex_);
    if (!failed_.contains(path.native())) return std::nullopt;
  }
  const auto now = identity_of(path);
  std::lock_guard lock(mutex_);
  const auto it = failed_.find(path.native());
  if (it == failed_.end()) return std::nullopt;
  if (now && *now == it->second.identity) return it->second.cause;
  failed_.erase(it);  // another file now: read it afresh
  return std::nullopt;
}

void MetadataHelperPool::remember_failure(const std::filesystem::path& path, const std::string& cause) {
  const auto identity = identity_of(path);
  if (!identity) return;
  std::lock_guard lock(mutex_);
  failed_.insert_or_assign(path.native(), Failure{*identity, cause});
}

bool MetadataHelperPool::acquire(Helper& helper, std::string& unavailable) {
  reap_stragglers();
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!idle_.empty()) {
      helper = idle_.back();
      idle_.pop_back();
      return true;
    }
    const bool may_start = Clock::now() >= no_start_until_;
    if (running_ < limits_.max_helpers && may_start) {
      ++running_;
      lock.unlock();
      const std::optional<std::string> failure = start(helper);
      lock.lock();
      if (!failure) return true;
      --running_;
      // A helper that cannot start would fail on every file alike; that is no fault of the
      // files, and trying again for each would cost every file the start's time.
      no_start_until_ = Clock::now() + kStartRetryPause;
      const bool first_failure = start_failure_.empty();
      start_failure_ = *failure;
      freed_.notify_all();
      if (first_failure) {
        lock.unlock();
        log::warn(kTarget, fmt::format("Cannot start the metadata helper {}: {}",
                                       text::lossy_utf8(command_.program.native()), *failure));
        lock.lock();
      }
      continue;
    }
    if (running_ == 0) {
      // None runs and none may start: waiting would wait for nothing.
      unavailable = start_failure_;
      return false;
    }
    if (may_start) {
      freed_.wait(lock);
    } else {
      freed_.wait_until(lock, no_start_until_);
    }
  }
}

std::optional<std::string> MetadataHelperPool::start(Helper& helper) {
  auto started = platform::start_socket_child(command_.program, command_.argv);
  if (!started) return std::move(started.error());
  // A helper that ends before it is ready (a library it cannot load, say) would end on
  // every file; that is no fault of the files.
  helper = *started;
  std::string greeting;
  const Received got = receive_frame(helper.socket, greeting, Clock::now() + limits_.deadline);
  std::string failure;
  if (got == Received::Done && greeting == kGreeting) {
    // Bounded from its ready size on, before it has read anything.
    const auto bounded = platform::limit_address_space_growth(helper.pid, limits_.memory_bytes);
    if (bounded) return std::nullopt;
    failure = "its memory cannot be bounded: " + bounded.error();
  }
  const std::string ended = end_process(helper, Ending::Kill);
  if (!failure.empty()) return failure;
  return got == Received::TimedOut
             ? fmt::format("not ready within {} s", std::chrono::duration<double>(limits_.deadline).count())
             : "it " + ended + " before it was ready";
}

void MetadataHelperPool::release(Helper helper) {
  {
    std::lock_guard lock(mutex_);
    idle_.push_back(helper);
  }
  freed_.notify_one();
}

std::string MetadataHelperPool::end_process(Helper helper, Ending ending) {
  platform::close_descriptor(helper.socket);
  if (ending == Ending::Kill) platform::kill_process(helper.pid);
  // A helper whose end closed is on its way out; let it finish so its cause can be told.
  std::optional<platform::ChildExit> status = platform::wait_for_exit(helper.pid, kExitPatience);
  if (!status && ending == Ending::Wait) {
    platform::kill_process(helper.pid);
    status = platform::wait_for_exit(helper.pid, kExitPatience);
  }
  if (!status) {
    // One stuck in the kernel (a dead device) is reaped later instead of holding us up.
    std::lock_guard lock(mutex_);
    stragglers_.push_back(helper.pid);
  }
  return status ? platform::describe(*status) : "did not end";
}

std::string MetadataHelperPool::discard(Helper helper, Ending ending) {
  std::string ended = end_process(helper, ending);
  {
    std::lock_guard lock(mutex_);
    --running_;
  }
  freed_.notify_one();
  return ended;
}

void MetadataHelperPool::reap_stragglers() {
  std::vector<int> pids;
  {
    std::lock_guard lock(mutex_);
    if (stragglers_.empty()) return;
    pids.swap(stragglers_);
  }
  std::erase_if(pids, [](int pid) { return platform::wait_for_exit(pid, std::chrono::milliseconds(0)).has_value(); });
  std::lock_guard lock(mutex_);
  stragglers_.insert(stragglers_.end(), pids.begin(), pids.end());
}

void enable_metadata_isolation(MetadataHelperCommand command) {
  // Lives as long as the process: reads may run on any thread until it ends.
  g_isolation.store(new MetadataHelperPool(std::move(command)), std::memory_order_release);
}

MetadataRead read_metadata(const std::filesystem::path& path) {
  if (MetadataHelperPool* pool = g_isolation.load(std::memory_order_acquire)) return pool->read(path);
  return read_metadata_in_process(path);
}

MediaMetadata extract_metadata(const std::filesystem::path& path) { return read_metadata(path).metadata; }

int serve_metadata_requests(int input, int output,
                            const std::function<MetadataRead(const std::filesystem::path&)>& read) {
  // A read that never ends must not keep this process alive once nobody waits for it (the
  // application was closed or died meanwhile): it ends when the other end of `input` is gone.
  platform::exit_when_hung_up(input);
  if (!platform::write_fully(output, frame(kGreeting))) return 1;
  for (;;) {
    char header[4];
    const std::size_t got = platform::read_fully(input, header);
    if (got == 0) return 0;
    if (got != sizeof header || frame_size(header) > kMaxFrame) return 1;
    std::string path(frame_size(header), '\0');
    if (platform::read_fully(input, path) != path.size()) return 1;
    const std::string reply = frame(metadata_internal::encode_metadata(read(std::filesystem::path(std::move(path)))));
    if (!platform::write_fully(output, reply)) return 1;
  }
}

}  // namespace quarvelline
