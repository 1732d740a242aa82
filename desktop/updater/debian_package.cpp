#include "desktop/updater/debian_package.h"

#include <fmt/format.h>

#include "platform/file.h"
#include "platform/process.h"

namespace quarvelline {
namespace {

constexpr std::size_t kKeptOutput = 64 * 1024;
constexpr const char* kDpkgDeb = "/usr/bin/dpkg-deb";
// pkexec's own exit statuses: the user dismissed the dialog, or no permission could be had.
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecNotAuthorised = 127;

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

Result<DebianPackageFields> read_debian_package_fields(const std::filesystem::path& package) {
  auto run = platform::run_program(
      {kDpkgDeb, "--show", "--showformat=${Package}\\n${Version}\\n${Architecture}\\n", package.string()}, kKeptOutput);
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
  // apt-get takes a path to a package file (never an option: the path is absolute, or starts
  // with ./ when the working folder cannot be read) and waits up to two minutes for another
  // package manager to finish.
  return {pkexec_.string(),
          apt_get_.string(),
          "install",
          "-y",
          "--no-install-recommends",
          "-o",
          "DPkg::Lock::Timeout=120",
          platform::absolute(package).value_or(std::filesystem::path(".") / package).string()};
}

Status PkexecAptInstaller::install(const std::filesystem::path& package) {
  auto run = platform::run_program(command(package), kKeptOutput);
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
