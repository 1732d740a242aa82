/*
 * Calls the commands behind the page directly and checks both their replies and their side
 * effects. The configuration tests share a fixture holding the stored configuration, import
 * manager, activity log and autostart callback; a refused save must leave these and the file
 * alone, and a successful one must update them in the right order. The remaining tests build their
 * own small state for devices, the log folder, template previews and destination folders. Failures
 * come from replaced resolvers, a recording launcher, injected file system faults and, for the
 * real launcher, desktop settings in a temporary folder.
 */
#include "app/commands/config_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "activity/activity_log.h"
#include "app/commands/launcher.h"
#include "app/managed_state.h"
#include "config/config_json.h"
#include "platform/fault.h"
#include "support/temp_dir.h"

namespace quarvelline::testing {
namespace {

// The built-in configuration with every copy step pointed at `dest`, so it validates.
AppConfig valid_config(const std::filesystem::path& dest) {
  AppConfig config = AppConfig::built_in();
  for (PipelineConfig* pipeline : {&config.auto_import, &config.organize}) {
    for (PipelineStep& step : pipeline->steps) {
      // Steps of other kinds give a null pointer here and are left as they are.
      if (auto* copy = std::get_if<CopyToDirectory>(&step)) copy->destination_root = dest.string();
    }
  }
  return config;
}

std::vector<std::string> activity_messages(const ActivityLog& activity) {
  std::vector<std::string> messages;
  // Asking for the full capacity means no stored entry is cut off.
  for (const ActivityEntry& entry : activity.recent(ActivityLog::kCapacity)) messages.push_back(entry.message);
  return messages;
}

// A file that does not exist yet reads as empty, so a caller can poll for it without handling an
// error.
std::string contents_or_empty(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class RecordingLauncher final : public Launcher {
 public:
  Status open_folder(const std::filesystem::path& folder) override {
    // Recorded before the error is returned, so failed attempts are listed too.
    opened.push_back(folder);
    if (error) return fail(*error);
    return {};
  }
  std::vector<std::filesystem::path> opened;
  std::optional<std::string> error;
};

// The declaration order matters: the stored configuration is built from a path inside dir, so dir
// comes first. Each test starts with the old configuration in memory, serial imports and no file
// on disk.
class ConfigCommands : public ::testing::Test {
 protected:
  AppConfig old_config() const { return valid_config(dir / "old-dest"); }
  AppConfig new_config() const {
    // Both the destination and the import mode differ from the old configuration, so a save
    // applied halfway shows up in the stored values or in the parallel flag.
    AppConfig config = valid_config(dir / "new-dest");
    config.general.import_mode = ImportMode::Parallel;
    config.general.start_on_boot = true;
    return config;
  }
  std::filesystem::path config_file() const { return dir / "appdata" / "config.json"; }

  Result<nlohmann::ordered_json> save(const AppConfig& config) {
    return commands::save_config(config, shared_config, manager, activity, resolver, sync_autostart);
  }
  bool parallel() {
    // The flag is shared state guarded by the manager's mutex. A test that already holds the lock
    // reads the flag directly instead of calling this.
    std::lock_guard lock(manager.mutex);
    return manager.manager.parallel;
  }

  TempDir dir;
  SharedConfig shared_config{old_config()};
  SharedImportManager manager{ImportMode::Serial};
  ActivityLog activity;
  AppDataDirResolver resolver = [this]() -> Result<std::filesystem::path> { return dir / "appdata"; };
  std::vector<bool> autostart_calls;
  // Notes the requested value and also writes a log entry, so the order of the messages shows when
  // during the save it was called.
  SyncAutostart sync_autostart = [this](bool start_on_boot) {
    autostart_calls.push_back(start_on_boot);
    activity.log(ActivityLevel::Info, ActivityCategory::ConfigChanged,
                 "Autostart enabled: Quarvelline will launch on login");
  };
};

TEST_F(ConfigCommands, SaveIsRefusedWhileAnImportIsActiveOrQueuedAndChangesNothing) {
  enum class Busy { Active, QueuedOnly };
  for (const Busy busy : {Busy::Active, Busy::QueuedOnly}) {
    SCOPED_TRACE(busy == Busy::Active ? "active" : "queued only");
    {
      // The lock lasts only for this block, so the command called below is free to take it.
      std::lock_guard lock(manager.mutex);
      ImportSource source{ImportSource::Directory{dir / "photos"}};
      if (busy == Busy::Active) {
        (void)manager.manager.enqueue(source, PipelineConfig{});
      } else {
        // The manager is shared by both rounds and still has the active import from the first one.
        // Clearing it leaves just the queued entry, which proves that the queue alone blocks a
        // save.
        manager.manager.active.clear();
        manager.manager.queue.push_back(QueuedImport{source, 7, PipelineConfig{}});
      }
    }

    const auto saved = save(new_config());

    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(),
              "Cannot save configuration while an import is active or queued. Wait for all imports to finish, then "
              "try again.");
    // Pins the length as well as the wording: 63 characters for the first sentence with the space
    // after it, and 47 for the second.
    EXPECT_EQ(saved.error().size(), 110u);
    EXPECT_FALSE(std::filesystem::exists(config_file()));
    // The command returns the stored configuration, so this shows that memory was left alone as
    // well as the disk.
    EXPECT_EQ(commands::get_config(shared_config).value(), to_json_value(old_config()));
    EXPECT_FALSE(parallel());
    EXPECT_TRUE(autostart_calls.empty());
    EXPECT_TRUE(activity.recent(10).empty());
  }
}

TEST_F(ConfigCommands, SaveThatFailsValidationChangesNothing) {
  AppConfig invalid = new_config();
  // One below the smallest accepted value. Everything else is valid, so this is the error
  // reported, and the missing file shows that validation comes before writing.
  invalid.general.log_max_size_mb = 0;

  const auto saved = save(invalid);

  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "log_max_size_mb must be at least 1");
  EXPECT_FALSE(std::filesystem::exists(config_file()));
  EXPECT_EQ(commands::get_config(shared_config).value(), to_json_value(old_config()));
  EXPECT_FALSE(parallel());
  EXPECT_TRUE(activity.recent(10).empty());
}

// A first run has no destination yet, which validation refuses; the finished tour must be
// kept anyway, also while an import runs, or the tour returns at every start.
TEST_F(ConfigCommands, CompletingTheTourIsStoredBeforeTheConfigurationIsValid) {
  // Makes the stored and the new configuration equal except for the tour flag, which is the one
  // difference a save accepts without full validation.
  shared_config.config = AppConfig::built_in();
  AppConfig completed = AppConfig::built_in();
  completed.general.onboarding_completed = true;
  // Guards the test's premise: if the built-in configuration were valid, the save below would
  // prove nothing.
  ASSERT_FALSE(completed.validate());

  // A second change next to the flag loses the exception, so normal validation applies and nothing
  // is written.
  AppConfig with_other_change = completed;
  with_other_change.general.log_retention_days = 7;
  const auto refused = save(with_other_change);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(std::filesystem::exists(config_file()));

  {
    // The import is added only now, so the refusal above can come only from validation. The next
    // save must pass both the validity check and the rule against saving during an import.
    std::lock_guard lock(manager.mutex);
    (void)manager.manager.enqueue(ImportSource{ImportSource::Directory{dir / "photos"}}, PipelineConfig{});
  }
  const auto saved = save(completed);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(commands::get_config(shared_config).value(), to_json_value(completed));
  // Reads the file as the next start would. Loading accepts a configuration that validate()
  // refuses, otherwise the stored flag would be lost again.
  const auto reloaded = AppConfig::load_file(config_file());
  ASSERT_TRUE(reloaded) << reloaded.error();
  EXPECT_EQ(*reloaded, completed);
  EXPECT_EQ(activity.recent(10).back().message, "Configuration updated");
}

TEST_F(ConfigCommands, SaveWhileIdleWritesTheFileSwitchesToParallelAndLogsAfterAutostart) {
  const auto saved = save(new_config());

  ASSERT_TRUE(saved) << saved.error();
  // Success carries no data, so the reply is JSON null.
  EXPECT_TRUE(saved->is_null());
  EXPECT_EQ(AppConfig::load_file(config_file()).value(), new_config());
  // The backup is there after the very first save, although there was no earlier file to copy.
  EXPECT_TRUE(std::filesystem::exists(config_backup_path(config_file())));
  EXPECT_EQ(commands::get_config(shared_config).value(), to_json_value(new_config()));
  EXPECT_EQ(autostart_calls, std::vector<bool>{true});
  // Autostart is synchronised before the save reports itself as done.
  EXPECT_EQ(activity_messages(activity),
            (std::vector<std::string>{"Autostart enabled: Quarvelline will launch on login", "Configuration updated"}));
  const ActivityEntry updated = activity.recent(1).at(0);
  EXPECT_EQ(updated.level, ActivityLevel::Info);
  EXPECT_EQ(updated.category, ActivityCategory::ConfigChanged);
  EXPECT_FALSE(updated.details.has_value());

  // In parallel mode a second import runs at once instead of waiting.
  std::lock_guard lock(manager.mutex);
  EXPECT_TRUE(manager.manager.parallel);
  ImportSource source{ImportSource::Directory{dir / "photos"}};
  // An import that is already running does not hold back the next one: both calls answer RunNow,
  // where serial mode would put the second in the queue.
  EXPECT_EQ(manager.manager.enqueue(source, PipelineConfig{}).kind, EnqueueOutcome::Kind::RunNow);
  EXPECT_EQ(manager.manager.enqueue(source, PipelineConfig{}).kind, EnqueueOutcome::Kind::RunNow);
}

TEST_F(ConfigCommands, SaveBackToSerialClearsTheParallelFlag) {
  // Switches to parallel first; without this the flag would already be false and the final check
  // would pass on its own.
  ASSERT_TRUE(save(new_config()));
  AppConfig serial = new_config();
  serial.general.import_mode = ImportMode::Serial;
  ASSERT_TRUE(save(serial));
  EXPECT_FALSE(parallel());
}

TEST_F(ConfigCommands, SaveFailsWhenTheAppDataFolderCannotBeResolved) {
  // Replaced before save() hands it to the command. The command puts its own prefix before the
  // resolver's text and logs nothing.
  resolver = []() -> Result<std::filesystem::path> { return fail("HOME is not set"); };
  const auto saved = save(new_config());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "Failed to resolve app data dir: HOME is not set");
  EXPECT_TRUE(activity.recent(10).empty());
}

TEST_F(ConfigCommands, GetConfigDoesNotRereadTheFile) {
  ASSERT_TRUE(save(new_config()));
  // Not valid JSON, so a command that read the file again could not return the saved values.
  write_file(config_file(), "{ edited by hand }");
  EXPECT_EQ(commands::get_config(shared_config).value().dump(), new_config().to_json());
}

TEST_F(ConfigCommands, ActivityLogGivesTheNewestEntriesOldestFirst) {
  for (const char* message : {"one", "two", "three"}) {
    activity.log(ActivityLevel::Info, ActivityCategory::General, message);
  }
  // Two of the three entries are wanted, so the oldest, "one", is dropped and the others keep
  // their order. A limit of 0 gives an empty array, not null.
  const auto entries = commands::get_activity_log(2, activity).value();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["message"], "two");
  EXPECT_EQ(entries[1]["message"], "three");
  EXPECT_EQ(commands::get_activity_log(0, activity).value(), nlohmann::ordered_json::array());
}

TEST(ListDevices, ListsEveryRecordedDriveWithAllFiveKeys) {
  DeviceState devices;
  EXPECT_EQ(commands::list_devices(devices).value().dump(), "[]");

  devices.insert(DeviceInfo{"/media/CARD", std::string("CARD"), 64, true, std::string("1A2B-3C4D")});
  devices.insert(DeviceInfo{"/media/usb", std::nullopt, std::nullopt, false, std::nullopt});

  // Comparing the whole text fixes the key order and shows that a missing label, size or serial is
  // sent as null instead of being left out.
  EXPECT_EQ(commands::list_devices(devices).value().dump(),
            R"([{"mount_point":"/media/CARD","label":"CARD","capacity_bytes":64,"is_camera_card":true,)"
            R"("volume_serial":"1A2B-3C4D"},{"mount_point":"/media/usb","label":null,"capacity_bytes":null,)"
            R"("is_camera_card":false,"volume_serial":null}])");
}

// One drive whose mount point is not UTF-8 must not hide the others; the page's text for it
// finds the drive again, with its real bytes for the file operations.
TEST(ListDevices, ListsADriveWhoseMountPointIsNotValidUtf8AsLossyText) {
  DeviceState devices;
  // The byte E9 is not valid UTF-8 on its own. In the text for the page it becomes the replacement
  // character U+FFFD, which is the three bytes EF BF BD.
  devices.insert(DeviceInfo{"/media/caf\xE9", std::nullopt, std::nullopt, true, std::nullopt});
  devices.insert(DeviceInfo{"/media/usb", std::nullopt, std::nullopt, false, std::nullopt});
  const auto listed = commands::list_devices(devices);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ(listed->at(0)["mount_point"], "/media/caf\xEF\xBF\xBD");

  const auto found = devices.lookup("/media/caf\xEF\xBF\xBD");
  ASSERT_TRUE(found);
  // The lookup took the replaced text but returns the stored path with its original byte, the one
  // that the file system knows.
  EXPECT_EQ(found->mount_point.native(), "/media/caf\xE9");
  // Two drives that read the same are both refused rather than guessed.
  devices.insert(DeviceInfo{"/media/caf\xE8", std::nullopt, std::nullopt, true, std::nullopt});
  // E8 is replaced by the same character as E9, so the text now fits two drives and the lookup
  // returns nothing.
  EXPECT_FALSE(devices.lookup("/media/caf\xEF\xBF\xBD"));
}

TEST(OpenLogFolder, RecreatesTheLogFolderAndOpensItEachTime) {
  TempDir dir;
  RecordingLauncher launcher;
  const AppDataDirResolver resolver = [&]() -> Result<std::filesystem::path> { return dir / "appdata"; };
  const std::filesystem::path logs = dir / "appdata" / "logs";

  ASSERT_TRUE(commands::open_log_folder(resolver, launcher).value().is_null());
  // Removed between the calls, so the second one has to create the folder again before opening it.
  std::filesystem::remove_all(logs);
  ASSERT_TRUE(commands::open_log_folder(resolver, launcher));

  EXPECT_TRUE(std::filesystem::is_directory(logs));
  EXPECT_EQ(launcher.opened, (std::vector<std::filesystem::path>{logs, logs}));
}

TEST(OpenLogFolder, ReportsEachFailureWithItsPrefix) {
  TempDir dir;
  RecordingLauncher launcher;

  const AppDataDirResolver unresolved = []() -> Result<std::filesystem::path> { return fail("no home"); };
  EXPECT_EQ(commands::open_log_folder(unresolved, launcher).error(), "Failed to resolve app data dir: no home");

  // A plain file where the data folder should be makes creating "logs" below it fail.
  write_file(dir / "file", "not a folder");
  const AppDataDirResolver under_file = [&]() -> Result<std::filesystem::path> { return dir / "file"; };
  EXPECT_EQ(commands::open_log_folder(under_file, launcher).error(), "Failed to create log directory: Not a directory");
  // The launcher must not be reached if the folder could not be resolved or created.
  EXPECT_TRUE(launcher.opened.empty());

  launcher.error = "No such file or directory";
  const AppDataDirResolver fine = [&]() -> Result<std::filesystem::path> { return dir / "appdata"; };
  EXPECT_EQ(commands::open_log_folder(fine, launcher).error(), "Failed to open log folder: No such file or directory");
  // The folder is created before the launcher is tried, so it remains even when opening fails.
  EXPECT_TRUE(std::filesystem::is_directory(dir / "appdata" / "logs"));
}

// The desktop's settings live in the XDG folders; each test process gets its own.
void use_desktop_settings_in(const std::filesystem::path& dir) {
  // Each variable gets a folder named after itself, and the tests below rely on those names when
  // they place files. With all four redirected, the desktop settings of the machine play no part.
  for (const char* name : {"XDG_DATA_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS"}) {
    std::filesystem::create_directories(dir / name);
    ::setenv(name, (dir / name).c_str(), 1);
  }
}

// The opener is a small script registered as the default application for folders. It writes its
// first argument to a marker file next to itself, adding " leaked" if it can see the test's
// descriptor, so one comparison checks both the argument and the leak.
TEST(DesktopLauncher, StartsTheDesktopsFolderOpenerWithoutWaitingOrLeakingFiles) {
  TempDir dir;
  use_desktop_settings_in(dir / "desktop");
  const std::filesystem::path marker = dir / "opened";
  const std::filesystem::path script = dir / "opener";
  // A descriptor opened without close-on-exec must not reach the started program.
  const int inheritable = ::open(script.parent_path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(inheritable, 0);
  write_file(script, "#!/bin/sh\n[ -e /proc/self/fd/" + std::to_string(inheritable) +
                         " ] && leaked=' leaked'\nprintf '%s%s' \"$1\" \"$leaked\" > \"$(dirname \"$0\")/opened\"\n");
  // Without execute permission the script could not be started.
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  // The launcher replaces %f with the folder path, and the MIME type inode/directory marks the
  // entry as able to open folders. The list written below then makes it the default for that type.
  write_file(
      dir / "desktop/XDG_DATA_HOME/applications/test-files.desktop",
      "[Desktop Entry]\nType=Application\nName=Files\nExec=" + script.string() + " %f\nMimeType=inode/directory;\n");
  write_file(dir / "desktop/XDG_CONFIG_HOME/mimeapps.list",
             "[Default Applications]\ninode/directory=test-files.desktop\n");

  DesktopLauncher launcher;
  // The space in the name shows that the path arrives as one argument. The descriptor is closed
  // only after this call, so it is open while the program is being started.
  const Status opened = launcher.open_folder(dir / "a folder");
  ::close(inheritable);
  ASSERT_TRUE(opened) << opened.error();

  // The call returns without waiting for the script, so the marker may appear later.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Waits for the complete text, not just for the file: the shell creates the marker empty before
  // it writes to it. If a descriptor leaks, the texts never match, the loop runs to the deadline
  // and the check below shows what was written.
  while (contents_or_empty(marker) != (dir / "a folder").string() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(read_file(marker), (dir / "a folder").string());
}

TEST(DesktopLauncher, WithoutAFolderOpenerFailsAtOnceWithATextForThePage) {
  TempDir dir;
  // The folders are created but stay empty, so no application is registered for folders.
  use_desktop_settings_in(dir / "desktop");
  const AppDataDirResolver resolver = [&]() -> Result<std::filesystem::path> { return dir / "appdata"; };
  DesktopLauncher launcher;
  EXPECT_EQ(commands::open_log_folder(resolver, launcher).error(),
            "Failed to open log folder: no application is set up to open folders");
}

// The sample path does not exist, so there is no date or camera to read. The file name and
// extension are taken from the path itself, and the other fields become "unknown".
TEST(PreviewTemplate, RendersFromThePathTextWhenTheSampleCannotBeRead) {
  struct Case {
    const char* templ;
    Result<std::string> expected;
  };
  const Case cases[] = {
      {"{original_filename}.{original_extension}", "IMG_0001.JPG"},
      {"{year}/{camera_model}/{original_filename}", "unknown/unknown/IMG_0001.JPG"},  // the extension is kept
      {"", fail("Template is empty")},
      {"{year/{day}", fail("Unclosed '{' in template")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.templ);
    const auto rendered = commands::preview_template(c.templ, "/no/such/card/DCIM/IMG_0001.JPG");
    if (!c.expected) {
      // A broken template is reported as an error even though the sample cannot be read either.
      EXPECT_EQ(rendered.error(), c.expected.error());
      continue;
    }
    ASSERT_TRUE(rendered) << rendered.error();
    EXPECT_EQ(*rendered, *c.expected);
  }
}

// The folder as the user will have it saved, and whether an import could write there.
TEST(DestinationFolder, IsCheckedAsTypedAndAMissingOneCanBeMade) {
  TempDir home;
  // The temporary stream closes at the end of this statement, so the file is on disk before the
  // first check.
  std::ofstream(home / "note.txt") << "x";
  const std::string h = home.path().string();
  struct Case {
    std::string typed;
    std::string path;
    // Null means the folder can be used; otherwise this is the text to show.
    nlohmann::ordered_json problem;
    bool exists;
  };
  // Only a leading ~ is replaced by the home folder passed in; a relative path comes back as
  // typed, with a problem. The two answers are independent: "/" exists but is refused, while
  // ~/Pictures is missing and still fine. A plain file of that name counts as not existing,
  // because only folders do.
  const Case cases[] = {
      {"~", h, nullptr, true},
      {"~/Pictures", h + "/Pictures", nullptr, false},
      {"Pictures", "Pictures", "the folder must be a full path, starting with /: Pictures", false},
      {"/", "/", "the root folder / cannot be a destination; choose a folder inside it", true},
      {h + "/note.txt", h + "/note.txt", "there is a file of that name, not a folder", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    const auto reply = commands::check_destination_folder(c.typed, h);
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["path"], c.path);
    EXPECT_EQ((*reply)["problem"], c.problem);
    EXPECT_EQ((*reply)["exists"], c.exists);
  }

  // A folder that takes no files says so: the check tries to make one there.
  std::filesystem::create_directories(home / "Locked");
  for (const int error : {EROFS, EACCES}) {
    // Makes creating a file in this folder fail with the chosen error until the end of the round.
    // This also works for root, whom permission bits would not stop, and for a read-only file
    // system, which is hard to set up in a test.
    platform::ScopedFault read_only({.op = platform::FsOp::Create, .path = home / "Locked", .error = error});
    const auto reply = commands::check_destination_folder("~/Locked", h);
    EXPECT_EQ((*reply)["problem"], "this folder cannot be written to: " + std::string(std::strerror(error)));
    // Being unable to write does not make the folder missing.
    EXPECT_EQ((*reply)["exists"], true);
  }
  // The fault is gone with its scope, so the same folder now passes.
  EXPECT_EQ((*commands::check_destination_folder("~/Locked", h))["problem"], nullptr);
  EXPECT_TRUE(std::filesystem::is_empty(home / "Locked")) << "the check leaves nothing behind";

  // Pictures was reported missing above, so this has to create the parent folder along with 2024.
  ASSERT_TRUE(commands::create_destination_folder(h + "/Pictures/2024"));
  EXPECT_EQ((*commands::check_destination_folder("~/Pictures/2024", h))["exists"], true);
  // The prefixes tell the two kinds of failure apart: "Cannot create" for a path that breaks the
  // rules, with the same text the check gives, and "Failed to create" for an error from the
  // system.
  EXPECT_EQ(commands::create_destination_folder("Pictures").error(),
            "Cannot create Pictures: the folder must be a full path, starting with /: Pictures");
  EXPECT_EQ(commands::create_destination_folder(h + "/note.txt/x").error(),
            "Failed to create " + h + "/note.txt/x: Not a directory");
}

}  // namespace
}  // namespace quarvelline::testing
