#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "registry/history.h"
#include "registry/manifest_registry.h"
#include "registry/record_import.h"
#include "support/temp_dir.h"

namespace quarvelline {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(ManifestRegistryLoad, InvalidFilesLoadAsANewRegistry) {
  TempDir dir;
  const auto file = dir / "manifest_registry.json";
  const std::string entry =
      R"({"destination_root":"D:\\Photos","last_import":"2024-05-01T10:00:00+00:00","last_known_session_count":3)";
  struct Case {
    std::string text;
    bool valid;
  };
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
      {"{\"version\":1,\"entries\":[{\"destination_root\":\"\xFF\",\"last_import\":\"t\",\"last_known_session_count\":1}]}",
       false},
  };
  for (const auto& c : cases) {
    write_file(file, c.text);
    const ManifestRegistry loaded = ManifestRegistry::load(file);
    EXPECT_EQ(!loaded.entries.empty(), c.valid) << c.text;
    if (!c.valid) {
      EXPECT_EQ(loaded, ManifestRegistry{}) << c.text;
    }
  }
  write_file(file, R"({"version":2,"entries":[)" + entry + R"(,"hidden":true,"note":"x"}],"extra":1})");
  EXPECT_EQ(ManifestRegistry::load(file),
            (ManifestRegistry{2, {{"D:\\Photos", "2024-05-01T10:00:00+00:00", 3, true}}}));
  write_file(file, R"({"version":1,"entries":[)" + entry + "}]}");
  EXPECT_FALSE(ManifestRegistry::load(file).entries[0].hidden);

  EXPECT_EQ(ManifestRegistry::load(dir / "absent.json"), ManifestRegistry{});
  EXPECT_EQ(ManifestRegistry::load(dir.path()), ManifestRegistry{});  // a folder
}

TEST(ManifestRegistryLoad, ASavedRegistryLoadsBackUnchanged) {
  TempDir dir;
  ManifestRegistry registry;
  registry.version = 7;
  registry.record_import("D:\\Photos\\\xC3\x84", "2024-05-01T10:00:00.5+00:00");
  registry.record_import("/mnt/b", "2024-05-01T10:00:00+00:00");
  registry.set_hidden("/mnt/b", true);
  ASSERT_TRUE(registry.save(dir / "r.json"));
  EXPECT_EQ(ManifestRegistry::load(dir / "r.json"), registry);
  EXPECT_EQ(read_file(dir / "r.json").back(), '}');
}

PipelineStep copy_step(std::string root, bool enabled = true) {
  CopyToDirectory step;
  step.destination_root = std::move(root);
  step.enabled = enabled;
  return step;
}

CopyRecord record_at(const fs::path& destination) {
  return CopyRecord{.source = "/card/A.JPG",
                    .destination = destination,
                    .hash = std::string(64, 'e'),
                    .size_bytes = 1,
                    .dest_index = 0,
                    .file_id = 1,
                    .verified = true};
}

TEST(RecordImportInRegistry, RecordsEachRootThatReceivedFilesOnceAndSaves) {
  TempDir dir;
  const auto registry_path = dir / "data" / "manifest_registry.json";
  const auto photos = dir / "photos";
  const auto idle = dir / "idle";
  const auto off = dir / "off";
  PipelineConfig pipeline;
  pipeline.steps = {copy_step("  " + photos.string() + "/ "), copy_step(photos.string()), copy_step(idle.string()),
                    copy_step(off.string(), false), copy_step(" \t")};
  const std::vector<CopyRecord> records = {record_at(photos / "2024" / "A.JPG"), record_at(off / "A.JPG")};

  SharedManifestRegistry shared;
  std::vector<std::string> warnings;
  auto warn = [&](const std::string& message) { warnings.push_back(message); };

  record_import_in_registry(shared, registry_path, {}, pipeline, warn);
  EXPECT_FALSE(fs::exists(registry_path));

  record_import_in_registry(shared, registry_path, records, pipeline, warn);
  ASSERT_EQ(shared.registry.entries.size(), 1u);
  EXPECT_EQ(shared.registry.entries[0].destination_root, photos.string() + "/");
  EXPECT_EQ(shared.registry.entries[0].last_known_session_count, 1u);
  EXPECT_FALSE(shared.registry.entries[0].hidden);
  EXPECT_TRUE(shared.registry.entries[0].last_import.ends_with("+00:00"));
  EXPECT_EQ(ManifestRegistry::load(registry_path), shared.registry);

  record_import_in_registry(shared, registry_path, records, pipeline, warn);
  EXPECT_EQ(shared.registry.entries.size(), 1u);
  EXPECT_EQ(shared.registry.entries[0].last_known_session_count, 2u);
  EXPECT_TRUE(warnings.empty());

  // Nothing received: no save at all.
  fs::remove(registry_path);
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
  record_import_in_registry(shared, dir / "blocker" / "manifest_registry.json",
                            {record_at(dir / "photos" / "A.JPG")}, pipeline,
                            [&](const std::string& message) { warnings.push_back(message); });
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("Failed to persist manifest registry: Failed to create registry directory: "))
      << warnings[0];
  EXPECT_EQ(shared.registry.entries.size(), 1u);
}

TEST(HistoryDestination, SerializesKeysInOrderWithNullForAnUnknownImport) {
  HistoryDestination unknown{.destination_root = "C:\\a",
                             .state = DestinationPresence::Present,
                             .hidden = false,
                             .sessions = {ImportSession{.timestamp = "t",
                                                        .app_version = "0.8.2",
                                                        .source_path = "",
                                                        .volume_serial = std::nullopt,
                                                        .summary = ImportSummary{},
                                                        .files = {}}},
                             .last_known_session_count = 0,
                             .last_import = std::nullopt};
  const std::string json = unknown.serialize().dump();
  EXPECT_TRUE(json.starts_with(R"({"destination_root":"C:\\a","state":"present","hidden":false,"sessions":[{"timestamp":"t",)"))
      << json;
  EXPECT_TRUE(json.ends_with(R"(,"files":[]}],"last_known_session_count":0,"last_import":null})")) << json;

  HistoryDestination known{.destination_root = "D:\\b",
                           .state = DestinationPresence::Missing,
                           .hidden = true,
                           .sessions = {},
                           .last_known_session_count = 4,
                           .last_import = "2024-05-01T10:00:00+00:00"};
  EXPECT_EQ(known.serialize().dump(),
            R"({"destination_root":"D:\\b","state":"missing","hidden":true,"sessions":[],)"
            R"("last_known_session_count":4,"last_import":"2024-05-01T10:00:00+00:00"})");
}

}  // namespace
}  // namespace quarvelline
