/*
 * Checks the registry of import destinations in memory and on disk: how roots are matched, how an
 * import adds or updates an entry, the text that is saved and what a failed save leaves behind.
 * Roots are compared in the form registry_key gives them, while an entry keeps the spelling it was
 * first recorded with. The save failures run one after another on the same file, which shows up to
 * which step the previous content survives.
 */
#include "registry/manifest_registry.h"

#include <cerrno>
#include <limits>

#include <gtest/gtest.h>

#include "platform/fault.h"
#include "support/temp_dir.h"

namespace quarvelline {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(RegistryKey, StripsTrailingSeparatorsAndLowerCasesOnly) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"D:\\Photos\\", "d:\\photos", true},
      {"D:\\Photos\\\\//", "d:\\PHOTOS", true},
      {"/mnt/Fotos/", "/mnt/fotos", true},
      {"D:/Photos", "D:\\Photos", false},
      {" D:\\Photos", "D:\\Photos", false},
      {"D:\\a\\.\\b", "D:\\a\\b", false},
      {"/mnt/STRASSE",
       "/mnt/stra\xC3\x9F"
       "e",
       false},
      {"/mnt/\xC3\x84pfel", "/mnt/\xC3\xA4PFEL", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(registry_key(c.a) == registry_key(c.b), c.same) << c.a << " vs " << c.b;
  }
  // The pairs above only compare keys with each other; this fixes what a key looks like.
  EXPECT_EQ(registry_key("D:\\Photos\\"), "d:\\photos");
}

TEST(ManifestRegistry, RecordImportUpdatesTheFirstMatchingEntryAndSaturates) {
  ManifestRegistry registry;
  registry.record_import("d:\\photos", "2024-05-01T10:00:00+00:00");
  // Has the same key as the first root, so entry 0 gets the later date and a count of 2, and no
  // new entry is made.
  registry.record_import("D:\\Photos\\", "2024-05-02T10:00:00+00:00");
  registry.record_import("E:\\Backup", "2024-05-02T10:00:00+00:00");
  ASSERT_EQ(registry.entries.size(), 2u);
  EXPECT_EQ(registry.entries[0], (RegistryEntry{"d:\\photos", "2024-05-02T10:00:00+00:00", 2, false}));
  EXPECT_EQ(registry.entries[1], (RegistryEntry{"E:\\Backup", "2024-05-02T10:00:00+00:00", 1, false}));

  // At the largest 32-bit value one more import must leave the count as it is, not wrap it to 0,
  // while the date still moves on.
  registry.entries[0].last_known_session_count = std::numeric_limits<std::uint32_t>::max();
  // A new import does not bring a hidden destination back into view.
  registry.entries[0].hidden = true;
  registry.record_import("D:\\PHOTOS", "2024-06-01T00:00:00.500+00:00");
  EXPECT_EQ(registry.entries[0].last_known_session_count, std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(registry.entries[0].last_import, "2024-06-01T00:00:00.500+00:00");
  EXPECT_TRUE(registry.entries[0].hidden);
  EXPECT_EQ(registry.entries[0].destination_root, "d:\\photos");
}

TEST(ManifestRegistry, SetHiddenReportsWhetherAnEntryMatched) {
  ManifestRegistry registry;
  registry.record_import("/mnt/photos", "t");
  EXPECT_TRUE(registry.set_hidden("/MNT/Photos/", true));
  EXPECT_TRUE(registry.entries[0].hidden);
  EXPECT_FALSE(registry.set_hidden("/mnt/other", true));
  EXPECT_TRUE(registry.set_hidden("/mnt/photos", false));
  EXPECT_FALSE(registry.entries[0].hidden);
}

TEST(ManifestRegistry, SavesThePrettyFormWithoutAFinalNewline) {
  TempDir dir;
  // Neither app nor data exists yet, so the first save has to create both.
  const auto file = dir / "app" / "data" / "manifest_registry.json";
  ManifestRegistry registry;
  ASSERT_TRUE(registry.save(file));
  EXPECT_EQ(read_file(file), "{\n  \"version\": 1,\n  \"entries\": []\n}");

  registry.record_import("D:\\Photos", "2024-05-01T10:00:00+00:00");
  ASSERT_TRUE(registry.save(file));
  EXPECT_EQ(read_file(file),
            "{\n"
            "  \"version\": 1,\n"
            "  \"entries\": [\n"
            "    {\n"
            "      \"destination_root\": \"D:\\\\Photos\",\n"
            "      \"last_import\": \"2024-05-01T10:00:00+00:00\",\n"
            "      \"last_known_session_count\": 1,\n"
            "      \"hidden\": false\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(
      std::distance(std::filesystem::directory_iterator(dir / "app" / "data"), std::filesystem::directory_iterator()),
      1)
      << "no temporary file is left";
}

// The volume a root was on is kept with its entry (without the device name, which changes
// between plug-ins) and read back; an entry written before volumes were kept reads as
// having none, and a later import without a volume keeps the one known.
TEST(ManifestRegistry, KeepsTheVolumeOfEachRootAndReadsEntriesWithoutOne) {
  ManifestRegistry registry;
  registry.record_import("/media/u/BACKUP", "2024-05-01T10:00:00+00:00",
                         platform::VolumeIdentity{"/media/u/BACKUP", "exfat", "/dev/sdc1", "1A2B-3C4D"});
  registry.record_import("/media/u/BACKUP", "2024-05-02T10:00:00+00:00");
  const auto text = registry_file_text(registry);
  ASSERT_TRUE(text);
  // The mount point is followed directly by the file system type and the uuid: /dev/sdc1 is not
  // written, which is why the volume read back has an empty device name.
  EXPECT_NE(text->find("\"volume\": {\n        \"mount_point\": \"/media/u/BACKUP\",\n        \"fs_type\": "
                       "\"exfat\",\n        \"uuid\": \"1A2B-3C4D\"\n      }"),
            std::string::npos)
      << *text;
  const auto read = parse_registry(*text);
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->entries.size(), 1u);
  EXPECT_EQ(read->entries[0].volume, (platform::VolumeIdentity{"/media/u/BACKUP", "exfat", "", "1A2B-3C4D"}));

  const auto older = parse_registry(
      R"({"version": 1, "entries": [{"destination_root": "/p", "last_import": "x", "last_known_session_count": 2}]})");
  ASSERT_TRUE(older) << older.error();
  EXPECT_EQ(older->entries[0].volume, std::nullopt);

  // A volume that cannot be read costs the volume, not the entry, and says which it was.
  stored_json::IgnoredKeys ignored;
  // Two kinds of damage: an object with nothing but a mount point, and a number in place of an
  // object. Both must leave root, date and count of their entry intact.
  const auto damaged = parse_registry(R"({"version": 1, "entries": [
      {"destination_root": "/p", "last_import": "x", "last_known_session_count": 2, "volume": {"mount_point": "/p"}},
      {"destination_root": "/q", "last_import": "y", "last_known_session_count": 1, "volume": 7}]})",
                                      &ignored);
  ASSERT_TRUE(damaged) << damaged.error();
  ASSERT_EQ(damaged->entries.size(), 2u);
  EXPECT_EQ(damaged->entries[0], (RegistryEntry{"/p", "x", 2, false, std::nullopt}));
  EXPECT_EQ(damaged->entries[1], (RegistryEntry{"/q", "y", 1, false, std::nullopt}));
  ASSERT_EQ(ignored.size(), 2u);
  // An ignored value is named by its path in the document, with entries counted from 0.
  EXPECT_EQ(ignored[0].key, "entries[0].volume");
  EXPECT_EQ(ignored[1].key, "entries[1].volume");
}

TEST(ManifestRegistry, SaveFailuresGiveTheirTextAndKeepThePreviousFile) {
  TempDir dir;
  const auto file = dir / "manifest_registry.json";
  write_file(file, "previous content");
  ManifestRegistry registry;
  registry.record_import("/mnt/photos", "2024-05-01T10:00:00+00:00");

  {
    // The fault is set on the folder because save picks the temporary's name itself. The registry
    // text is longer than 20 bytes, so the write breaks off partway.
    platform::ScopedFault fault({.op = platform::FsOp::Write, .path = dir.path(), .error = ENOSPC, .skip_bytes = 20});
    auto saved = registry.save(file);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "Failed to write registry: No space left on device");
  }
  {
    // No error is given for this fault; the expected text shows that it then acts as an
    // input/output error.
    platform::ScopedFault fault({.op = platform::FsOp::Sync, .path = dir.path()});
    auto saved = registry.save(file);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "Failed to write registry: Input/output error");
  }
  {
    platform::ScopedFault fault({.op = platform::FsOp::Rename, .path = dir.path()});
    EXPECT_FALSE(registry.save(file));
  }
  // One check covers the three failures above, as none of them gets past the rename.
  EXPECT_EQ(read_file(file), "previous content");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1)
      << "no temporary file is left";
  {
    // The new registry is in place, but a crash could still undo the rename: not a success.
    platform::ScopedFault fault({.op = platform::FsOp::Sync, .path = dir.path(), .skip_calls = 1});
    // The first sync, of the file, passes and the second, of the folder, fails.
    auto saved = registry.save(file);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "Failed to write registry: Input/output error");
  }
  // The file already holds the new registry although save returned an error, so a caller must not
  // take an error to mean that the old content is still there.
  EXPECT_EQ(ManifestRegistry::load(file), registry);

  write_file(dir / "blocker", "a file where a folder should be");
  auto saved = registry.save(dir / "blocker" / "manifest_registry.json");
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("Failed to create registry directory: ")) << saved.error();
}

}  // namespace
}  // namespace quarvelline
