/*
 * Checks that saving a configuration either puts a complete new file in place or reports why not,
 * leaving no temporary file of its own behind. A save validates first, creates the folder, writes
 * and flushes a temporary file, renames it over "config.json", flushes the folder, and then
 * refreshes the ".bak" in the same manner. The tests break single steps of that chain, with
 * ScopedFault or with a directory or file in the way, and then look at what is on disk. Trouble
 * before the backup step fails the save; trouble with the backup is only logged.
 */
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/config.h"
#include "platform/fault.h"
#include "support/temp_dir.h"
#include "util/log.h"

namespace quarvelline {
namespace {

using platform::FsOp;
using platform::ScopedFault;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

// The built-in configuration has no destination chosen and is refused by save(), so one is filled
// in here. std::get throws if the first built-in step is not a CopyToDirectory.
AppConfig saveable(std::string root = "/photos") {
  AppConfig config = AppConfig::built_in();
  std::get<CopyToDirectory>(config.auto_import.steps[0]).destination_root = std::move(root);
  return config;
}

// For process 4321, "/d/config.json" gives "/d/.config.json.tmp-4321". This must match the name
// the save uses: otherwise the faults below would hit nothing, and the checks for leftovers would
// pass without looking at the right file.
fs::path temp_of(const fs::path& target) {
  return target.parent_path() / fmt::format(".{}.tmp-{}", target.filename().string(), ::getpid());
}

TEST(ConfigSave, WritesBothFilesAndLeavesNoTemporary) {
  TempDir dir;
  // Neither folder exists yet; the save has to create both.
  const fs::path path = dir / "new" / "folder" / "config.json";
  const AppConfig config = saveable();
  ASSERT_TRUE(config.save(path));
  const std::string text = read_file(path);
  EXPECT_EQ(text, config.to_pretty_json());
  // The text ends at the closing brace, with no newline after it.
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(read_file(dir / "new" / "folder" / "config.json.bak"), text);
  EXPECT_FALSE(fs::exists(temp_of(path)));
  // Exactly the configuration and its backup, which also catches a temporary file left under some
  // other name.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 2);
  auto loaded = AppConfig::load_with_backup(path);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->config, config);
}

// Validation comes before any file system work, so not even the target's folder may appear.
TEST(ConfigSave, InvalidConfigurationTouchesNothing) {
  TempDir dir;
  auto r = AppConfig::built_in().save(dir / "sub" / "config.json");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Auto-import destination 1: pick a destination folder before saving");
  EXPECT_FALSE(fs::exists(dir / "sub"));
}

TEST(ConfigSave, LeftoverTemporaryIsReused) {
  TempDir dir;
  const fs::path path = dir / "config.json";
  // Much longer than the new text, so a save that opened the leftover without truncating it would
  // leave a tail of x after the JSON.
  write_file(temp_of(path), std::string(100000, 'x'));
  ASSERT_TRUE(saveable().save(path));
  EXPECT_EQ(read_file(path), saveable().to_pretty_json());
  EXPECT_FALSE(fs::exists(temp_of(path)));
}

// Each failing step gives its message. Before the rename "config.json" keeps its old content
// in full; a failed folder flush comes after it. No temporary file is left behind.
TEST(ConfigSave, EachFailingStepGivesItsMessageAndKeepsTheOldFile) {
  const std::string old_text = saveable("/old").to_pretty_json();
  const std::string new_text = saveable("/new").to_pretty_json();
  struct Case {
    std::string name;
    // Returns the fault so that the caller keeps it active during the save, or null where the
    // obstacle is already on disk.
    std::function<std::unique_ptr<ScopedFault>(const fs::path& path)> arrange;
    std::string message;
    bool replaced = false;  // the new text is in place despite the failure
  };
  const Case cases[] = {
      {"temp is a directory",
       [](const fs::path& path) {
         fs::create_directories(temp_of(path));
         return nullptr;
       },
       "Failed to create temp config file: Is a directory"},
      {"write fails midway",
       [](const fs::path& path) {
         // Ten bytes get through before the error, which leaves a partly written temporary file
         // for the save to clear away.
         return std::make_unique<ScopedFault>(
             platform::FaultRule{.op = FsOp::Write, .path = temp_of(path), .error = ENOSPC, .skip_bytes = 10});
       },
       "Failed to write temp config file: No space left on device"},
      {"flush fails",
       [](const fs::path& path) {
         return std::make_unique<ScopedFault>(
             platform::FaultRule{.op = FsOp::Sync, .path = temp_of(path), .error = EIO});
       },
       "Failed to flush temp config file: Input/output error"},
      {"close reports a late write error",
       [](const fs::path& path) {
         // An error that shows up only at close still means the data may not be stored, so it must
         // stop the save before the rename.
         return std::make_unique<ScopedFault>(
             platform::FaultRule{.op = FsOp::Close, .path = temp_of(path), .error = EIO});
       },
       "Failed to flush temp config file: Input/output error"},
      {"replace fails",
       [](const fs::path& path) {
         return std::make_unique<ScopedFault>(
             platform::FaultRule{.op = FsOp::Rename, .path = temp_of(path), .error = EBUSY});
       },
       "Failed to replace config file: Device or resource busy"},
      {"folder flush fails",
       [](const fs::path& path) {
         // The first flush of the folder succeeds and the second fails. That one follows the
         // rename, so the new text is already in place.
         return std::make_unique<ScopedFault>(
             platform::FaultRule{.op = FsOp::Sync, .path = path.parent_path(), .error = EIO, .skip_calls = 1});
       },
       "Failed to replace config file: Input/output error", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = dir / "config.json";
    write_file(path, old_text);
    write_file(dir / "config.json.bak", old_text);
    // Armed only after the old files are written, and released before they are read back, so that
    // the fault affects nothing but the save.
    auto fault = c.arrange(path);
    auto r = saveable("/new").save(path);
    fault.reset();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.message);
    EXPECT_EQ(read_file(path), c.replaced ? new_text : old_text);
    // The backup stays old even where the new file is in place, because the save returns its error
    // before it gets to the backup.
    EXPECT_EQ(read_file(dir / "config.json.bak"), old_text);
    // A directory in the temporary file's place was not made by the save and stays.
    EXPECT_EQ(fs::exists(temp_of(path)), fs::is_directory(temp_of(path)));
  }
}

TEST(ConfigSave, TargetDirectoryInTheWay) {
  TempDir dir;
  const fs::path path = dir / "config.json";
  // A directory with something in it cannot be replaced by a rename. Only the start of the message
  // is compared, which leaves the system's reason open.
  fs::create_directories(path / "inside");
  auto r = saveable().save(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("Failed to replace config file: ", 0), 0u) << r.error();
  EXPECT_TRUE(fs::exists(path / "inside"));
  EXPECT_FALSE(fs::exists(temp_of(path)));
}

TEST(ConfigSave, FileInPlaceOfTheFolder) {
  TempDir dir;
  write_file(dir / "blocker", "x");
  auto r = saveable().save(dir / "blocker" / "sub" / "config.json");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to create config directory: Not a directory");
}

TEST(ConfigSave, BackupFailureIsAWarningOnceTheNewFileIsInPlace) {
  TempDir dir;
  const fs::path path = dir / "config.json";
  // A directory in the backup's place makes its rename fail, after "config.json" has been
  // replaced.
  fs::create_directories(dir / "config.json.bak");
  log::ScopedCapture capture;
  auto r = saveable().save(path);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_file(path), saveable().to_pretty_json());
  EXPECT_TRUE(capture.contains(
      log::Level::Warn, "Failed to refresh config backup: Failed to replace config backup file: Is a directory"));
}

// The backup is the fall-back of a damaged "config.json": a save cut short while refreshing
// it must leave the old backup whole, never an empty or partial one.
TEST(ConfigSave, BackupIsReplacedThroughItsOwnTemporaryFile) {
  TempDir dir;
  const fs::path path = dir / "config.json";
  ASSERT_TRUE(saveable("/old").save(path));
  const std::string old_text = read_file(dir / "config.json.bak");
  {
    // The path is the backup's temporary file, so the main file is written undisturbed and the
    // save still succeeds.
    ScopedFault full({.op = FsOp::Write, .path = temp_of(dir / "config.json.bak"), .error = ENOSPC, .skip_bytes = 10});
    ASSERT_TRUE(saveable("/new").save(path));
  }
  EXPECT_EQ(read_file(path), saveable("/new").to_pretty_json());
  EXPECT_EQ(read_file(dir / "config.json.bak"), old_text);
}

TEST(ConfigSave, StartUpRemovesTheTemporariesOfEndedProcessesOnly) {
  TempDir dir;
  const fs::path path = dir / "config.json";
  ASSERT_TRUE(saveable().save(path));
  // This process's own temporaries are leftovers of an earlier process with its id; pid 1
  // is always running.
  const fs::path own = temp_of(path);
  const fs::path own_backup = temp_of(dir / "config.json.bak");
  const fs::path running = dir / ".config.json.tmp-1";
  const fs::path other = dir / "notes.tmp-1234";
  // All four have the same content, so only the name can decide what is removed. "notes.tmp-1234"
  // belongs to no configuration file and must be left alone.
  for (const auto& p : {own, own_backup, running, other}) write_file(p, "partial");
  remove_stale_config_temporaries(path);
  EXPECT_FALSE(fs::exists(own));
  EXPECT_FALSE(fs::exists(own_backup));
  EXPECT_TRUE(fs::exists(running));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_EQ(read_file(path), saveable().to_pretty_json());
}

// The root has no last component to write to, so the call fails before creating anything. The
// third argument is the label that ends the message.
TEST(ConfigSave, AtomicWriteNeedsAParentFolder) {
  auto r = write_file_atomically("/", "x", "config");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to resolve parent directory for config");
}

}  // namespace
}  // namespace quarvelline
