// The Debian package side of an update: reading a package's control fields, and installing a
// package with the administrator's permission, asked for by pkexec, through apt-get (which
// also brings in any new dependency). Both start programs and wait for them; any thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "util/result.h"

namespace quarvelline {

struct DebianPackageFields {
  std::string package;
  std::string version;
  std::string architecture;

  friend bool operator==(const DebianPackageFields&, const DebianPackageFields&) = default;
};

// The control fields of a package file, read by dpkg-deb.
[[nodiscard]] Result<DebianPackageFields> read_debian_package_fields(const std::filesystem::path& package);

class PackageInstaller {
 public:
  virtual ~PackageInstaller() = default;
  // Installs the package file; a failure is a text for the user.
  [[nodiscard]] virtual Status install(const std::filesystem::path& package) = 0;
};

// `pkexec apt-get install -y <package>`: the desktop's authentication agent asks for the
// administrator's permission. The programs' paths can be replaced (tests).
class PkexecAptInstaller final : public PackageInstaller {
 public:
  explicit PkexecAptInstaller(std::filesystem::path pkexec = "/usr/bin/pkexec",
                              std::filesystem::path apt_get = "/usr/bin/apt-get");
  [[nodiscard]] Status install(const std::filesystem::path& package) override;

  // The command line install() runs.
  std::vector<std::string> command(const std::filesystem::path& package) const;

 private:
  const std::filesystem::path pkexec_;   // Constant after construction
  const std::filesystem::path apt_get_;  // Constant after construction
};

}  // namespace quarvelline
