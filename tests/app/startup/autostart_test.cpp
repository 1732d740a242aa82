/*
 * Checks launch on login from the desktop entry on disk up to the setting that controls it. The
 * XdgAutostart tests write real entry files under a temporary directory and compare their text,
 * including the quoting of the Exec line. The sync_autostart test uses a fake whose reads and
 * changes can fail, then compares the activity log and the fake's final state.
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
#include "app/startup/fake_platform.h"
#include "support/temp_dir.h"

namespace quarvelline {
namespace {

using testing::FakeAutostart;
using testing::TempDir;
using testing::read_file;

namespace fs = std::filesystem;

TEST(XdgAutostart, EnableWritesTheEntryAndDisableRemovesIt) {
  TempDir dir;
  // The `autostart` folder is not made here, so enable() has to create it.
  XdgAutostart autostart(dir / "autostart" / kAutostartFileName, "/usr/bin/quarvelline");

  EXPECT_EQ(autostart.is_enabled(), false);
  ASSERT_TRUE(autostart.enable());
  EXPECT_EQ(autostart.is_enabled(), true);
  EXPECT_EQ(read_file(autostart.entry_file()),
            "[Desktop Entry]\nType=Application\nName=Quarvelline\nExec=/usr/bin/quarvelline\nTerminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
  ASSERT_TRUE(autostart.enable());  // replaces
  ASSERT_TRUE(autostart.disable());
  EXPECT_EQ(autostart.is_enabled(), false);
  EXPECT_TRUE(autostart.disable());  // nothing to remove
}

TEST(XdgAutostart, ExecQuotesAndEscapesThePath) {
  // Two layers of escaping add up. A space only forces quotes. Inside quotes `$` gets a backslash,
  // which is then doubled, so the file holds two. One backslash becomes two and then four. A
  // percent sign is doubled without quotes.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"/usr/bin/quarvelline", "Exec=/usr/bin/quarvelline"},
      {"/opt/My Apps/quarvelline", "Exec=\"/opt/My Apps/quarvelline\""},
      {"/opt/a$b/q", "Exec=\"/opt/a\\\\$b/q\""},
      {"/opt/back\\slash/q", "Exec=\"/opt/back\\\\\\\\slash/q\""},
      {"/opt/100%/q", "Exec=/opt/100%%/q"},
  };
  for (const auto& [path, line] : cases) {
    SCOPED_TRACE(path);
    auto text = autostart_entry_text(path);
    ASSERT_TRUE(text) << text.error();
    // The newlines on both sides make this match a whole line, so extra text after the path fails.
    EXPECT_NE(text->find("\n" + line + "\n"), std::string::npos) << *text;
  }
  // A line break would split the entry line, so such a path is refused instead of escaped.
  EXPECT_FALSE(autostart_entry_text("/opt/two\nlines"));
}

TEST(XdgAutostart, ForCurrentUserUsesXdgConfigHomeAndThisExecutable) {
  TempDir dir;
  const char* saved = std::getenv("XDG_CONFIG_HOME");
  // The value is copied because setenv may invalidate the pointer that getenv returned.
  const std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  auto autostart = XdgAutostart::for_current_user();
  // The variable is restored before the first assertion, since a failing ASSERT leaves the test at
  // once and later tests would see the temporary folder.
  if (previous) {
    ::setenv("XDG_CONFIG_HOME", previous->c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
  ASSERT_TRUE(autostart) << autostart.error();
  EXPECT_EQ(autostart->entry_file(), dir / "autostart/com.quarvelline.app.desktop");
  ASSERT_TRUE(autostart->enable());
  EXPECT_NE(read_file(autostart->entry_file()).find("Exec=" + fs::read_symlink("/proc/self/exe").string() + "\n"),
            std::string::npos);
}

TEST(SyncAutostart, EntriesByStateAndSetting) {
  struct Case {
    bool enabled;
    bool start_on_boot;
    std::optional<std::string> read_error;
    std::optional<std::string> change_error;
    std::vector<std::string> entries;  // "level category message"
    bool enabled_after;
  };
  // Matching state and setting log nothing. A failed read gives a warning and no change, even
  // though the setting asks for one. A failed change gives an error and leaves the old state.
  const std::vector<Case> cases{
      {true, true, {}, {}, {}, true},
      {false, false, {}, {}, {}, false},
      {false, true, {}, {}, {"Info ConfigChanged Autostart enabled: Quarvelline will launch on login"}, true},
      {true, false, {}, {}, {"Info ConfigChanged Autostart disabled"}, false},
      {false, true, "bus", {}, {"Warn General Could not read autostart state: bus"}, false},
      {false, true, {}, "denied", {"Error General Failed to enable autostart: denied"}, false},
      {true, false, {}, "denied", {"Error General Failed to disable autostart: denied"}, true},
  };
  for (const Case& c : cases) {
    FakeAutostart autostart;
    autostart.enabled = c.enabled;
    autostart.read_error = c.read_error;
    autostart.change_error = c.change_error;
    ActivityLog activity;
    sync_autostart(autostart, c.start_on_boot, activity);
    std::vector<std::string> entries;
    // The limit of 10 is above the one entry a case expects at most, so surplus entries would
    // show.
    for (const auto& entry : activity.recent(10)) {
      EXPECT_FALSE(entry.details.has_value());
      entries.push_back(fmt::format("{} {} {}", activity_level_name(entry.level),
                                    activity_category_name(entry.category), entry.message));
    }
    EXPECT_EQ(entries, c.entries);
    EXPECT_EQ(autostart.enabled, c.enabled_after);
  }
}

}  // namespace
}  // namespace quarvelline
