// Reading packages with dpkg-deb, and the pkexec/apt-get installer against a stand-in pkexec.
#include "desktop/updater/debian_package.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "update_server_helpers.h"

namespace quarvelline {
namespace {

namespace fs = std::filesystem;

TEST(DebianPackage, ReadsTheControlFieldsOfAPackageAndRefusesAnythingElse) {
  testing::TempDir dir;
  const fs::path package = testing::make_debian_package(dir.path(), "quarvelline", "1.0.0~rc.1", "amd64");
  EXPECT_EQ(read_debian_package_fields(package), (DebianPackageFields{"quarvelline", "1.0.0~rc.1", "amd64"}));

  // The text starts with the magic line of an ar archive, which a Debian package also has, but no
  // valid member follows it. A look at the first bytes alone would not be enough to refuse it.
  testing::write_file(dir / "plain.deb", "!<arch>\nnot really\n");
  const auto plain = read_debian_package_fields(dir / "plain.deb");
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().starts_with("The update is not a readable Debian package: ")) << plain.error();
  EXPECT_FALSE(read_debian_package_fields(dir / "missing.deb"));
}

TEST(PkexecAptInstaller, RunsAptGetThroughPkexecAndExplainsEachFailure) {
  testing::TempDir dir;
  const fs::path arguments = dir / "arguments";
  // Stands in for pkexec: keeps its arguments, says something, exits with the status in "status".
  testing::write_file(dir / "pkexec", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + arguments.string() +
                                          "'\necho 'Reading package lists...'\necho 'E: the last words' >&2\n"
                                          "echo\nexit $(cat '" +
                                          (dir / "status").string() + "')\n");
  fs::permissions(dir / "pkexec", fs::perms::owner_all);
  // The second path is only handed on as the first argument, so the real apt-get is not run here.
  PkexecAptInstaller installer(dir / "pkexec", "/usr/bin/apt-get");

  // For 126 the expected text leaves out the program's output, while 127 and 100 quote it. The
  // script ends with a blank line, so the quoted words must be the last line that is not empty.
  const struct {
    int status;
    std::string error;  // empty: installed
  } cases[] = {
      {0, ""},
      {126, "The update was not installed: the administrator's permission was not given"},
      {127, "The update was not installed: the administrator's permission could not be obtained (E: the last words)"},
      {100, "Installing the update failed (apt-get exit status 100): E: the last words"},
  };
  for (const auto& c : cases) {
    // The script reads this file as it exits, so one script serves all four cases.
    testing::write_file(dir / "status", std::to_string(c.status));
    const Status installed = installer.install(dir / "update dir/quarvelline_1.0.0_amd64.deb");
    EXPECT_EQ(installed ? std::string() : installed.error(), c.error) << c.status;
  }
  // Each run overwrites the file, so this is the last run's list, one argument a line. The folder
  // name holds a space, and the path still arrives as one argument.
  EXPECT_EQ(testing::read_file(arguments),
            "/usr/bin/apt-get\ninstall\n-y\n--no-install-recommends\n-o\nDPkg::Lock::Timeout=120\n" +
                (dir / "update dir/quarvelline_1.0.0_amd64.deb").string() + "\n");

  // A program that cannot be started has no exit status to explain, so it gets a message of its
  // own.
  const Status missing = PkexecAptInstaller(dir / "no-pkexec").install(dir / "x.deb");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(
      missing.error().starts_with("Cannot ask for the administrator's permission to install the update: Cannot start "))
      << missing.error();
}

}  // namespace
}  // namespace quarvelline
