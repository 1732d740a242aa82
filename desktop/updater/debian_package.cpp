#include "desktop/updater/debian_package.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

extern char** environ;

namespace quarvelline {
namespace {

constexpr std::size_t kKeptOutput = 64 * 1024;
constexpr const char* kDpkgDeb = "/usr/bin/dpkg-deb";
// pkexec's own exit statuses: the user dismissed the dialog, or no permission could be had.
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecNotAuthorised = 127;

std::string errno_text(int error) { return std::system_category().message(error); }

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The last line of a program's output that says something.
std::string last_line(std::string_view output) {
  const std::vector<std::string_view> lines = split_lines(output);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string_view line = *it;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (!line.empty()) return std::string(line);
  }
  return {};
}

}  // namespace

Result<ProgramRun> run_program(const std::vector<std::string>& argv) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail(errno_text(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  // The child keeps none of our other files (the downloads, the log) open.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t child = 0;
  const int spawned = posix_spawn(&child, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    return fail(fmt::format("Cannot start {}: {}", argv[0], errno_text(spawned)));
  }

  ProgramRun run;
  char buffer[4096];
  while (true) {
    const ssize_t got = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    run.output.append(buffer, static_cast<std::size_t>(got));
    if (run.output.size() > 2 * kKeptOutput) run.output.erase(0, run.output.size() - kKeptOutput);
  }
  ::close(pipe_fds[0]);
  if (run.output.size() > kKeptOutput) run.output.erase(0, run.output.size() - kKeptOutput);

  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return fail(fmt::format("Cannot wait for {}: {}", argv[0], errno_text(errno)));
  }
  run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

Result<DebianPackageFields> read_debian_package_fields(const std::filesystem::path& package) {
  auto run =
      run_program({kDpkgDeb, "--show", "--showformat=${Package}\\n${Version}\\n${Architecture}\\n", package.string()});
  if (!run) return fail(run.error());
  const std::vector<std::string_view> lines = split_lines(run->output);
  if (run->exit_status != 0 || lines.size() != 3) {
    return fail(fmt::format("The update is not a readable Debian package: {}", last_line(run->output)));
  }
  return DebianPackageFields{std::string(lines[0]), std::string(lines[1]), std::string(lines[2])};
}

PkexecAptInstaller::PkexecAptInstaller(std::filesystem::path pkexec, std::filesystem::path apt_get)
    : pkexec_(std::move(pkexec)), apt_get_(std::move(apt_get)) {}

std::vector<std::string> PkexecAptInstaller::command(const std::filesystem::path& package) const {
  // apt-get takes a path to a package file (never an option: the path is absolute) and
  // waits up to two minutes for another package manager to finish.
  return {pkexec_.string(),
          apt_get_.string(),
          "install",
          "-y",
          "--no-install-recommends",
          "-o",
          "DPkg::Lock::Timeout=120",
          std::filesystem::absolute(package).string()};
}

Status PkexecAptInstaller::install(const std::filesystem::path& package) {
  auto run = run_program(command(package));
  if (!run)
    return fail(fmt::format("Cannot ask for the administrator's permission to install the update: {}", run.error()));
  switch (run->exit_status) {
    case 0: return {};
    case kPkexecDismissed: return fail("The update was not installed: the administrator's permission was not given");
    case kPkexecNotAuthorised:
      return fail(fmt::format("The update was not installed: the administrator's permission could not be obtained ({})",
                              last_line(run->output)));
    default:
      return fail(fmt::format("Installing the update failed (apt-get exit status {}): {}", run->exit_status,
                              last_line(run->output)));
  }
}

}  // namespace quarvelline
