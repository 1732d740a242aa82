// The exchange with a helper: once started, the helper sends a greeting frame; then each
// request is a 4-byte little-endian length and the path's bytes (any bytes: a file name need
// not be UTF-8), and each answer is a length and one encoded record (internal_wire.h). One socket pair per helper,
// which the helper has as its standard input and output and nothing else; our end is close-on-exec, so no other child
// inherits it.
#include "metadata/metadata_helper.h"

#include <algorithm>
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
// Memory a helper may keep mapped between reads beyond its size when ready (its heap after
// a read of a camera file, under 20 MiB): one that keeps more ends.
constexpr std::uint64_t kKeptBytes = std::uint64_t{32} << 20;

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
    : command_(std::move(command)), limits_(limits), idle_watch_([this] { end_idle_helpers(); }) {}

MetadataHelperPool::~MetadataHelperPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  idle_changed_.notify_all();
  idle_watch_.join();
  for (const Helper& helper : idle_) {
    platform::close_descriptor(helper.child.socket);
    platform::kill_process(helper.child.pid);
    stragglers_.push_back(helper.child.pid);
  }
  for (const int pid : stragglers_) platform::reap(pid);
}

MetadataRead MetadataHelperPool::read(const std::filesystem::path& path,
                                      std::optional<std::chrono::milliseconds> deadline) {
  if (auto cause = failed_before(path)) return {metadata_internal::names_of(path), std::move(cause)};
  const Allowance allowance = allowance_for(path, deadline);
  const std::string request = frame(path.native());
  // A helper that died while idle is found when the request cannot be sent; that is no
  // fault of this file, so it goes to a fresh helper once more.
  for (int attempt = 1;; ++attempt) {
    Helper helper;
    std::string unavailable;
    if (!acquire(helper, allowance.memory_bytes, unavailable)) {
      return not_read(path, "no metadata helper could be started: " + unavailable);
    }
    Exchange done = exchange(helper, request, allowance);
    if (done.answer) return std::move(*done.answer);
    if (done.helper_was_gone && attempt < 2) continue;
    // A read cut short by a shorter deadline than the pool's may go through with the whole.
    if (allowance.deadline >= limits_.deadline) remember_failure(path, done.cause);
    return not_read(path, done.cause);
  }
}

std::size_t MetadataHelperPool::helpers_running() {
  std::lock_guard lock(mutex_);
  return running_;
}

MetadataHelperPool::Allowance MetadataHelperPool::allowance_for(
    const std::filesystem::path& path, std::optional<std::chrono::milliseconds> deadline) const {
  Allowance allowance{std::min(deadline.value_or(limits_.deadline), limits_.deadline), limits_.read_memory_bytes};
  // The EXIF library maps a still image whole; the video reader reads through small buffers.
  const auto st = platform::stat(path);
  if (st && !is_video_extension(split_file_name(path).extension)) allowance.memory_bytes += st->size;
  allowance.memory_bytes = std::min(allowance.memory_bytes, limits_.memory_bytes);
  return allowance;
}

MetadataHelperPool::Exchange MetadataHelperPool::exchange(Helper helper, const std::string& request,
                                                          const Allowance& allowance) {
  const int pid = helper.child.pid;
  // The CPU budget is the read's own: a helper's earlier reads do not use it up. A shorter
  // deadline shortens it too, in whole seconds.
  const auto cpu = std::min(limits_.cpu_time, std::chrono::ceil<std::chrono::seconds>(allowance.deadline));
  const bool bounded = platform::limit_cpu_time_from_now(pid, cpu) &&
                       platform::limit_address_space(pid, helper.ready_mapped + allowance.memory_bytes, std::nullopt);
  if (!bounded || !platform::send_all(helper.child.socket, request)) {
    return {std::nullopt, "the metadata helper " + discard(helper, allowance.memory_bytes, Ending::Wait), true};
  }
  std::string reply;
  const Received got = receive_frame(helper.child.socket, reply, Clock::now() + allowance.deadline);
  std::optional<MetadataRead> answer;
  if (got == Received::Done) answer = metadata_internal::decode_metadata(reply);
  if (answer) {
    release(helper, allowance.memory_bytes);
    return {std::move(answer), {}, false};
  }
  switch (got) {
    case Received::TimedOut:
      discard(helper, allowance.memory_bytes, Ending::Kill);
      return {std::nullopt,
              fmt::format("no answer within {} s; the metadata helper was stopped",
                          std::chrono::duration<double>(allowance.deadline).count()),
              false};
    case Received::Closed:
      return {std::nullopt, "the metadata helper " + discard(helper, allowance.memory_bytes, Ending::Wait), false};
    case Received::Done:
    case Received::Oversized: break;
  }
  discard(helper, allowance.memory_bytes, Ending::Kill);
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

bool MetadataHelperPool::budget_fits(std::uint64_t bytes) const {
  return busy_ == 0 || charged_ + bytes <= limits_.memory_budget;
}

bool MetadataHelperPool::acquire(Helper& helper, std::uint64_t memory, std::string& unavailable) {
  reap_stragglers();
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!idle_.empty() && budget_fits(memory)) {
      helper = idle_.back();
      idle_.pop_back();
      ++busy_;
      charged_ += memory;
      return true;
    }
    const bool may_start = Clock::now() >= no_start_until_;
    // Charged as large as the largest helper so far until it tells its own size; before any
    // has, one starts at a time.
    const std::uint64_t estimate = footprint_estimate_;
    const bool size_known = estimate > 0 || starting_ == 0;
    if (idle_.empty() && running_ < limits_.max_helpers && may_start && size_known && budget_fits(memory + estimate)) {
      ++running_;
      ++busy_;
      ++starting_;
      charged_ += memory + estimate;
      lock.unlock();
      const std::optional<std::string> failure = start(helper);
      lock.lock();
      --starting_;
      charged_ -= estimate;
      if (!failure) {
        charged_ += helper.footprint;
        footprint_estimate_ = std::max(footprint_estimate_, helper.footprint);
        freed_.notify_all();
        return true;
      }
      --running_;
      --busy_;
      charged_ -= memory;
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
  helper = Helper{*started};
  std::string greeting;
  const Received got = receive_frame(helper.child.socket, greeting, Clock::now() + limits_.deadline);
  std::string failure;
  if (got == Received::Done && greeting == kGreeting) {
    // Bounded from its ready size on, before it has read anything: no read may add more than
    // memory_bytes, and between reads it keeps at most kKeptBytes (release).
    const auto ready = platform::process_memory(helper.child.pid);
    if (ready) {
      helper.ready_mapped = ready->mapped_bytes + kKeptBytes;
      helper.footprint = ready->private_bytes + kKeptBytes;
      const auto bounded = platform::limit_address_space(helper.child.pid, helper.ready_mapped,
                                                         helper.ready_mapped + limits_.memory_bytes);
      if (bounded) return std::nullopt;
      failure = "its memory cannot be bounded: " + bounded.error();
    } else {
      failure = "its memory cannot be bounded: " + ready.error();
    }
  }
  const std::string ended = end_process(helper, Ending::Kill);
  if (!failure.empty()) return failure;
  return got == Received::TimedOut
             ? fmt::format("not ready within {} s", std::chrono::duration<double>(limits_.deadline).count())
             : "it " + ended + " before it was ready";
}

void MetadataHelperPool::release(Helper helper, std::uint64_t memory) {
  // A helper that kept more than it may (a library's cache, a fragmented heap) would hold it
  // while idle and leave the next read less than its allowance: it ends instead.
  const auto now = platform::process_memory(helper.child.pid);
  if (!now || now->mapped_bytes > helper.ready_mapped) {
    discard(helper, memory, Ending::Wait);
    return;
  }
  helper.idle_since = Clock::now();
  {
    std::lock_guard lock(mutex_);
    --busy_;
    charged_ -= memory;
    idle_.push_back(helper);
  }
  freed_.notify_all();
  idle_changed_.notify_all();
}

std::string MetadataHelperPool::end_process(const Helper& helper, Ending ending) {
  const int pid = helper.child.pid;
  platform::close_descriptor(helper.child.socket);
  if (ending == Ending::Kill) platform::kill_process(pid);
  // A helper whose end closed is on its way out; let it finish so its cause can be told.
  std::optional<platform::ChildExit> status = platform::wait_for_exit(pid, kExitPatience);
  if (!status && ending == Ending::Wait) {
    platform::kill_process(pid);
    status = platform::wait_for_exit(pid, kExitPatience);
  }
  if (!status) {
    // One stuck in the kernel (a dead device) is reaped later instead of holding us up.
    std::lock_guard lock(mutex_);
    stragglers_.push_back(pid);
  }
  return status ? platform::describe(*status) : "did not end";
}

std::string MetadataHelperPool::discard(const Helper& helper, std::uint64_t memory, Ending ending) {
  std::string ended = end_process(helper, ending);
  {
    std::lock_guard lock(mutex_);
    --running_;
    --busy_;
    charged_ -= memory + helper.footprint;
  }
  freed_.notify_all();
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

void MetadataHelperPool::end_idle_helpers() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (idle_.empty()) {
      idle_changed_.wait(lock);
      continue;
    }
    const auto oldest = std::min_element(idle_.begin(), idle_.end(),
                                         [](const Helper& a, const Helper& b) { return a.idle_since < b.idle_since; });
    const Clock::time_point due = oldest->idle_since + limits_.idle_lifetime;
    if (Clock::now() < due) {
      idle_changed_.wait_until(lock, due);
      continue;
    }
    const Helper helper = *oldest;
    idle_.erase(oldest);
    --running_;
    charged_ -= helper.footprint;
    lock.unlock();
    freed_.notify_all();
    end_process(helper, Ending::Wait);  // its end closed, it exits on its own
    lock.lock();
  }
}

void enable_metadata_isolation(MetadataHelperCommand command) {
  // Lives as long as the process: reads may run on any thread until it ends.
  g_isolation.store(new MetadataHelperPool(std::move(command)), std::memory_order_release);
}

MetadataRead read_metadata(const std::filesystem::path& path, std::optional<std::chrono::milliseconds> deadline) {
  if (MetadataHelperPool* pool = g_isolation.load(std::memory_order_acquire)) return pool->read(path, deadline);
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
