/*
 * Covers launch at login from the desktop entry file up to the setting that controls it. The first
 * tests use real entry files in a temporary folder: text is generated, written, read back and
 * judged as enabled, off or foreign. Some of them change PATH or XDG_CONFIG_HOME for the whole
 * process and put the value back before they end. The last test replaces the file with a fake, so
 * that read and change errors can be produced, and checks which log entry and state each
 * combination of state and setting leads to.
 */
#include "app/autostart.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "activity/activity_log.h"
#include "support/fake_shell.h"
#include "support/temp_dir.h"

namespace quarvelline {
namespace {

using testing::FakeAutostart;
using testing::read_file;
using testing::TempDir;

namespace fs = std::filesystem;

TEST(XdgAutostart, EnableWritesTheEntryAndDisableRemovesIt) {
  TempDir dir;
  XdgAutostart autostart(dir / "autostart" / kAutostartFileName, "/usr/bin/quarvelline");

  // A missing entry file is a normal state, not an error.
  EXPECT_EQ(autostart.state(), AutostartState::Off);
  ASSERT_TRUE(autostart.enable());
  EXPECT_EQ(autostart.state(), AutostartState::Enabled);
  // Compared byte for byte, so key order and the final line break count too.
  EXPECT_EQ(read_file(autostart.entry_file()),
            "[Desktop Entry]\nType=Application\nName=Quarvelline\nTryExec=/usr/bin/quarvelline\n"
            "Exec=/usr/bin/quarvelline\nTerminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
  ASSERT_TRUE(autostart.enable());  // replaces
  ASSERT_TRUE(autostart.disable());
  EXPECT_EQ(autostart.state(), AutostartState::Off);
  EXPECT_TRUE(autostart.disable());  // nothing to remove
}

// The two keys are escaped differently. Exec goes through two layers: quoting puts a backslash
// before a special character, then the string rule doubles every backslash. So $ is stored with
// two backslashes before it, and a single backslash is stored as four. TryExec only has the string
// rule, so $ stays plain and a backslash becomes two. A percent sign is doubled in Exec alone,
// where it would otherwise begin a field code.
TEST(XdgAutostart, ExecQuotesAndEscapesThePathAndReadsItBack) {
  struct Case {
    // The expected values include the key names, so they can be searched for as complete lines.
    std::string path, exec, try_exec;
  };
  const std::vector<Case> cases{
      {"/usr/bin/quarvelline", "Exec=/usr/bin/quarvelline", "TryExec=/usr/bin/quarvelline"},
      {"/opt/My Apps/quarvelline", "Exec=\"/opt/My Apps/quarvelline\"", "TryExec=/opt/My Apps/quarvelline"},
      {"/opt/a$b/q", "Exec=\"/opt/a\\\\$b/q\"", "TryExec=/opt/a$b/q"},
      {"/opt/back\\slash/q", "Exec=\"/opt/back\\\\\\\\slash/q\"", "TryExec=/opt/back\\\\slash/q"},
      {"/opt/100%/q", "Exec=/opt/100%%/q", "TryExec=/opt/100%/q"},
      {"/opt/say \"hi\"/q", "Exec=\"/opt/say \\\\\"hi\\\\\"/q\"", "TryExec=/opt/say \"hi\"/q"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto text = autostart_entry_text(c.path);
    ASSERT_TRUE(text) << text.error();
    // The line breaks on both sides make this match whole lines only, with TryExec directly above
    // Exec.
    EXPECT_NE(text->find("\n" + c.try_exec + "\n" + c.exec + "\n"), std::string::npos) << *text;
    // Skips the five characters of "Exec=". Reading the value must undo both escaping layers and
    // give the original path.
    EXPECT_EQ(exec_program(c.exec.substr(5)), c.path);
  }
  // An entry is read line by line, so a path containing a line break is refused.
  EXPECT_FALSE(autostart_entry_text("/opt/two\nlines"));
  // Leading spaces are skipped, and arguments and field codes after the program are dropped.
  EXPECT_EQ(exec_program("  /usr/bin/q --hidden %U"), "/usr/bin/q");
  // The escape \s turns into a space before the quotes are read. Inside quotes that space belongs
  // to the path; the next line has the same text without quotes, where it splits the command.
  EXPECT_EQ(exec_program("\"/opt/My\\sApps/q\""), "/opt/My Apps/q");
  EXPECT_EQ(exec_program("/opt/My\\sApps/q"), "/opt/My");  // an unquoted space ends the program
  EXPECT_EQ(exec_program(""), "");
}

// The state as the desktop sees the entry: switched off by its startup settings, or naming
// a program that is not this one, counts as not enabled, and enabling repairs it.
TEST(XdgAutostart, StateReadsTheEntryAsTheDesktopDoes) {
  TempDir dir;
  const fs::path program = dir / "bin" / "quarvelline";
  // The program has to exist and be executable for the bare name in one of the cases to be found
  // on PATH.
  testing::write_file(program, "#!/bin/sh\n");
  fs::permissions(program, fs::perms::owner_all);
  const std::string exec = "Exec=" + program.string() + "\n";
  const std::string head = "[Desktop Entry]\nType=Application\nName=Quarvelline\n";
  // Values are read leniently: "Hidden = True", with spaces and a capital, still switches the
  // entry off. The same key in another group does not count. An entry without an Exec line, even
  // an empty file, is Foreign rather than Off, because a file is there but does not start this
  // program.
  const std::vector<std::pair<std::string, AutostartState>> cases{
      {head + exec, AutostartState::Enabled},
      {head + exec + "X-GNOME-Autostart-enabled=false\n", AutostartState::Off},
      {head + exec + "Hidden = True\n", AutostartState::Off},
      {head + exec + "[Desktop Action quiet]\nHidden=true\n", AutostartState::Enabled},
      {head + "Exec=\"" + program.string() + "\" --minimized\n", AutostartState::Enabled},
      {head + "Exec=quarvelline\n", AutostartState::Enabled},  // found on PATH
      {head + "Exec=/opt/old/quarvelline\n", AutostartState::Foreign},
      {head, AutostartState::Foreign},
      {"", AutostartState::Foreign},
  };
  const char* saved_path = std::getenv("PATH");
  // Copied now because setenv may invalidate the pointer. PATH is then narrowed to the test's own
  // folder, so a copy installed on the machine cannot be picked up.
  const std::string previous_path = saved_path != nullptr ? saved_path : "";
  ::setenv("PATH", (dir / "bin").c_str(), 1);
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    XdgAutostart autostart(dir / "autostart" / kAutostartFileName, program);
    testing::write_file(autostart.entry_file(), text);
    EXPECT_EQ(autostart.state(), expected);

    // A new log for each case, so the count below covers this sync alone.
    ActivityLog activity;
    // Run after the first state check, since it may rewrite the entry. Off and Foreign entries are
    // repaired with one log entry, while an enabled one is left without any.
    sync_autostart(autostart, true, activity);
    EXPECT_EQ(autostart.state(), AutostartState::Enabled);
    EXPECT_EQ(activity.recent(10).size(), expected == AutostartState::Enabled ? 0u : 1u);
  }
  ::setenv("PATH", previous_path.c_str(), 1);
}

TEST(XdgAutostart, ForCurrentUserUsesXdgConfigHomeAndTheInstalledPathOfThisExecutable) {
  TempDir dir;
  // On Linux this link names the program that is running, here the test binary.
  const fs::path running = fs::read_symlink("/proc/self/exe");
  fs::create_directories(dir / "usr/bin");
  fs::create_symlink(running, dir / "usr/bin/quarvelline");  // the same file under another name
  testing::write_file(dir / "usr/bin/other", "");

  const char* saved = std::getenv("XDG_CONFIG_HOME");
  // Keeps an unset variable apart from an empty one, so it can be restored exactly.
  const std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  auto autostart = XdgAutostart::for_current_user();
  auto installed = XdgAutostart::for_current_user(dir / "usr/bin/quarvelline");
  auto elsewhere = XdgAutostart::for_current_user(dir / "usr/bin/other");
  // Restored before the assertions, because a failed ASSERT returns at once and would leave the
  // variable changed for later tests.
  if (previous) {
    ::setenv("XDG_CONFIG_HOME", previous->c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
  ASSERT_TRUE(autostart) << autostart.error();
  EXPECT_EQ(autostart->entry_file(), dir / "autostart/com.quarvelline.app.desktop");
  EXPECT_EQ(autostart->executable(), running);
  ASSERT_TRUE(installed && elsewhere);
  // The given path is kept because it leads to the running file. "other" is a different file, so
  // that object falls back to the running path.
  EXPECT_EQ(installed->executable(), dir / "usr/bin/quarvelline");
  EXPECT_EQ(elsewhere->executable(), running);
  // Still writes to the temporary folder although the variable is already restored: the entry path
  // was fixed when the object was created.
  ASSERT_TRUE(installed->enable());
  EXPECT_NE(read_file(installed->entry_file()).find("Exec=" + (dir / "usr/bin/quarvelline").string() + "\n"),
            std::string::npos);
}

// A match between state and setting logs nothing, and Foreign is treated like a mismatch in both
// directions. If the state cannot be read, no change is tried and a warning is logged. If a change
// fails, an error is logged and the state stays as it was.
TEST(SyncAutostart, EntriesByStateAndSetting) {
  using enum AutostartState;
  struct Case {
    AutostartState state;
    bool start_on_boot;
    std::optional<std::string> read_error;
    std::optional<std::string> change_error;
    std::vector<std::string> entries;  // "level category message"
    AutostartState state_after;
  };
  const std::vector<Case> cases{
      {Enabled, true, {}, {}, {}, Enabled},
      {Off, false, {}, {}, {}, Off},
      {Off, true, {}, {}, {"Info ConfigChanged Autostart enabled: Quarvelline will launch on login"}, Enabled},
      {Foreign, true, {}, {}, {"Info ConfigChanged Autostart enabled: Quarvelline will launch on login"}, Enabled},
      {Enabled, false, {}, {}, {"Info ConfigChanged Autostart disabled"}, Off},
      {Foreign, false, {}, {}, {"Info ConfigChanged Autostart disabled"}, Off},
      {Off, true, "bus", {}, {"Warn General Could not read autostart state: bus"}, Off},
      {Off, true, {}, "denied", {"Error General Failed to enable autostart: denied"}, Off},
      {Enabled, false, {}, "denied", {"Error General Failed to disable autostart: denied"}, Enabled},
  };
  for (const Case& c : cases) {
    FakeAutostart autostart;
    autostart.current = c.state;
    autostart.read_error = c.read_error;
    autostart.change_error = c.change_error;
    ActivityLog activity;
    sync_autostart(autostart, c.start_on_boot, activity);
    std::vector<std::string> entries;
    for (const auto& entry : activity.recent(10)) {
      EXPECT_FALSE(entry.details.has_value());
      // Joins level, category and message into one string, so a single comparison checks all three
      // and the order of the entries.
      entries.push_back(fmt::format("{} {} {}", activity_level_name(entry.level),
                                    activity_category_name(entry.category), entry.message));
    }
    EXPECT_EQ(entries, c.entries);
    EXPECT_EQ(autostart.current, c.state_after);
  }
}

}  // namespace
}  // namespace quarvelline
