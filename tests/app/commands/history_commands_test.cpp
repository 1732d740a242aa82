/*
 * Checks how import destinations from a registry and from pipeline configurations are merged into
 * one history list, and how a destination is hidden and that choice saved. One fixture calls the
 * merging function directly with a configuration and registry entries; the other drives the
 * commands that reply in JSON over shared state. Both write real manifests into a temporary
 * directory, so whether a destination is present depends on the disk, while roots such as
 * D:\Photos exist only as text. Folders and manifests have to be written before the command under
 * test runs.
 */
#include "app/commands/history_commands.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/managed_state.h"
#include "pipeline/manifest.h"
#include "support/temp_dir.h"
#include "util/log.h"

namespace quarvelline::testing {
namespace {

// Starts with one verified file of 10 bytes. Tests that add files must count it: 499 more make
// 500.
ImportSession session(std::string timestamp) {
  ImportSession line;
  line.timestamp = std::move(timestamp);
  line.app_version = "0.8.2";
  line.summary.status = "complete";
  line.files.push_back(ManifestFileEntry{"/card/DCIM/IMG_0001.JPG", "2024/IMG_0001.JPG", "ab", 10, true});
  return line;
}

// Session i gets day i + 1, so a count of 2 yields 2024-05-01 and 2024-05-02. The digit is
// appended to "2024-05-0", which keeps the date well formed only up to a count of 9. A failing
// ASSERT_TRUE leaves this helper, not the calling test.
void write_sessions(const std::filesystem::path& root, int count) {
  std::filesystem::create_directories(root);
  for (int i = 0; i < count; ++i) {
    ASSERT_TRUE(append_manifest(root, session("2024-05-0" + std::to_string(i + 1) + "T10:00:00Z")));
  }
}

CopyToDirectory copy_step(std::string root, bool enabled = true) {
  CopyToDirectory step;
  step.destination_root = std::move(root);
  step.path_template = "{year}/{original_filename}.{original_extension}";
  step.enabled = enabled;
  return step;
}

// The fixed time and the default count of 1 reappear in the literal JSON and structs expected
// below, so they must change together.
RegistryEntry entry(std::string root, bool hidden = false, std::uint32_t count = 1) {
  return RegistryEntry{std::move(root), "2024-05-01T10:00:00Z", count, hidden};
}

std::vector<std::string> roots_of(const std::vector<HistoryDestination>& history) {
  std::vector<std::string> roots;
  for (const auto& destination : history) roots.push_back(destination.destination_root);
  return roots;
}

// The key drops outer blanks and all trailing separators of either kind, then lower-cases, beyond
// ASCII too: the bytes C3 84 become C3 A4. A root made only of separators ends up as an empty key.
TEST(HistoryKey, TrimsStripsTrailingSeparatorsAndLowerCasesOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {" D:\\Photos\\ ", "d:\\photos"}, {"d:\\photos", "d:\\photos"},     {"D:/Photos//", "d:/photos"},
      {"D:\\Photos/\\", "d:\\photos"},  {"\xC3\x84RGER", "\xC3\xA4rger"}, {"/", ""},
  };
  for (const auto& [root, key] : cases) EXPECT_EQ(commands::trim_trailing_separators(root), key) << root;
  // Separators inside the path are not unified, so the two spellings of one Windows folder count
  // as different destinations.
  EXPECT_NE(commands::trim_trailing_separators("D:/Photos"), commands::trim_trailing_separators("D:\\Photos"));
}

// Comparison uses the key, but the stored text loses only its outer blanks: "E:\" keeps its
// separator, and "d:\photos\" is dropped because "D:\Photos" came first.
TEST(PushUniqueRoot, KeepsTheFirstTextOfEachKeyTrimmedAndSkipsBlanks) {
  std::vector<std::string> roots;
  for (const char* root : {" D:\\Photos ", "d:\\photos\\", "", "   ", "D:/Photos", "E:\\"}) {
    commands::push_unique_root(roots, root);
  }
  EXPECT_EQ(roots, (std::vector<std::string>{"D:\\Photos", "D:/Photos", "E:\\"}));
}

class History : public ::testing::Test {
 protected:
  std::string root(const char* name) const { return (dir / name).string(); }

  TempDir dir;
  AppConfig config = AppConfig::built_in();
};

// Registry entries are listed even when their folder is gone. A root known only from the
// configuration needs an enabled step and a readable manifest to appear.
TEST_F(History, MergesRegistryAndConfigurationAndSortsByRootBytes) {
  write_sessions(dir / "present", 1);
  write_sessions(dir / "configured", 2);
  write_sessions(dir / "disabled-step", 1);
  write_sessions(dir / "in-disabled-pipeline", 1);
  write_sessions(dir / "shots", 1);
  std::filesystem::create_directories(dir / "configured-empty");

  // Of these five, only "configured" adds a row. One step is disabled, one folder has no manifest,
  // and the last two share a key with a registry entry: "present" through the blank and slash,
  // "shots" through its case.
  config.auto_import.steps = {copy_step(root("configured")), copy_step(root("disabled-step"), false),
                              copy_step(root("configured-empty")), copy_step(" " + root("present") + "/"),
                              copy_step(root("shots"))};
  // Switching off the whole pipeline does not hide its destinations; only the flag on the step
  // does.
  config.organize.enabled = false;
  config.organize.steps = {copy_step(root("in-disabled-pipeline")), DeleteFromSource{}};
  // Both profile steps reduce to the key d:\photos, which the registry already holds.
  config.profiles = {Profile{"p", PipelineConfig{.steps = {copy_step("d:\\photos\\"), copy_step(" D:\\Photos")}}}};
  const std::vector<RegistryEntry> entries = {entry("E:\\a"),      entry(root("gone"), true, 3),
                                              entry("E:\\B"),      entry(root("present")),
                                              entry("D:\\Photos"), entry(root("SHOTS"))};

  // The capture must be in place before the call, since the test also asserts that nothing is
  // logged.
  log::ScopedCapture capture;
  const auto history = commands::collect_import_history(config, entries);

  // Configured roots known to the registry under another spelling are not listed again.
  EXPECT_EQ(roots_of(history),
            (std::vector<std::string>{root("SHOTS"), root("configured"), root("gone"), root("in-disabled-pipeline"),
                                      root("present"), "D:\\Photos", "E:\\B", "E:\\a"}));
  EXPECT_TRUE(capture.records().empty()) << "a missing manifest is not an error";

  const HistoryDestination& configured = history[1];
  EXPECT_EQ(configured.state, DestinationPresence::Present);
  EXPECT_FALSE(configured.hidden);
  EXPECT_EQ(configured.sessions.size(), 2u);
  EXPECT_EQ(configured.sessions[1].header.timestamp, "2024-05-02T10:00:00Z");
  EXPECT_EQ(configured.sessions[1].file_count, 1u);
  // Count and last import come from the registry, which has no entry for this root, although two
  // sessions were read from its manifest.
  EXPECT_EQ(configured.last_known_session_count, 0u);
  EXPECT_EQ(configured.last_import, std::nullopt);

  const HistoryDestination& gone = history[2];
  EXPECT_EQ(gone, (HistoryDestination{
                      root("gone"), DestinationPresence::Missing, true, {}, 3, std::string("2024-05-01T10:00:00Z")}));
  // The registry spelling wins, and on a case-sensitive file system SHOTS is not the folder
  // "shots" that was written. Upper case sorts before lower case by byte, which puts it first.
  EXPECT_EQ(history[0].state, DestinationPresence::Missing);
  EXPECT_EQ(history[4].state, DestinationPresence::Present);
  EXPECT_EQ(history[4].sessions.size(), 1u);
  EXPECT_EQ(history[5].state, DestinationPresence::Missing);
}

TEST_F(History, AnUnreadableManifestIsMissingForTheRegistryAndUnlistedForTheConfiguration) {
  // A directory in place of the manifest file makes reading fail, unlike a manifest that is simply
  // absent.
  std::filesystem::create_directories(dir / "broken" / kManifestFileName);
  std::filesystem::create_directories(dir / "broken-configured" / kManifestFileName);
  config.auto_import.steps = {copy_step(root("broken-configured"))};

  log::ScopedCapture capture;
  const auto history = commands::collect_import_history(config, {entry(root("broken"))});

  ASSERT_EQ(roots_of(history), std::vector<std::string>{root("broken")});
  EXPECT_EQ(history[0].state, DestinationPresence::Missing);
  const auto records = capture.records();
  // One record for two broken manifests: the root known only from the configuration is left out
  // without a warning.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Warn);
  EXPECT_EQ(records[0].message, "Failed to read manifest (treating as missing)");
  ASSERT_EQ(records[0].fields.size(), 2u);
  EXPECT_EQ(records[0].fields[0].key, "root");
  EXPECT_EQ(records[0].fields[0].value, root("broken"));
  EXPECT_EQ(records[0].fields[1].key, "error");
}

class HistoryCommands : public ::testing::Test {
 protected:
  // Entry 0 is D:\Photos here, but replies are sorted and the temporary path starts with a slash,
  // so D:\Photos is item 1 there.
  HistoryCommands() { registry.registry.entries = {entry("D:\\Photos"), entry(root("present"))}; }
  std::string root(const char* name) const { return (dir / name).string(); }

  // Must be declared before registry_path, whose initializer uses it.
  TempDir dir;
  SharedConfig config{AppConfig::built_in()};
  SharedManifestRegistry registry;
  RegistryPath registry_path{dir / "appdata" / "manifest_registry.json"};
};

TEST_F(HistoryCommands, ReadImportHistoryRepliesWithTheSerializedList) {
  write_sessions(dir / "present", 1);
  const auto reply = commands::read_import_history(config, registry);
  ASSERT_TRUE(reply) << reply.error();
  ASSERT_EQ(reply->size(), 2u);
  EXPECT_EQ((*reply)[0]["destination_root"], root("present"));
  EXPECT_EQ((*reply)[0]["state"], "present");
  // Comparing the dumped text also pins the order of the fields.
  EXPECT_EQ((*reply)[1].dump(), R"({"destination_root":"D:\\Photos","state":"missing","hidden":false,"sessions":[],)"
                                R"("last_known_session_count":1,"last_import":"2024-05-01T10:00:00Z"})");
}

TEST_F(HistoryCommands, ReadImportHistoryListsSessionsWithoutTheirFilesWhichAreReadAPartAtATime) {
  write_sessions(dir / "present", 2);
  ImportSession big = session("2024-05-03T10:00:00Z");
  // Files 2 to 500 join the one from session(). The 250 even numbers are verified, and with the
  // first file that gives 251; 500 files of 10 bytes give 5000.
  for (int i = 2; i <= 500; ++i) {
    big.files.push_back(ManifestFileEntry{"/card/DCIM/IMG_" + std::to_string(i) + ".JPG",
                                          "2024/IMG_" + std::to_string(i) + ".JPG", "ab", 10, i % 2 == 0});
  }
  ASSERT_TRUE(append_manifest(dir / "present", big));
  const auto reply = commands::read_import_history(config, registry).value();
  const auto& sessions = reply[0]["sessions"];
  ASSERT_EQ(sessions.size(), 3u);
  EXPECT_FALSE(sessions[2].contains("files"));
  EXPECT_EQ(sessions[2]["file_count"], 500);
  EXPECT_EQ(sessions[2]["verified_file_count"], 251);
  EXPECT_EQ(sessions[2]["file_bytes"], 5000);

  const std::string root_text = root("present");
  const std::uint64_t offset = sessions[2]["line_offset"];
  // Asking for 100 files from index 490 of 500 returns the remaining 10, so item 9 is IMG_500. A
  // range past the end is cut short, not refused.
  const auto part = commands::read_history_files(root_text, offset, 490, 100);
  ASSERT_TRUE(part) << part.error();
  ASSERT_EQ(part->size(), 10u);
  EXPECT_EQ((*part)[9].dump(), R"({"source":"/card/DCIM/IMG_500.JPG","destination":"2024/IMG_500.JPG",)"
                               R"("blake3_hash":"ab","size_bytes":10,"verified":true})");
  // An offset must be the exact start of a session; one byte further is refused instead of being
  // moved to a neighbouring session.
  const auto stale = commands::read_history_files(root_text, offset + 1, 0, 100);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), "No import session begins at byte " + std::to_string(offset + 1) + " of " +
                               (dir / "present" / kManifestFileName).string());
}

// Case and a trailing separator are ignored when looking up the entry. The change must reach both
// the shared registry and the file.
TEST_F(HistoryCommands, HideFindsTheEntryByRegistryKeyAndSavesTheRegistry) {
  const auto hidden = commands::set_history_destination_hidden("D:\\PHOTOS\\", true, registry, registry_path);
  ASSERT_TRUE(hidden) << hidden.error();
  EXPECT_TRUE(hidden->is_null());

  EXPECT_TRUE(registry.registry.entries[0].hidden);
  EXPECT_EQ(ManifestRegistry::load(registry_path.path), registry.registry);
  const auto listed = commands::read_import_history(config, registry).value();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1]["hidden"], true);

  ASSERT_TRUE(commands::set_history_destination_hidden("D:\\Photos", false, registry, registry_path));
  EXPECT_FALSE(ManifestRegistry::load(registry_path.path).entries[0].hidden);
}

TEST_F(HistoryCommands, HideRefusesARootWithoutRegistryEntry) {
  write_sessions(dir / "configured", 1);
  config.config.auto_import.steps = {copy_step(root("configured"))};
  // The leading blank is not trimmed here, unlike in the history key, and a root that is listed
  // only through the configuration has no entry to flag. The error repeats the text as sent.
  for (const std::string& root_text : {std::string(" D:\\Photos"), root("configured")}) {
    const auto hidden = commands::set_history_destination_hidden(root_text, true, registry, registry_path);
    ASSERT_FALSE(hidden);
    EXPECT_EQ(hidden.error(), "No registry entry for destination: " + root_text);
  }
  EXPECT_FALSE(std::filesystem::exists(registry_path.path));
  EXPECT_FALSE(registry.registry.entries[0].hidden);
}

TEST_F(HistoryCommands, AFailedSaveKeepsTheFlagInMemory) {
  // A file named like the registry's parent folder makes creating that folder fail.
  write_file(dir / "appdata", "a file where the folder should be");
  const auto hidden = commands::set_history_destination_hidden("D:\\Photos", true, registry, registry_path);
  ASSERT_FALSE(hidden);
  EXPECT_TRUE(hidden.error().starts_with("Failed to create registry directory: ")) << hidden.error();
  // The flag is set before saving and is not rolled back, so memory and disk differ after this
  // error.
  EXPECT_TRUE(registry.registry.entries[0].hidden);
}

}  // namespace
}  // namespace quarvelline::testing
