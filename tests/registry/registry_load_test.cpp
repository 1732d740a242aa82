/*
 * Follows the registry through its life on disk: loading good and damaged files, recording imports
 * into a shared registry that is merged with the file and saved, and turning destinations into
 * JSON for History. Damage is handled at two levels: a file that does not parse is moved aside and
 * an empty registry takes its place, while an unreadable volume costs just that value. Both reach
 * the user through a warning callback. An import counts for a root only if a copied file lies
 * below it.
 */
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "platform/file.h"
#include "registry/history.h"
#include "registry/manifest_registry.h"
#include "registry/record_import.h"
#include "registry_test_helpers.h"
#include "support/temp_dir.h"

namespace quarvelline {
namespace {

namespace fs = std::filesystem;
using testing::copy_step;
using testing::read_file;
using testing::record_at;
using testing::TempDir;
using testing::write_file;

TEST(ManifestRegistryLoad, InvalidFilesLoadAsANewRegistry) {
  TempDir dir;
  const auto file = dir / "manifest_registry.json";
  // The closing brace is left off so that a case can add further keys to the entry before closing
  // it.
  const std::string entry =
      R"({"destination_root":"D:\\Photos","last_import":"2024-05-01T10:00:00+00:00","last_known_session_count":3)";
  struct Case {
    std::string text;
    bool valid;
  };
  // Another version number, unknown keys and a null or absent hidden are accepted. Missing
  // required keys, wrong types, a key given twice, text after the document and bytes that are not
  // UTF-8 are refused, as is the version 4294967296, one more than 32 bits can hold.
  const Case cases[] = {
      {R"({"version":1,"entries":[)" + entry + "}]}", true},
      {R"({"version":2,"entries":[)" + entry + R"(,"hidden":true,"note":"x"}],"extra":1})", true},
      {R"({"version":1,"entries":[)" + entry + R"(,"hidden":null}]})", true},
      {R"({"entries":[]})", false},
      {R"({"version":1})", false},
      {R"({"version":1,"entries":[{"destination_root":"D:\\x","last_import":"t"}]})", false},
      {R"({"version":1,"entries":[)" + entry + R"(,"last_known_session_count":4}]})", false},
      {R"({"version":1,"version":1,"entries":[]})", false},
      {R"({"version":4294967296,"entries":[]})", false},
      {R"({"version":1,"entries":[)" + entry + R"(,"hidden":"yes"}]})", false},
      {R"({"version":1,"entries":{}})", false},
      {"{\"version\":1,\"entries\":[]} x", false},
      {"{\"version\":1,\"entries\":[{\"destination_root\":\"\xFF\",\"last_import\":\"t\",\"last_known_session_count\":"
       "1}]}",
       false},
  };
  int kept = 0;
  for (const auto& c : cases) {
    write_file(file, c.text);
    std::vector<std::string> warnings;
    const ManifestRegistry loaded =
        ManifestRegistry::load(file, [&](const std::string& message) { warnings.push_back(message); });
    // The accepted cases have one entry each and a refused file gives an empty registry, so
    // emptiness tells the two apart.
    EXPECT_EQ(!loaded.entries.empty(), c.valid) << c.text;
    if (c.valid) {
      EXPECT_TRUE(warnings.empty()) << c.text;
      continue;
    }
    // Never silently replaced: the file is kept aside and the user told where.
    EXPECT_EQ(loaded, ManifestRegistry{}) << c.text;
    // The number goes up with each refused file, .bad-1 and then .bad-2, so a file kept earlier is
    // not overwritten by the next.
    const auto aside = dir / ("manifest_registry.json.bad-" + std::to_string(++kept));
    EXPECT_EQ(read_file(aside), c.text);
    EXPECT_FALSE(fs::exists(file));
    ASSERT_EQ(warnings.size(), 1u) << c.text;
    EXPECT_TRUE(warnings[0].starts_with("Manifest registry " + file.string() + " could not be read (")) << warnings[0];
    EXPECT_TRUE(warnings[0].ends_with("); kept it as " + aside.string() + " and started a new one")) << warnings[0];
  }
  // The version is kept as read, not reset to 1, and the unknown keys note and extra are dropped.
  write_file(file, R"({"version":2,"entries":[)" + entry + R"(,"hidden":true,"note":"x"}],"extra":1})");
  EXPECT_EQ(ManifestRegistry::load(file),
            (ManifestRegistry{2, {{"D:\\Photos", "2024-05-01T10:00:00+00:00", 3, true}}}));
  write_file(file, R"({"version":1,"entries":[)" + entry + "}]}");
  EXPECT_FALSE(ManifestRegistry::load(file).entries[0].hidden);

  // An absent file is the normal state before the first save and simply gives a new registry.
  EXPECT_EQ(ManifestRegistry::load(dir / "absent.json"), ManifestRegistry{});
  // A folder in the file's place is moved aside like a damaged file; left there, it would block
  // the rename that ends a save. The numbering starts at 1 again because it goes by file name.
  fs::create_directory(dir / "folder.json");
  EXPECT_EQ(ManifestRegistry::load(dir / "folder.json"), ManifestRegistry{});
  EXPECT_TRUE(fs::is_directory(dir / "folder.json.bad-1"));
}

// A volume that later versions keep with an entry, damaged: History keeps every destination,
// the user learns which value was dropped, and the file stays where it is.
TEST(ManifestRegistryLoad, AnUnreadableVolumeCostsOnlyTheVolume) {
  TempDir dir;
  const auto file = dir / "manifest_registry.json";
  write_file(file, R"({"version":1,"entries":[
    {"destination_root":"/a","last_import":"t","last_known_session_count":3,"volume":{"mount_point":1}},
    {"destination_root":"/b","last_import":"u","last_known_session_count":1,
     "volume":{"mount_point":"/b","fs_type":"exfat","uuid":"1A2B-3C4D"}}]})");
  std::vector<std::string> warnings;
  const ManifestRegistry loaded =
      ManifestRegistry::load(file, [&](const std::string& message) { warnings.push_back(message); });
  ASSERT_EQ(loaded.entries.size(), 2u);
  EXPECT_EQ(loaded.entries[0], (RegistryEntry{"/a", "t", 3, false, std::nullopt}));
  // The file has no device name for this volume, so that field reads as an empty string.
  EXPECT_EQ(loaded.entries[1].volume, (platform::VolumeIdentity{"/b", "exfat", "", "1A2B-3C4D"}));
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(
      warnings[0].starts_with("Manifest registry " + file.string() + ": `entries[0].volume` could not be read ("))
      << warnings[0];
  EXPECT_TRUE(warnings[0].ends_with("); it counts as absent")) << warnings[0];
  EXPECT_TRUE(fs::exists(file));
  EXPECT_FALSE(fs::exists(dir / "manifest_registry.json.bad-1"));
}

TEST(RecordImportInRegistry, KeepsEntriesThatOnlyMemoryOrOnlyTheFileKnows) {
  TempDir dir;
  const auto registry_path = dir / "manifest_registry.json";
  // Another process recorded /b since this one loaded; this one holds /a, whose save failed.
  ManifestRegistry elsewhere;
  elsewhere.record_import("/b", "2024-01-01T00:00:00+00:00");
  elsewhere.set_hidden("/b", true);
  ASSERT_TRUE(elsewhere.save(registry_path));
  SharedManifestRegistry shared;
  shared.registry.record_import("/a", "2023-01-01T00:00:00+00:00");

  PipelineConfig pipeline;
  pipeline.steps = {copy_step("/b")};
  // The import goes to /b alone. Its count of 1 and its hidden flag come from the file, so the
  // result is 2 and still hidden. The entry /a, known just to memory, is added behind those of the
  // file.
  record_import_in_registry(shared, registry_path, {record_at("/b/A.JPG")}, pipeline, {});
  ASSERT_EQ(shared.registry.entries.size(), 2u);
  EXPECT_EQ(shared.registry.entries[0].destination_root, "/b");
  EXPECT_EQ(shared.registry.entries[0].last_known_session_count, 2u);
  EXPECT_TRUE(shared.registry.entries[0].hidden);
  EXPECT_EQ(shared.registry.entries[1].destination_root, "/a");
  // Memory and file agree afterwards, so /a has now reached the disk as well.
  EXPECT_EQ(ManifestRegistry::load(registry_path), shared.registry);

  // Temporaries of saves cut short by a crash go at start-up; none of a running process.
  write_file(dir / ("manifest_registry.json.tmp-" + std::to_string(::getpid()) + "-3"), "{");
  // The part after tmp- is a process id. Process 1 is running, so this file could belong to a save
  // in progress and has to stay.
  write_file(dir / "manifest_registry.json.tmp-1-0", "{");
  remove_stale_registry_temporaries(registry_path);
  // At start-up this process has not saved anything yet, so a temporary with its own id must come
  // from an earlier process that had the same id.
  EXPECT_FALSE(fs::exists(dir / ("manifest_registry.json.tmp-" + std::to_string(::getpid()) + "-3")));
  EXPECT_TRUE(fs::exists(dir / "manifest_registry.json.tmp-1-0"));
}

TEST(ManifestRegistryLoad, ASavedRegistryLoadsBackUnchanged) {
  TempDir dir;
  ManifestRegistry registry;
  // Differs from the 1 of a new registry, so a load or save that put in its own version would be
  // noticed.
  registry.version = 7;
  // Back slashes, a letter beyond ASCII and a fraction of a second all have to come through
  // writing and parsing unchanged.
  registry.record_import("D:\\Photos\\\xC3\x84", "2024-05-01T10:00:00.5+00:00");
  registry.record_import("/mnt/b", "2024-05-01T10:00:00+00:00");
  registry.set_hidden("/mnt/b", true);
  ASSERT_TRUE(registry.save(dir / "r.json"));
  EXPECT_EQ(ManifestRegistry::load(dir / "r.json"), registry);
  EXPECT_EQ(read_file(dir / "r.json").back(), '}');
}

TEST(RecordImportInRegistry, RecordsEachRootThatReceivedFilesOnceAndSaves) {
  TempDir dir;
  const auto registry_path = dir / "data" / "manifest_registry.json";
  const auto photos = dir / "photos";
  const auto idle = dir / "idle";
  const auto off = dir / "off";
  PipelineConfig pipeline;
  // Two spellings of one root, a root that receives nothing, one whose step is built with false,
  // and a blank path. Only the first root may end up in the registry, although off receives a file
  // too.
  pipeline.steps = {copy_step("  " + photos.string() + "/ "), copy_step(photos.string()), copy_step(idle.string()),
                    copy_step(off.string(), false), copy_step(" \t")};
  const std::vector<CopyRecord> records = {record_at(photos / "2024" / "A.JPG"), record_at(off / "A.JPG")};

  SharedManifestRegistry shared;
  std::vector<std::string> warnings;
  auto warn = [&](const std::string& message) { warnings.push_back(message); };

  // Without any copied file there is nothing to record, so not even an empty registry is written.
  record_import_in_registry(shared, registry_path, {}, pipeline, warn);
  EXPECT_FALSE(fs::exists(registry_path));

  record_import_in_registry(shared, registry_path, records, pipeline, warn);
  ASSERT_EQ(shared.registry.entries.size(), 1u);
  // The blanks around the path are trimmed but the final slash stays: the entry keeps the spelling
  // of the first step, and the slash matters only for matching.
  EXPECT_EQ(shared.registry.entries[0].destination_root, photos.string() + "/");
  // Two steps copy to this root, yet one import counts as one session.
  EXPECT_EQ(shared.registry.entries[0].last_known_session_count, 1u);
  EXPECT_FALSE(shared.registry.entries[0].hidden);
  // The call takes the time itself, so the test can check only that it is given in UTC.
  EXPECT_TRUE(shared.registry.entries[0].last_import.ends_with("+00:00"));
  EXPECT_EQ(ManifestRegistry::load(registry_path), shared.registry);

  record_import_in_registry(shared, registry_path, records, pipeline, warn);
  EXPECT_EQ(shared.registry.entries.size(), 1u);
  EXPECT_EQ(shared.registry.entries[0].last_known_session_count, 2u);
  EXPECT_TRUE(warnings.empty());

  // Nothing received: no save at all.
  fs::remove(registry_path);
  // The copied file lies outside the roots of all the steps. With the registry file removed
  // beforehand, a save would show by bringing it back.
  record_import_in_registry(shared, registry_path, {record_at(idle.parent_path() / "elsewhere" / "A.JPG")}, pipeline,
                            warn);
  EXPECT_FALSE(fs::exists(registry_path));
}

TEST(RecordImportInRegistry, AFailedSaveBecomesAWarningAndKeepsTheChange) {
  TempDir dir;
  write_file(dir / "blocker", "a file where the data folder should be");
  PipelineConfig pipeline;
  pipeline.steps = {copy_step((dir / "photos").string())};
  SharedManifestRegistry shared;
  std::vector<std::string> warnings;
  record_import_in_registry(shared, dir / "blocker" / "manifest_registry.json", {record_at(dir / "photos" / "A.JPG")},
                            pipeline, [&](const std::string& message) { warnings.push_back(message); });
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("Failed to persist manifest registry: Failed to create registry directory: "))
      << warnings[0];
  // The entry stays in memory, so a later import that can save still gets it to disk, as happens
  // with /a in the merge test.
  EXPECT_EQ(shared.registry.entries.size(), 1u);
}

TEST(HistoryDestination, SerializesKeysInOrderWithNullForAnUnknownImport) {
  HistoryDestination unknown{.destination_root = "C:\\a",
                             .state = DestinationPresence::Present,
                             .hidden = false,
                             .sessions = {HistorySession{.header = ImportSession{.timestamp = "t",
                                                                                 .app_version = "0.8.2",
                                                                                 .source_path = "",
                                                                                 .volume_serial = std::nullopt,
                                                                                 .summary = ImportSummary{},
                                                                                 .files = {},
                                                                                 .errors = {},
                                                                                 .error_count = 0},
                                                         .file_count = 2,
                                                         .verified_file_count = 1,
                                                         .file_bytes = 20,
                                                         .line_offset = 0}},
                             .last_known_session_count = 0,
                             .last_import = std::nullopt};
  // The session in the middle carries its own summary, so only the start and the end of the text
  // are compared here.
  const std::string json = unknown.serialize().dump();
  EXPECT_TRUE(
      json.starts_with(R"({"destination_root":"C:\\a","state":"present","hidden":false,"sessions":[{"timestamp":"t",)"))
      << json;
  // An unknown import time is written as null and not left out, so the key is there in both cases.
  EXPECT_TRUE(json.ends_with(R"(,"file_count":2,"verified_file_count":1,"file_bytes":20,"line_offset":0}],)"
                             R"("last_known_session_count":0,"last_import":null})"))
      << json;

  // The count of 4 stands beside an empty session list: it is a stored figure and is not derived
  // from the sessions.
  HistoryDestination known{.destination_root = "D:\\b",
                           .state = DestinationPresence::Missing,
                           .hidden = true,
                           .sessions = {},
                           .last_known_session_count = 4,
                           .last_import = "2024-05-01T10:00:00+00:00"};
  // Short enough to compare whole, which fixes the order of the keys, the lower-case name of the
  // state and the empty array for no sessions.
  EXPECT_EQ(known.serialize().dump(), R"({"destination_root":"D:\\b","state":"missing","hidden":true,"sessions":[],)"
                                      R"("last_known_session_count":4,"last_import":"2024-05-01T10:00:00+00:00"})");
}

}  // namespace
}  // namespace quarvelline
