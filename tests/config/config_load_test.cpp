/*
 * Checks how a configuration is read from disk: which of "config.json" and its ".bak" supplies the
 * result, which exact error text a failed read gives, how old pipeline steps are rewritten while
 * loading, and how the backup path is derived. Most tests write their files into a fresh TempDir,
 * call AppConfig::load_with_backup or load_file, and compare the returned value with one built in
 * code. load_with_backup adds the fall-back and the defaults for a missing file, while load_file
 * reports the trouble with the one file it is given. Neither is expected to validate what it
 * reads.
 */
#include <cerrno>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/config.h"
#include "platform/fault.h"
#include "support/temp_dir.h"

namespace quarvelline {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

// Every file below `dir` with its content (directories as "<dir>").
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  // Keyed by full path, so two snapshots are equal only if the same entries exist with the same
  // content. An entry that was added, removed or changed makes them differ.
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    out[entry.path().string()] = entry.is_directory() ? "<dir>" : read_file(entry.path());
  }
  return out;
}

// Serves both as the text put on disk, through to_pretty_json(), and as the value expected back,
// so the tests that use it also depend on that round trip keeping these fields.
AppConfig backup_config() {
  AppConfig config = AppConfig::built_in();
  config.general.log_retention_days = 7;
  config.general.onboarding_completed = true;
  return config;
}

// A missing primary means a first start and gives the defaults, even with a valid backup beside
// it. A primary that exists but cannot be used falls back to the backup. With no backup the
// primary's own error is returned unchanged, and with two bad files both errors are joined into
// one message.
TEST(ConfigLoad, LoadMatrixOfPrimaryAndBackup) {
  enum class State { Missing, Empty, Corrupt, NotUtf8, Directory, Valid };
  struct Case {
    State primary;
    State backup;
    // With nullopt the load must fail and only `message` is compared; otherwise only `config` and
    // `from_backup` are.
    std::optional<AppConfig> config;
    bool from_backup;
    std::string message;
  };
  // Well-formed JSON of the wrong shape. The 1 stands where an object is expected and is the 17th
  // character, which is the column named in the error.
  const std::string corrupt = "{\"auto_import\": 1}";
  const std::string parse_error =
      "Failed to parse config: invalid type: integer `1`, expected struct PipelineConfig at line 1 column 17";
  const std::string empty_error = "Failed to parse config: EOF while parsing a value at line 1 column 0";
  const AppConfig defaults = AppConfig::built_in();
  const Case cases[] = {
      {State::Missing, State::Missing, defaults, false, ""},
      {State::Missing, State::Valid, defaults, false, ""},
      {State::Missing, State::Corrupt, defaults, false, ""},
      {State::Valid, State::Missing, backup_config(), false, ""},
      {State::Empty, State::Valid, backup_config(), true, ""},
      {State::Corrupt, State::Valid, backup_config(), true, ""},
      {State::NotUtf8, State::Valid, backup_config(), true, ""},
      {State::Directory, State::Valid, backup_config(), true, ""},
      {State::Empty, State::Missing, std::nullopt, false, empty_error},
      {State::Corrupt, State::Missing, std::nullopt, false, parse_error},
      {State::NotUtf8, State::Missing, std::nullopt, false,
       "Failed to read config: stream did not contain valid UTF-8"},
      {State::Directory, State::Missing, std::nullopt, false, "Failed to read config: Is a directory"},
      {State::Corrupt, State::Corrupt, std::nullopt, false,
       "Failed to load config and backup: primary=" + parse_error + "; backup=" + parse_error},
      {State::Empty, State::Directory, std::nullopt, false,
       "Failed to load config and backup: primary=" + empty_error + "; backup=Failed to read config: Is a directory"},
  };
  for (const Case& c : cases) {
    // The trace number has the primary's state as its tens digit and the backup's as its units:
    // Corrupt (2) with Valid (5) shows as 25.
    SCOPED_TRACE(static_cast<int>(c.primary) * 10 + static_cast<int>(c.backup));
    TempDir dir;
    const auto place = [&](const fs::path& path, State state) {
      switch (state) {
        case State::Missing: break;
        case State::Empty: write_file(path, ""); break;
        case State::Corrupt: write_file(path, corrupt); break;
        // The byte FF cannot occur in UTF-8, so this file fails while being read, before any
        // parsing, and gives "Failed to read" instead of "Failed to parse".
        case State::NotUtf8: write_file(path, "{\"x\": \"\xFF\"}"); break;
        case State::Directory: fs::create_directories(path); break;
        case State::Valid: write_file(path, backup_config().to_pretty_json()); break;
      }
    };
    place(dir / "config.json", c.primary);
    place(dir / "config.json.bak", c.backup);
    // Taken after the files are placed and compared again after the load: loading must neither
    // write out the defaults nor repair the primary from the backup.
    const auto before = snapshot(dir.path());

    auto loaded = AppConfig::load_with_backup(dir / "config.json");
    if (c.config) {
      // ASSERT rather than EXPECT, because the next lines dereference the result.
      ASSERT_TRUE(loaded) << loaded.error();
      EXPECT_EQ(loaded->config, *c.config);
      EXPECT_EQ(loaded->from_backup, c.from_backup);
    } else {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error(), c.message);
    }
    EXPECT_EQ(snapshot(dir.path()), before);
  }
}

TEST(ConfigLoad, MetadataFailureOtherThanMissingUsesTheBackup) {
  TempDir dir;
  write_file(dir / "config.json", AppConfig::built_in().to_pretty_json());
  write_file(dir / "config.json.bak", backup_config().to_pretty_json());
  // The primary is present and valid, but asking for its status fails with EACCES while `fault`
  // lives, which covers both loads below. Only a file known to be missing may yield the defaults;
  // any other failure must go to the backup, or the user's settings would silently be replaced by
  // defaults.
  platform::ScopedFault fault({.op = platform::FsOp::Stat, .path = dir / "config.json", .error = EACCES});
  auto loaded = AppConfig::load_with_backup(dir / "config.json");
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_TRUE(loaded->from_backup);
  EXPECT_EQ(loaded->config, backup_config());

  // Without the fall-back the same failure surfaces as an error.
  auto alone = AppConfig::load_file(dir / "config.json");
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error(), "Failed to read config: Permission denied");
}

TEST(ConfigLoad, MissingFolderGivesTheDefaults) {
  TempDir dir;
  // No parent folder exists either, which counts as a missing file and not as a read error.
  auto loaded = AppConfig::load_with_backup(dir / "no" / "such" / "config.json");
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->config, AppConfig::built_in());
}

// `steps` is pasted in raw, so it must be comma-separated JSON objects, or empty for an empty
// array. Doubled braces are fmt's escape for literal ones.
std::string pipeline_json(std::string_view steps, bool auto_delete, bool enabled = true) {
  return fmt::format(
      R"({{"steps": [{}], "enabled": {}, "auto_delete_after_verify": {}, "notify_on_start": true, "notify_on_complete": true, "notify_on_error": true}})",
      steps, enabled, auto_delete);
}

// A DeleteFromSource step is dropped from the list and turns auto_delete_after_verify on instead.
// The copy steps around it keep their order.
TEST(ConfigLoad, MigratesLegacyStepsInEveryPipeline) {
  const std::string legacy =
      R"({"type": "CopyToDirectory", "destination_root": "A", "path_template": "{year}", "transfer_mode": "Move", "copy_priority": "RawFirst"},
         {"type": "DeleteFromSource"},
         {"type": "CopyToDirectory", "destination_root": "B", "path_template": "{day}"})";
  // Profile p1 has nothing but the delete step, p2 has the flag already on, and p3 has neither, so
  // the three show the flag being set, kept and left off.
  const std::string text = fmt::format(
      R"({{"auto_import": {}, "organize": {}, "general": {{"checksum_algorithm": "Blake3", "log_retention_days": 30, "confirm_before_delete": true}},
          "profiles": [{{"name": "p1", "config": {}}}, {{"name": "p2", "config": {}}}, {{"name": "p3", "config": {}}}]}})",
      pipeline_json(legacy, false), pipeline_json(legacy, false, false),
      pipeline_json(R"({"type": "DeleteFromSource"})", false),
      pipeline_json(R"({"type": "CopyToDirectory", "destination_root": "C", "path_template": "x"})", true),
      pipeline_json(R"({"type": "CopyToDirectory", "destination_root": "C", "path_template": "x"})", false));
  TempDir dir;
  write_file(dir / "config.json", text);
  auto config = AppConfig::load_file(dir / "config.json");
  ASSERT_TRUE(config) << config.error();

  // transfer_mode stays at the struct's default here although the JSON of the first step says
  // "Move", while its copy_priority must survive the migration.
  CopyToDirectory a;
  a.destination_root = "A";
  a.path_template = "{year}";
  a.copy_priority = CopyPriority::RawFirst;
  CopyToDirectory b;
  b.destination_root = "B";
  b.path_template = "{day}";
  const std::vector<PipelineStep> migrated{a, b};
  for (const PipelineConfig* p : {&config->auto_import, &config->organize}) {
    EXPECT_EQ(p->steps, migrated);
    EXPECT_TRUE(p->auto_delete_after_verify);
  }
  // Migration also runs on a disabled pipeline and does not switch it on.
  EXPECT_FALSE(config->organize.enabled);
  EXPECT_TRUE(config->profiles[0].config.steps.empty());
  EXPECT_TRUE(config->profiles[0].config.auto_delete_after_verify);
  EXPECT_TRUE(config->profiles[1].config.auto_delete_after_verify);
  EXPECT_FALSE(config->profiles[2].config.auto_delete_after_verify);
  EXPECT_EQ(config->profiles[2].config.steps.size(), 1u);
}

TEST(ConfigLoad, OnboardingCountsAsDoneWhenTheKeyIsMissing) {
  const std::string pipeline = pipeline_json("", false);
  struct Case {
    std::string general;
    bool completed;
  };
  // An explicit false is respected; only an absent key counts as done. The last row gives
  // "general" as an array read by position, which must load too and also ends up as done.
  const Case cases[] = {
      {R"({"checksum_algorithm": "Blake3", "log_retention_days": 30, "confirm_before_delete": true})", true},
      {R"({"checksum_algorithm": "Blake3", "log_retention_days": 30, "confirm_before_delete": true, "onboarding_completed": false})",
       false},
      {R"({"checksum_algorithm": "Blake3", "log_retention_days": 30, "confirm_before_delete": true, "onboarding_completed": true})",
       true},
      {R"(["Blake3", 30, 100, true, false, false])", true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    write_file(dir / "config.json",
               fmt::format(R"({{"auto_import": {}, "organize": {}, "general": {}}})", pipeline, pipeline, c.general));
    auto config = AppConfig::load_file(dir / "config.json");
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->general.onboarding_completed, c.completed) << c.general;
  }
}

// A log size of 0 and a repeated profile name are both refused by validate(), yet load_file
// returns them as they stand. A caller must not take a successful load as proof of a valid
// configuration.
TEST(ConfigLoad, LoadingDoesNotValidate) {
  AppConfig config = backup_config();
  config.general.log_max_size_mb = 0;
  config.profiles = {Profile{"A", config.organize}, Profile{"A", config.organize}};
  TempDir dir;
  write_file(dir / "config.json", config.to_pretty_json());
  auto loaded = AppConfig::load_file(dir / "config.json");
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, config);
}

// A trailing slash is ignored, and a path without a last component gets the name "config.json". A
// byte that is not UTF-8 becomes U+FFFD (EF BF BD), so the backup's name is not always the
// original bytes plus ".bak".
TEST(ConfigLoad, BackupPathIsTheLastComponentPlusBak) {
  EXPECT_EQ(config_backup_path("/data/app/config.json"), fs::path("/data/app/config.json.bak"));
  EXPECT_EQ(config_backup_path("config.json"), fs::path("config.json.bak"));
  EXPECT_EQ(config_backup_path("/data/app/config.json/"), fs::path("/data/app/config.json.bak"));
  EXPECT_EQ(config_backup_path("/"), fs::path("/config.json.bak"));
  EXPECT_EQ(config_backup_path("/data/conf\xFF"), fs::path("/data/conf\xEF\xBF\xBD.bak"));
}

}  // namespace
}  // namespace quarvelline
