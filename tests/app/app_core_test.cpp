/*
 * Starts the application core against a fake shell and a temporary data folder, then checks what
 * start-up leaves behind. The core reads its configuration, trims old logs and sweeps stale
 * partial files during set-up, so a test has to put its files and fake state in place before it
 * calls start(). What the core then does shows up in three places: counters and events on the fake
 * shell, the managed state behind the returned core, and the files left on disk. A separate test
 * at the end covers how the data folder is derived from the environment.
 */
#include "app/app_core.h"

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "support/fake_shell.h"
#include "support/temp_dir.h"

namespace quarvelline {
namespace {

using testing::activity_messages;
using testing::FakePipeline;
using testing::FakeShell;
using testing::TempDir;
using testing::test_options;
using testing::write_file;

namespace fs = std::filesystem;

AppConfig configured(bool onboarding_completed) {
  AppConfig config = AppConfig::built_in();
  config.general.onboarding_completed = onboarding_completed;
  return config;
}

// Written with the configuration's own serialiser, so a loaded configuration can be compared as a
// whole with the one the test built.
void write_config(const fs::path& file, const AppConfig& config) { write_file(file, config.to_pretty_json()); }

// A log file of `size` bytes (sparse) last written `age` ago.
void write_log(const fs::path& file, std::uintmax_t size, std::chrono::hours age) {
  // The file must exist before it can be resized.
  write_file(file, "");
  fs::resize_file(file, size);
  // Set last, because resizing updates the modification time and would make every log look new.
  // The time comes from the file clock, the one that last_write_time works with.
  fs::last_write_time(file, fs::file_time_type::clock::now() - age);
}

// Members are built in declaration order, and each path or fake depends on the one above it: data
// needs root, and shell needs data. A core is a local of its test, so it is destroyed before the
// shell it still calls.
class AppCoreSetup : public ::testing::Test {
 protected:
  Result<std::unique_ptr<AppCore>> start() { return AppCore::setup(shell, test_options(diagnostics, runner)); }

  TempDir root;
  fs::path data = root / "appdata";
  FakeShell shell{data};
  std::shared_ptr<FakePipeline> runner = std::make_shared<FakePipeline>();
  std::ostringstream diagnostics;
};

// With no config.json the built-in settings apply. They leave the tour unfinished, so the window
// opens, and they ask for launch at login, so autostart goes from off to enabled.
TEST_F(AppCoreSetup, FirstStartShowsTheWindowLogsTheStartAndEnablesLaunchAtLogin) {
  auto core = start();
  ASSERT_TRUE(core) << core.error();

  EXPECT_TRUE(fs::is_directory(data / "logs"));
  EXPECT_EQ(shell.window_shown, 1);
  EXPECT_EQ(shell.trays_created, 1);
  EXPECT_EQ(shell.autostart_fake.current, AutostartState::Enabled);
  // The order counts: the start is logged before autostart is brought in line with the setting.
  EXPECT_EQ(activity_messages(*shell.recording),
            (std::vector<std::string>{"Quarvelline started", "Autostart enabled: Quarvelline will launch on login"}));
  EXPECT_EQ(diagnostics.str(), "");

  const ManagedState& state = (*core)->state();
  EXPECT_EQ(state.config->config, AppConfig::built_in());
  EXPECT_EQ(state.registry_path.path, data / "manifest_registry.json");
  EXPECT_TRUE(state.registry->registry.entries.empty());
  EXPECT_FALSE(state.import_manager->manager.parallel);
  EXPECT_TRUE(state.devices->values().empty());
  // An assertion rather than an expectation, since the next line indexes the list. The managed log
  // holds the same two entries that reached the shell as events, oldest first.
  ASSERT_EQ(state.activity_log.recent(10).size(), 2u);
  EXPECT_EQ(state.activity_log.recent(10)[0].category, ActivityCategory::General);
}

TEST_F(AppCoreSetup, CompletedTourKeepsTheWindowHiddenAndAgreeingLaunchAtLoginWritesNothing) {
  AppConfig config = configured(true);
  config.general.import_mode = ImportMode::Parallel;
  write_config(data / "config.json", config);
  // Already matches the built-in setting, so the sync has nothing to change. Left off, it would
  // add an "Autostart enabled" message to the list below.
  shell.autostart_fake.current = AutostartState::Enabled;

  auto core = start();
  ASSERT_TRUE(core) << core.error();

  EXPECT_EQ(shell.window_shown, 0);
  EXPECT_EQ(activity_messages(*shell.recording), std::vector<std::string>{"Quarvelline started"});
  EXPECT_TRUE((*core)->state().import_manager->manager.parallel);
  // True means the core dealt with the close request itself by hiding the window. The other event
  // returns false, and the hidden count of 1 afterwards shows it hid nothing.
  EXPECT_TRUE((*core)->on_window_event(WindowEvent::CloseRequested));
  EXPECT_FALSE((*core)->on_window_event(WindowEvent::Other));
  EXPECT_EQ(shell.window_hidden, 1);
}

TEST_F(AppCoreSetup, WithoutATrayHostTheWindowIsShownAfterTheTourToo) {
  write_config(data / "config.json", configured(true));
  // The finished tour would normally keep the window hidden, but without a tray there is no icon
  // to bring it back with.
  shell.tray_host = false;

  auto core = start();
  ASSERT_TRUE(core) << core.error();

  EXPECT_EQ(shell.window_shown, 1);
}

// A second core on the same data folder (another session of the same user, or anything
// else that runs the core) would sweep the first one's temporary files and race it on the
// registry: it is refused before it touches anything, and the folder is free again once
// the first core is gone.
TEST_F(AppCoreSetup, ASecondCoreOnTheSameDataFolderIsRefused) {
  auto first = start();
  ASSERT_TRUE(first) << first.error();

  // A shell of its own keeps the counters apart, so zero windows, trays and events can only
  // describe the refused core.
  FakeShell second_shell(data);
  auto second = AppCore::setup(second_shell, test_options(diagnostics, runner));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Quarvelline is already running with the data folder " + data.string());
  EXPECT_TRUE(second_shell.recording->events("activity-log-entry").empty());
  EXPECT_EQ(second_shell.window_shown, 0);
  EXPECT_EQ(second_shell.trays_created, 0);

  // Destroys the core but keeps the Result around it. The folder is released here, which is why
  // the third set-up succeeds.
  first->reset();
  FakeShell third_shell(data);
  auto third = AppCore::setup(third_shell, test_options(diagnostics, runner));
  EXPECT_TRUE(third) << third.error();
}

TEST_F(AppCoreSetup, BackupRecoveryWarnsAndGivesTheLogLimitsToo) {
  // Incomplete JSON, so loading the primary file fails and the backup is used.
  write_file(data / "config.json", "{");
  AppConfig backup = configured(true);
  backup.general.log_retention_days = 1;
  write_config(data / "config.json.bak", backup);
  // Both names carry a date in 2020, yet only this file goes: the age comes from the last write
  // time, not from the name. At 48 hours it is past the backup's one day but well within the
  // thirty-day default, so its removal proves which limits were used.
  write_log(data / "logs/quarvelline.log.2020-01-01", 10, std::chrono::hours(48));
  write_log(data / "logs/quarvelline.log.2020-01-03", 10, std::chrono::hours(0));

  auto core = start();
  ASSERT_TRUE(core) << core.error();

  EXPECT_EQ(
      activity_messages(*shell.recording),
      (std::vector<std::string>{"Recovered configuration from backup after the primary config file failed to load",
                                "Quarvelline started", "Autostart enabled: Quarvelline will launch on login"}));
  EXPECT_EQ((*core)->state().config->config, backup);
  EXPECT_EQ(shell.window_shown, 0);
  EXPECT_FALSE(fs::exists(data / "logs/quarvelline.log.2020-01-01"));  // older than the backup's 1 day
  EXPECT_TRUE(fs::exists(data / "logs/quarvelline.log.2020-01-03"));
}

TEST_F(AppCoreSetup, BothFilesUnreadableUseThirtyDaysAndOneHundredMiBAndTheDefaults) {
  write_file(data / "config.json", "{");
  write_file(data / "config.json.bak", "[");
  // Taken from the loader itself before start-up, so the expected message does not depend on the
  // JSON parser's wording.
  const std::string error = AppConfig::load_with_backup(data / "config.json").error();
  const std::uintmax_t mib = 1'048'576;
  // Two rules are at work. This file goes by age, 31 days against 30. The other three are young
  // enough but add up to 120 MiB, so the oldest of them is dropped, and the remaining 80 MiB fit
  // under the cap of 100.
  write_log(data / "logs/quarvelline.log.a", 1, std::chrono::hours(24 * 31));         // too old
  write_log(data / "logs/quarvelline.log.b", 40 * mib, std::chrono::hours(24 * 29));  // over the cap
  write_log(data / "logs/quarvelline.log.c", 40 * mib, std::chrono::hours(24 * 2));
  write_log(data / "logs/quarvelline.log.d", 40 * mib, std::chrono::hours(1));

  auto core = start();
  ASSERT_TRUE(core) << core.error();

  EXPECT_EQ(activity_messages(*shell.recording).at(0), "Failed to load config, using defaults: " + error);
  // The load failure must be the first event, ahead of the start message, and only a warning,
  // because start-up carries on.
  EXPECT_EQ(shell.recording->events("activity-log-entry").at(0).payload["level"], "Warn");
  EXPECT_EQ((*core)->state().config->config, AppConfig::built_in());
  EXPECT_EQ(shell.window_shown, 1);
  EXPECT_FALSE(fs::exists(data / "logs/quarvelline.log.a"));
  EXPECT_FALSE(fs::exists(data / "logs/quarvelline.log.b"));
  EXPECT_TRUE(fs::exists(data / "logs/quarvelline.log.c"));
  EXPECT_TRUE(fs::exists(data / "logs/quarvelline.log.d"));
  EXPECT_EQ(fs::file_size(data / "config.json"), 1u);  // nothing written back
}

TEST_F(AppCoreSetup, StalePartialsAreSweptFromEveryRootWithOneLine) {
  AppConfig config = configured(true);
  std::get<CopyToDirectory>(config.auto_import.steps.at(0)).destination_root = (root / "one").string();
  std::get<CopyToDirectory>(config.organize.steps.at(0)).destination_root = (root / "two").string();
  // The profile begins as a copy of the organize pipeline, root "two" included, and gets its own
  // root on the next line. That makes three distinct roots, one from each place a destination can
  // be configured.
  config.profiles.push_back(Profile{"p", config.organize});
  std::get<CopyToDirectory>(config.profiles[0].config.steps.at(0)).destination_root = (root / "three").string();
  write_config(data / "config.json", config);
  // One match sits in a subfolder and one directly in the root, with lower- and upper-case hex
  // digits, so the sweep has to go down the tree and accept both. The third name has four digits
  // instead of sixteen and stays, giving a count of 2.
  write_file(root / "two/2024/a.jpg.partial-0123456789abcdef", "x");
  write_file(root / "two/b.CR3.partial-0123456789ABCDEF", "x");
  write_file(root / "two/c.jpg.partial-0123", "kept: not 16 digits");
  shell.autostart_fake.current = AutostartState::Enabled;

  auto core = start();
  ASSERT_TRUE(core) << core.error();

  // One line covers all roots, and roots without any partial file, or not even created, still
  // count towards the 3. The activity log below gets nothing about the sweep.
  EXPECT_EQ(diagnostics.str(), "Removed 2 stale `.partial-*` file(s) from 3 destination root(s)\n");
  EXPECT_TRUE(fs::exists(root / "two/c.jpg.partial-0123"));
  EXPECT_EQ(activity_messages(*shell.recording), std::vector<std::string>{"Quarvelline started"});
}

TEST_F(AppCoreSetup, FatalStepsFailTheSetUp) {
  struct Case {
    std::string name;
    // Gets both the shell and the options, because a failure can be injected through either one.
    std::function<void(FakeShell&, AppCoreOptions&)> arrange;
    std::string error;
  };
  const std::vector<Case> cases{
      {"app data", [](FakeShell& p, AppCoreOptions&) { p.data_dir_error = "no home"; }, "no home"},
      {"logging",
       [](FakeShell&, AppCoreOptions& o) { o.start_logging = [](const fs::path&) -> Status { return fail("disk"); }; },
       "disk"},
      {"tray", [](FakeShell& p, AppCoreOptions&) { p.tray_error = "no tray host"; }, "no tray host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own data folder, so nothing a failed set-up leaves behind can affect the
    // next case. The injected text must come back unchanged as the error.
    FakeShell failing(root / c.name);
    AppCoreOptions options = test_options(diagnostics, runner);
    c.arrange(failing, options);
    auto core = AppCore::setup(failing, options);
    ASSERT_FALSE(core);
    EXPECT_EQ(core.error(), c.error);
  }
}

TEST_F(AppCoreSetup, TrayShowsTheWindowOnShowAndLeftClickOnly) {
  // A finished tour keeps the window hidden at start, so the count begins at 0 and each accepted
  // tray action adds one: left click, then "show", makes 2.
  write_config(data / "config.json", configured(true));
  auto core = start();
  ASSERT_TRUE(core) << core.error();

  (*core)->on_tray_icon(TrayIconEvent::Other);
  (*core)->on_tray_menu("other");
  EXPECT_EQ(shell.window_shown, 0);
  (*core)->on_tray_icon(TrayIconEvent::LeftButtonReleased);
  (*core)->on_tray_menu("show");
  EXPECT_EQ(shell.window_shown, 2);
  EXPECT_TRUE(shell.exits().empty());
  (*core)->on_tray_menu("quit");
  EXPECT_EQ(shell.exits(), std::vector<int>{0});
}

TEST(AppDataDir, FollowsXdgDataHome) {
  const char* saved = std::getenv("XDG_DATA_HOME");
  // Copied before the variable is changed, because setenv may invalidate the pointer that getenv
  // returned.
  const std::string previous = saved != nullptr ? saved : "";
  ::setenv("XDG_DATA_HOME", "/srv/data", 1);
  // An expectation, not an assertion: a failure must not return early and skip restoring the
  // variable.
  EXPECT_EQ(resolve_app_data_dir(), fs::path("/srv/data/com.quarvelline.app"));
  if (saved != nullptr) {
    ::setenv("XDG_DATA_HOME", previous.c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
}

}  // namespace
}  // namespace quarvelline
