// The exchange with a helper: once started, the helper sends a greeting frame; then each
// request is a 4-byte little-endian length and the path's bytes (any bytes: a file name need
// not be UTF-8), and each answer is a length and one encoded record (internal_wire.h). One socket pair per helper, which the helper has as its standard
// input and output and nothing else; our end is close-on-exec, so no other child inherits it.
#include "metadata/metadata_helper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "metadata/internal_file.h"
#include "metadata/internal_wire.h"
#include "platform/file.h"
#include "util/log.h"
#include "util/text.h"

extern char** environ;

namespace quarvelline {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "quarvelline::metadata";
// Far above any real path or record: a longer frame means the exchange is broken.
constexpr std::uint32_t kMaxFrame = 1u << 20;
// The first frame a helper sends: it has started and speaks this exchange.
constexpr std::string_view kGreeting = "quarvelline metadata helper 1";
// How long a helper that has closed its end, or was killed, may take to be reaped here.
constexpr std::chrono::milliseconds kExitPatience{1000};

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

// Reads until `size` bytes arrived or the input ends or fails; gives how many arrived.
std::size_t read_fully(int fd, char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Sends on our end of a helper's socket; a helper that is gone gives false, never SIGPIPE.
bool send_all(int socket, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

enum class Received { Done, Closed, TimedOut, Oversized };

Received receive_exact(int socket, char* data, std::size_t size, Clock::time_point deadline) {
  std::size_t done = 0;
  while (done < size) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Received::TimedOut;
    pollfd ready{socket, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno != EINTR) return Received::Closed;
    if (polled <= 0) continue;
    const ssize_t n = ::recv(socket, data + done, size - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Received::Closed;
    done += static_cast<std::size_t>(n);
  }
  return Received::Done;
}

// Receives one frame's payload into `payload` by `deadline`.
Received receive_frame(int socket, std::string& payload, Clock::time_point deadline) {
  char header[4];
  const Received got = receive_exact(socket, header, sizeof header, deadline);
  if (got != Received::Done) return got;
  if (frame_size(header) > kMaxFrame) return Received::Oversized;
  payload.resize(frame_size(header));
  return receive_exact(socket, payload.data(), payload.size(), deadline);
}

// Waits up to `patience` for `pid` to end. Absent while it runs on; otherwise its wait
// status, or -1 when something else reaped it.
std::optional<int> wait_for_exit(pid_t pid, std::chrono::milliseconds patience) {
  const auto until = Clock::now() + patience;
  for (;;) {
    int status = 0;
    const pid_t waited = ::waitpid(pid, &status, WNOHANG);
    if (waited == pid) return status;
    if (waited < 0 && errno != EINTR) return -1;
    if (Clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::string describe_exit(int status) {
  if (status != -1 && WIFSIGNALED(status)) {
    const char* name = sigabbrev_np(WTERMSIG(status));
    return name != nullptr ? fmt::format("was killed by signal SIG{}", name)
                           : fmt::format("was killed by signal {}", WTERMSIG(status));
  }
  if (status != -1 && WIFEXITED(status)) return fmt::format("exited with status {}", WEXITSTATUS(status));
  return "ended";
}

// Starts `command` with one end of a new socket pair as its standard input and output,
// standard error on /dev/null and no other file of ours; gives the pid and our end.
tl::expected<std::pair<pid_t, int>, std::string> start_helper(const MetadataHelperCommand& command) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return tl::unexpected(std::strerror(errno));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[1], 0);
  posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The calling thread's blocked signals and ignored ones must not reach the helper; its own
  // process group keeps a terminal's Ctrl-C from killing it in the middle of a read.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> arguments = command.argv;
  if (arguments.empty()) arguments.push_back(command.program.native());
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, command.program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(ends[1]);
  if (spawned != 0) {
    ::close(ends[0]);
    return tl::unexpected(std::strerror(spawned));
  }
  return std::pair{pid, ends[0]};
}

}  // namespace

MetadataHelperPool::MetadataHelperPool(MetadataHelperCommand command, MetadataHelperLimits limits)
    : command_(std::move(command)), limits_(limits) {}

MetadataHelperPool::~MetadataHelperPool() {
  for (const Helper& helper : idle_) {
    ::close(helper.socket);
    ::kill(helper.pid, SIGKILL);
    stragglers_.push_back(helper.pid);
  }
  for (const pid_t pid : stragglers_) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

MediaMetadata MetadataHelperPool::read(const std::filesystem::path& path) {
  if (failed_before(path)) return metadata_internal::names_of(path);
  const std::string request = frame(path.native());
  // A helper that died while idle is found when the request cannot be sent; that is no
  // fault of this file, so it goes to a fresh helper once more.
  for (int attempt = 1;; ++attempt) {
    Helper helper;
    if (!acquire(helper)) return read_metadata_in_process(path);
    std::string cause;
    if (!send_all(helper.socket, request)) {
      const std::string ended = discard(helper, Ending::Wait);
      if (attempt < 2) continue;
      cause = "the metadata helper " + ended;
    } else {
      std::string reply;
      const Received got = receive_frame(helper.socket, reply, Clock::now() + limits_.deadline);
      std::optional<MediaMetadata> metadata;
      if (got == Received::Done) metadata = metadata_internal::decode_metadata(reply);
      if (metadata) {
        release(helper);
        return std::move(*metadata);
      }
      switch (got) {
        case Received::TimedOut:
          discard(helper, Ending::Kill);
          cause = fmt::format("no answer within {} s; the metadata helper was stopped",
                              std::chrono::duration<double>(limits_.deadline).count());
          break;
        case Received::Closed: cause = "the metadata helper " + discard(helper, Ending::Wait); break;
        case Received::Done:
        case Received::Oversized:
          discard(helper, Ending::Kill);
          cause = "the metadata helper sent a malformed answer";
          break;
      }
    }
    log::warn(kTarget, fmt::format("Metadata of {} not read: {}", text::lossy_utf8(path.native()), cause));
    remember_failure(path);
    return metadata_internal::names_of(path);
  }
}

std::optional<platform::FileIdentity> MetadataHelperPool::identity_of(const std::filesystem::path& path) {
  const auto st = platform::stat(path);
  if (!st) return std::nullopt;
  return platform::identity_of(*st);
}

bool MetadataHelperPool::failed_before(const std::filesystem::path& path) {
  {
    std::lock_guard lock(mutex_);
    if (!failed_.contains(path.native())) return false;
  }
  const auto now = identity_of(path);
  std::lock_guard lock(mutex_);
  const auto it = failed_.find(path.native());
  if (it == failed_.end()) return false;
  if (now && *now == it->second) return true;
  failed_.erase(it);  // another file now: read it afresh
  return false;
}

void MetadataHelperPool::remember_failure(const std::filesystem::path& path) {
  const auto identity = identity_of(path);
  if (!identity) return;
  std::lock_guard lock(mutex_);
  failed_.insert_or_assign(path.native(), *identity);
}

bool MetadataHelperPool::acquire(Helper& helper) {
  reap_stragglers();
  {
    std::unique_lock lock(mutex_);
    freed_.wait(lock, [this] { return !idle_.empty() || running_ < limits_.max_helpers; });
    if (!idle_.empty()) {
      helper = idle_.back();
      idle_.pop_back();
      return true;
    }
    ++running_;
  }
  auto started = start_helper(command_);
  std::string failure;
  if (started) {
    // A helper that ends before it is ready (a library it cannot load, say) would end on
    // every file; that is no fault of the files.
    helper = Helper{started->first, started->second};
    std::string greeting;
    const Received got = receive_frame(helper.socket, greeting, Clock::now() + limits_.deadline);
    if (got == Received::Done && greeting == kGreeting) return true;
    const std::string ended = discard(helper, Ending::Kill);
    failure = got == Received::TimedOut
                  ? fmt::format("not ready within {} s", std::chrono::duration<double>(limits_.deadline).count())
                  : "it " + ended + " before it was ready";
  } else {
    failure = std::move(started.error());
    {
      std::lock_guard lock(mutex_);
      --running_;
    }
    freed_.notify_one();
  }
  bool first_failure = false;
  {
    std::lock_guard lock(mutex_);
    first_failure = !std::exchange(start_failure_logged_, true);
  }
  if (first_failure) {
    log::warn(kTarget, fmt::format("Cannot start the metadata helper {}: {}; reading metadata in this process",
                                   text::lossy_utf8(command_.program.native()), failure));
  }
  return false;
}

void MetadataHelperPool::release(Helper helper) {
  {
    std::lock_guard lock(mutex_);
    idle_.push_back(helper);
  }
  freed_.notify_one();
}

std::string MetadataHelperPool::discard(Helper helper, Ending ending) {
  ::close(helper.socket);
  if (ending == Ending::Kill) ::kill(helper.pid, SIGKILL);
  // A helper whose end closed is on its way out; let it finish so its cause can be told.
  std::optional<int> status = wait_for_exit(helper.pid, kExitPatience);
  if (!status && ending == Ending::Wait) {
    ::kill(helper.pid, SIGKILL);
    status = wait_for_exit(helper.pid, kExitPatience);
  }
  {
    std::lock_guard lock(mutex_);
    --running_;
    // One stuck in the kernel (a dead device) is reaped later instead of holding us up.
    if (!status) stragglers_.push_back(helper.pid);
  }
  freed_.notify_one();
  return status ? describe_exit(*status) : "did not end";
}

void MetadataHelperPool::reap_stragglers() {
  std::vector<pid_t> pids;
  {
    std::lock_guard lock(mutex_);
    if (stragglers_.empty()) return;
    pids.swap(stragglers_);
  }
  std::erase_if(pids, [](pid_t pid) { return wait_for_exit(pid, std::chrono::milliseconds(0)).has_value(); });
  std::lock_guard lock(mutex_);
  stragglers_.insert(stragglers_.end(), pids.begin(), pids.end());
}

void enable_metadata_isolation(MetadataHelperCommand command) {
  // Lives as long as the process: reads may run on any thread until it ends.
  g_isolation.store(new MetadataHelperPool(std::move(command)), std::memory_order_release);
}

MediaMetadata extract_metadata(const std::filesystem::path& path) {
  if (MetadataHelperPool* pool = g_isolation.load(std::memory_order_acquire)) return pool->read(path);
  return read_metadata_in_process(path);
}

int serve_metadata_requests(int input, int output,
                            const std::function<MediaMetadata(const std::filesystem::path&)>& read) {
  // A read that never ends must not keep this process alive once nobody waits for it (the
  // application was closed or died meanwhile): it ends when the other end of `input` is gone.
  std::thread([input] {
    pollfd peer{input, POLLRDHUP, 0};
    while (::poll(&peer, 1, -1) < 0 && errno == EINTR) {
    }
    ::_exit(0);
  }).detach();
  if (!write_all(output, frame(kGreeting))) return 1;
  for (;;) {
    char header[4];
    const std::size_t got = read_fully(input, header, sizeof header);
    if (got == 0) return 0;
    if (got != sizeof header || frame_size(header) > kMaxFrame) return 1;
    std::string path(frame_size(header), '\0');
    if (read_fully(input, path.data(), path.size()) != path.size()) return 1;
    const std::string reply = frame(metadata_internal::encode_metadata(read(std::filesystem::path(std::move(path)))));
    if (!write_all(output, reply)) return 1;
  }
}

}  // namespace quarvelline
