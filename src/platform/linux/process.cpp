// Linux implementation of the process layer.
#include "platform/process.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

// Starts, limits, watches and ends child processes and moves bytes to and from them through direct
// POSIX and Linux calls. run_program blocks until its child has ended and returns the tail of its
// output, while start_socket_child returns at once with a pid and a socket that send_all and
// receive_exact can work on. Such a child stays a zombie after its end until wait_for_exit or reap
// collects it, also after kill_process. The fatal signal code shares a handler pointer and the
// saved earlier actions; the other functions keep no state between calls.
extern char** environ;

namespace quarvelline::platform {

namespace {

using Clock = std::chrono::steady_clock;

// /proc/self/exe of a program whose file was replaced ends in this.
constexpr std::string_view kDeletedSuffix = " (deleted)";

// Translates a waitpid status. One that is neither an exit nor a death by signal gives a default
// ChildExit, never nullopt.
std::optional<ChildExit> exit_of(int status) {
  if (WIFSIGNALED(status)) return ChildExit{ChildExit::Kind::Killed, WTERMSIG(status)};
  if (WIFEXITED(status)) return ChildExit{ChildExit::Kind::Exited, WEXITSTATUS(status)};
  return ChildExit{};
}

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// Atomic because a signal can read it on one thread while on_fatal_signals replaces it on another.
std::atomic<void (*)()> g_fatal_handler{nullptr};
struct sigaction g_previous_actions[NSIG];  // Written once, before the handlers are installed

void on_fatal_signal(int signal, siginfo_t* info, void*) {
  if (void (*handler)() = g_fatal_handler.load()) handler();
  // Back to the earlier action. A fault happens again when the handler returns; a signal
  // that was sent (abort, kill) is sent again and arrives once the handler has returned.
  ::sigaction(signal, &g_previous_actions[signal], nullptr);
  // A real fault has a positive si_code. kill gives SI_USER, which is 0, and raise or abort give a
  // negative code, so those need the second raise.
  if (info == nullptr || info->si_code <= 0) ::raise(signal);
}

std::string system_text(int error) { return error_text(std::error_code(error, std::generic_category())); }

// The first line of /proc/<pid>/<name>; empty when it cannot be read.
std::string proc_line(int pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name);
  std::string line;
  std::getline(in, line);
  return line;
}

// Sets `resource` of `pid` to `soft` and, when given, `hard`, neither above the hard limit
// it has now.
[[nodiscard]] tl::expected<void, std::string> set_limit(int pid, __rlimit_resource resource, rlim_t soft,
                                                        std::optional<rlim_t> hard) {
  rlimit now{};
  if (::prlimit(pid, resource, nullptr, &now) != 0) {
    return tl::unexpected(system_text(errno));
  }
  rlimit wanted{};
  // With a current hard limit of 100, a wanted hard limit of 200 becomes 100, and a soft limit of
  // 150 is then cut to 100 as well. Asking for more than the hard limit would fail without
  // privileges.
  wanted.rlim_max = hard ? std::min(*hard, now.rlim_max) : now.rlim_max;
  wanted.rlim_cur = std::min(soft, wanted.rlim_max);
  if (::prlimit(pid, resource, &wanted, nullptr) != 0) {
    return tl::unexpected(system_text(errno));
  }
  return {};
}

}  // namespace

int process_id() { return ::getpid(); }

std::optional<std::string> environment_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void release_free_memory() { ::malloc_trim(0); }

IoResult<std::filesystem::path> running_program() {
  std::error_code error;
  std::string running = std::filesystem::read_symlink("/proc/self/exe", error).native();
  if (error) return tl::unexpected(error);
  // "/opt/app (deleted)" becomes "/opt/app", the path where the replacement now lies.
  if (running.ends_with(kDeletedSuffix)) running.resize(running.size() - kDeletedSuffix.size());
  return std::filesystem::path(std::move(running));
}

void on_fatal_signals(void (*handler)()) {
  static std::atomic<bool> installed{false};
  // Stored before the guard, so a later call swaps the handler without installing again. A second
  // installation would save on_fatal_signal as its own earlier action, and a fault would then
  // loop.
  g_fatal_handler = handler;
  if (installed.exchange(true)) return;
  for (const int signal : kFatalSignals) {
    struct sigaction action {};
    action.sa_sigaction = on_fatal_signal;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, &g_previous_actions[signal]);
  }
}

void sleep_in_signal_handler(std::chrono::milliseconds duration) noexcept {
  // Split because nanosleep rejects a nanosecond part of a full second or more: 1500 ms becomes 1
  // s and 500,000,000 ns.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
  const timespec wait{static_cast<time_t>(seconds.count()),
                      static_cast<long>(std::chrono::nanoseconds(duration - seconds).count())};
  ::nanosleep(&wait, nullptr);
}

bool is_executable(const std::filesystem::path& path) { return ::access(path.c_str(), X_OK) == 0; }

std::string restart_as(const std::filesystem::path& program, char* const argv[]) {
  ::execv(program.c_str(), argv);
  // Reached only when execv failed, since on success the new program has replaced this one.
  return error_text(std::error_code(errno, std::generic_category()));
}

// argv must hold at least the program, given as a path, because posix_spawn does not search PATH.
// Standard output and standard error arrive mixed in one pipe, and about the last kept_output
// bytes are returned.
tl::expected<ProgramRun, std::string> run_program(const std::vector<std::string>& argv, std::size_t kept_output) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return tl::unexpected(system_text(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The copies made by dup2 lack the close-on-exec flag, so descriptors 1 and 2 survive into the
  // program while the pipe's own descriptors do not.
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  // The child keeps none of our other files (the downloads, the log) open.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t child = 0;
  // posix_spawn returns the error number instead of setting errno, so the result itself is turned
  // into text below.
  const int spawned = ::posix_spawn(&child, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    return tl::unexpected(fmt::format("Cannot start {}: {}", argv[0], system_text(spawned)));
  }

  ProgramRun run;
  char buffer[4096];
  // Reads until every copy of the write end is closed, which is why the parent closed its own
  // first. A grandchild that inherited the output keeps this loop waiting even after the child has
  // ended.
  while (true) {
    const ssize_t got = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    run.output.append(buffer, static_cast<std::size_t>(got));
    // Trimming only past twice the limit avoids moving the tail on each read. With kept_output at
    // 1000, the text is cut to its last 1000 bytes once it exceeds 2000.
    if (run.output.size() > 2 * kept_output) run.output.erase(0, run.output.size() - kept_output);
  }
  ::close(pipe_fds[0]);
  if (run.output.size() > kept_output) run.output.erase(0, run.output.size() - kept_output);

  int status = 0;
  // Waiting comes after the pipe is drained; the other way round, a child blocked on a full pipe
  // would never exit.
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return tl::unexpected(fmt::format("Cannot wait for {}: {}", argv[0], system_text(errno)));
  }
  // Follows the shell's convention: a child killed by SIGKILL, signal 9, gives 137.
  run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

// On success the caller owns both the returned socket and the duty to collect the child.
tl::expected<SocketChild, std::string> start_socket_child(const std::filesystem::path& program,
                                                          const std::vector<std::string>& argv) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    return tl::unexpected(error_text(std::error_code(errno, std::generic_category())));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A socket pair works in both directions, so one end serves the child as standard input and
  // standard output.
  posix_spawn_file_actions_adddup2(&actions, ends[1], 0);
  posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The calling thread's blocked signals and ignored ones must not reach the child.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  // Group 0 puts the child in a new group of its own, so Ctrl+C in the terminal does not reach it
  // along with the parent.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> arguments = argv;
  if (arguments.empty()) arguments.push_back(program.native());
  std::vector<char*> pointers;
  // These pointers lead into the strings of arguments, which must stay unchanged until the spawn
  // is done.
  for (std::string& argument : arguments) pointers.push_back(argument.data());
  pointers.push_back(nullptr);

  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, pointers.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(ends[1]);
  // The parent's copy of the child's end is closed by now; otherwise the child's exit would not
  // show as end of stream on ends[0].
  if (spawned != 0) {
    ::close(ends[0]);
    return tl::unexpected(error_text(std::error_code(spawned, std::generic_category())));
  }
  return SocketChild{pid, ends[0]};
}

tl::expected<ProcessMemory, std::string> process_memory(int pid) {
  // statm: every mapping, the resident pages and those of them backed by a file, in pages.
  std::uint64_t mapped = 0;
  std::uint64_t resident = 0;
  std::uint64_t shared = 0;
  // An unreadable statm gives an empty line, the extraction fails, and the caller is told that
  // there is no such process.
  if (!(std::istringstream(proc_line(pid, "statm")) >> mapped >> resident >> shared)) {
    return tl::unexpected(system_text(ESRCH));
  }
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  // Resident 300 and shared 100 pages of 4096 bytes give 819,200 bytes. The min keeps the unsigned
  // subtraction from wrapping.
  return ProcessMemory{mapped * page, (resident - std::min(shared, resident)) * page};
}

tl::expected<void, std::string> limit_address_space(int pid, std::uint64_t soft, std::optional<std::uint64_t> hard) {
  return set_limit(pid, RLIMIT_AS, soft, hard);
}

tl::expected<void, std::string> limit_cpu_time_from_now(int pid, std::chrono::seconds budget) {
  // The process's CPU clock counts what RLIMIT_CPU is measured against: all of its threads.
  clockid_t clock{};
  timespec used{};
  if (const int error = ::clock_getcpuclockid(pid, &clock); error != 0) return tl::unexpected(system_text(error));
  if (::clock_gettime(clock, &used) != 0) return tl::unexpected(system_text(errno));
  // The limit counts whole seconds since the process started, so time already used is added,
  // rounded up: 2.3 s used and a budget of 5 give 8.
  const auto used_seconds = static_cast<std::uint64_t>(used.tv_sec) + (used.tv_nsec > 0 ? 1 : 0);
  return set_limit(pid, RLIMIT_CPU, used_seconds + static_cast<std::uint64_t>(budget.count()), std::nullopt);
}

void close_descriptor(int fd) { ::close(fd); }

bool send_all(int socket, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that could end
    // this process.
    const ssize_t n = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Bytes that arrived before a timeout or a close are in the buffer, but their number is not
// reported, so the stream cannot be resumed from there.
Received receive_exact(int socket, std::span<char> buffer, Clock::time_point deadline) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    // Rounded up so that 0.4 ms left still waits 1 ms instead of counting as expired.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Received::TimedOut;
    pollfd ready{socket, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno != EINTR) return Received::Closed;
    // A timeout or an interruption goes back to the top, where the remaining time is worked out
    // anew.
    if (polled <= 0) continue;
    const ssize_t n = ::recv(socket, buffer.data() + done, buffer.size() - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Received::Closed;
    done += static_cast<std::size_t>(n);
  }
  return Received::Done;
}

std::string describe(const ChildExit& exit) {
  switch (exit.kind) {
    case ChildExit::Kind::Killed: {
      // The system's answer to a child past its CPU time limit.
      if (exit.value == SIGXCPU) return "used up its CPU time";
      // Gives the name without its prefix, such as KILL, or null for a number it does not know.
      const char* name = sigabbrev_np(exit.value);
      return name != nullptr ? fmt::format("was killed by signal SIG{}", name)
                             : fmt::format("was killed by signal {}", exit.value);
    }
    case ChildExit::Kind::Exited: return fmt::format("exited with status {}", exit.value);
    case ChildExit::Kind::Unknown: break;
  }
  return "ended";
}

void kill_process(int pid) { ::kill(pid, SIGKILL); }

// nullopt means the child is still running. Zero patience checks once without sleeping. Once an
// exit is returned, the pid is released and must not be waited for again.
std::optional<ChildExit> wait_for_exit(int pid, std::chrono::milliseconds patience) {
  const auto until = Clock::now() + patience;
  for (;;) {
    int status = 0;
    const pid_t waited = ::waitpid(pid, &status, WNOHANG);
    if (waited == pid) return exit_of(status);
    // There is nothing to wait for, for example because the child was already collected, so its
    // end is reported without details.
    if (waited < 0 && errno != EINTR) return ChildExit{};
    if (Clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void reap(int pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// A count below the buffer's size means end of input or an error, which the caller cannot tell
// apart here.
std::size_t read_fully(int fd, std::span<char> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t n = ::read(fd, buffer.data() + done, buffer.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// On false, part of the bytes may already have been written.
bool write_fully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void exit_when_hung_up(int fd) {
  std::thread([fd] {
    // POLLRDHUP reports that the peer of a stream socket closed it or shut down its writing side.
    // Pending data does not wake the thread, so other code can go on reading fd, which must stay
    // open. _exit then ends the process without running destructors or exit handlers.
    pollfd peer{fd, POLLRDHUP, 0};
    while (::poll(&peer, 1, -1) < 0 && errno == EINTR) {
    }
    ::_exit(0);
  }).detach();
}

}  // namespace quarvelline::platform
