// The running process and the programs it starts: its id, its environment and program
// file, and child processes that talk over one socket, with the byte exchange on such a
// socket for both ends. Every function may be called from any thread; one descriptor is
// used by one thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "platform/file.h"

namespace quarvelline::platform {

// This process's id.
int process_id();

// The value of an environment variable; nothing when it is not set.
std::optional<std::string> environment_variable(const char* name);

// The program file this process runs. When that file was replaced since the process
// started (a package upgrade), the path it had.
IoResult<std::filesystem::path> running_program();

// Hands the pages the memory allocator holds free back to the system; the process's memory
// then counts only what is in use. Walks every arena, so it takes a few milliseconds on a
// large heap; call it after large data went away.
void release_free_memory();

// True when `path` names a file this process may execute.
bool is_executable(const std::filesystem::path& path);

// Runs `program` in place of this process (the same process id, environment and open
// descriptors but those marked close-on-exec) with the argument list `argv`, null-terminated
// as main() receives it. Returns only when that fails, with the system's text.
std::string restart_as(const std::filesystem::path& program, char* const argv[]);

// A program run to its end.
struct ProgramRun {
  int exit_status = 0;  // 128 + the signal's number when a signal ended it
  std::string output;   // standard output and standard error together, the last `kept_output` bytes
};

// Runs `argv` (argv[0] a path) with standard input from /dev/null, the environment of this
// process and none of its other descriptors, collects its output and waits for it to end.
// Fails only when the program cannot be started ("Cannot start {argv[0]}: {system's text}")
// or waited for.
[[nodiscard]] tl::expected<ProgramRun, std::string> run_program(const std::vector<std::string>& argv,
                                                                std::size_t kept_output);

// Calls `handler` when a fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) arrives,
// then lets the signal take the course it had before: a fault happens again once the
// handler returns, a signal that was sent (abort, kill) is sent again. `handler` must be
// safe to run inside a signal handler. Later calls replace the handler.
void on_fatal_signals(void (*handler)());
// Sleeps; safe to call inside a signal handler.
void sleep_in_signal_handler(std::chrono::milliseconds duration) noexcept;

// A child process whose standard input and output are one end of a socket pair.
struct SocketChild {
  int pid = -1;
  int socket = -1;  // our end, close-on-exec: no other child inherits it
};

// Starts `program` with the argument list `argv` (its name first; empty: the program's
// path alone) and the environment of this process. The child has its end of a new socket
// pair as standard input and output, standard error on /dev/null and no other descriptor
// of ours; no signal blocked and every signal at its default action; and a process group
// of its own, so a terminal's Ctrl-C does not stop it. Fails with the system's text.
[[nodiscard]] tl::expected<SocketChild, std::string> start_socket_child(const std::filesystem::path& program,
                                                                        const std::vector<std::string>& argv);

// What the child `pid` has mapped, which is what RLIMIT_AS is measured against, and how much
// of it is resident and not backed by a file: the memory that is its own.
struct ProcessMemory {
  std::uint64_t mapped_bytes = 0;
  std::uint64_t private_bytes = 0;
};
[[nodiscard]] tl::expected<ProcessMemory, std::string> process_memory(int pid);

// Bounds the address space of the child `pid` to `soft` bytes, and for good to `hard` when
// given; neither goes above a hard limit it has, so a later call moves `soft` within it.
[[nodiscard]] tl::expected<void, std::string> limit_address_space(int pid, std::uint64_t soft,
                                                                  std::optional<std::uint64_t> hard);

// Lets the child `pid` use `budget` more CPU time from now, then it is sent SIGXCPU, which
// ends it. Only the soft limit moves, so a later call can give it a new budget.
[[nodiscard]] tl::expected<void, std::string> limit_cpu_time_from_now(int pid, std::chrono::seconds budget);

// Closes a descriptor, errors ignored.
void close_descriptor(int fd);

// Sends every byte on our end of a child's socket; false when the child is gone or the
// send fails (never SIGPIPE).
bool send_all(int socket, std::string_view bytes);

enum class Received { Done, Closed, TimedOut };
// Receives exactly buffer.size() bytes by `deadline`; Closed when the peer closed its end
// or the socket failed first.
Received receive_exact(int socket, std::span<char> buffer, std::chrono::steady_clock::time_point deadline);

// How a child ended.
struct ChildExit {
  enum class Kind { Exited, Killed, Unknown };
  Kind kind = Kind::Unknown;  // Unknown: something else reaped it
  int value = 0;              // the exit status, or the signal that killed it

  friend bool operator==(const ChildExit&, const ChildExit&) = default;
};

// "exited with status 3", "was killed by signal SIGABRT", "used up its CPU time" (SIGXCPU),
// "ended".
std::string describe(const ChildExit& exit);

// Sends SIGKILL to the child `pid`.
void kill_process(int pid);
// Waits up to `patience` for the child `pid` to end and reaps it; nothing while it runs on.
std::optional<ChildExit> wait_for_exit(int pid, std::chrono::milliseconds patience);
// Waits for the child `pid` to end, however long it takes, and reaps it.
void reap(int pid);

// The child's side of the exchange, on its standard input and output.
// Reads until the buffer is full or the input ends or fails; gives how many bytes arrived.
std::size_t read_fully(int fd, std::span<char> buffer);
// Writes every byte; false when the output fails.
bool write_fully(int fd, std::string_view bytes);
// Ends this process at once (no exit handlers run) when the other end of the socket `fd`
// hangs up, whatever the process is doing then; a detached thread watches it.
void exit_when_hung_up(int fd);

}  // namespace quarvelline::platform
