#include "app/commands/launcher.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

namespace quarvelline {

namespace {

std::string errno_text(int error) { return std::system_category().message(error); }

bool is_executable_file(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// The program's full path: as given when it names a path, else the first executable match
// on PATH. Resolved before forking so the children only call async-signal-safe functions.
std::optional<std::string> resolve_program(const std::string& program) {
  if (program.find('/') != std::string::npos) {
    if (is_executable_file(program)) return program;
    return std::nullopt;
  }
  const char* search = std::getenv("PATH");
  std::string_view rest = search ? search : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const std::size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + program;
    if (is_executable_file(candidate)) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

void report_errno_and_exit(int fd) {
  const int error = errno;
  [[maybe_unused]] const ssize_t written = ::write(fd, &error, sizeof error);
  ::_exit(127);
}

}  // namespace

Status ProgramLauncher::open_folder(const std::filesystem::path& folder) {
  const std::optional<std::string> executable = resolve_program(program_);
  if (!executable) return fail(errno_text(ENOENT));

  std::string program = program_;
  std::string argument = folder.native();
  std::vector<char*> argv{program.data(), argument.data(), nullptr};

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail(errno_text(errno));

  const pid_t child = ::fork();
  if (child < 0) {
    const int error = errno;
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return fail(errno_text(error));
  }
  if (child == 0) {
    ::close(pipe_fds[0]);
    const pid_t grandchild = ::fork();
    if (grandchild < 0) report_errno_and_exit(pipe_fds[1]);
    if (grandchild == 0) {
      ::setsid();
      // The file manager may live long after us: it must not keep our files (or their
      // locks) open. The error pipe is close-on-exec already and stays usable until exec.
      ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
      ::execv(executable->c_str(), argv.data());
      report_errno_and_exit(pipe_fds[1]);
    }
    ::_exit(0);
  }

  ::close(pipe_fds[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // Both write ends close on exec or exit; a complete errno means the start failed.
  int error = 0;
  ssize_t got = 0;
  do {
    got = ::read(pipe_fds[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  ::close(pipe_fds[0]);
  if (got == static_cast<ssize_t>(sizeof error)) return fail(errno_text(error));
  return {};
}

}  // namespace quarvelline
