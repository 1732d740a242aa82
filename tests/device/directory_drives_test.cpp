/*
 * Builds small folder trees under a temporary root and checks the drives listed from them: one per
 * visible subfolder, in name order, with facts taken from the folder itself or from a JSON file
 * beside it. The last test reaches the same listing through list_removable_drives, with an
 * environment variable naming the root.
 */
#include "device/directory_drives.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "device/removable_drives.h"
#include "support/temp_dir.h"

namespace quarvelline {
namespace {

using testing::TempDir;
using testing::write_file;

TEST(DirectoryDrives, ListsSubfoldersAsDrivesWithDerivedFacts) {
  TempDir root;
  std::filesystem::create_directories(root / "B_CARD" / "DCIM" / "100CANON");
  std::filesystem::create_directories(root / "A_STICK");
  // Neither the dot-named folder nor the plain file counts, so four entries give two drives.
  std::filesystem::create_directories(root / ".inserting");
  write_file(root / "notes.txt", "a file is no drive");

  std::vector<DeviceInfo> drives = list_directory_drives(root.path());
  ASSERT_EQ(drives.size(), 2u);
  EXPECT_EQ(drives[0].mount_point, root / "A_STICK");
  EXPECT_EQ(drives[0].label, "A_STICK");
  EXPECT_FALSE(drives[0].is_camera_card);
  EXPECT_EQ(drives[1].mount_point, root / "B_CARD");
  EXPECT_TRUE(drives[1].is_camera_card);
  EXPECT_TRUE(drives[1].capacity_bytes.has_value());
  ASSERT_TRUE(drives[1].volume_serial.has_value());
  // Nine characters fit the form 1A2B-3C4D: two groups of four and a dash.
  EXPECT_EQ(drives[1].volume_serial->size(), 9u);
  EXPECT_NE(drives[0].volume_serial, drives[1].volume_serial);
  // Stable across listings, so allow-lists can name a stand-in card.
  EXPECT_EQ(list_directory_drives(root.path()), drives);
}

TEST(DirectoryDrives, DescriptionFileBesideTheFolderSetsTheFacts) {
  TempDir root;
  std::filesystem::create_directories(root / "card");
  std::filesystem::create_directories(root / "blank");
  std::filesystem::create_directories(root / "broken");
  write_file(
      root / "card.json",
      R"({"label": "EOS_DIGITAL", "volume_serial": "1A2B-3C4D", "capacity_bytes": 1000, "is_camera_card": true})");
  // An explicit null clears a fact, so this drive has no label at all; the unreadable text of the
  // broken one leaves its folder name as the label.
  write_file(root / "blank.json", R"({"label": null, "volume_serial": null, "capacity_bytes": null})");
  write_file(root / "broken.json", "{ not json");

  std::vector<DeviceInfo> drives = list_directory_drives(root.path());
  ASSERT_EQ(drives.size(), 3u);
  EXPECT_EQ(drives[0], (DeviceInfo{root / "blank", std::nullopt, std::nullopt, false, std::nullopt}));
  EXPECT_EQ(drives[1].label, "broken");
  EXPECT_EQ(drives[2], (DeviceInfo{root / "card", "EOS_DIGITAL", 1000, true, "1A2B-3C4D"}));
}

TEST(DirectoryDrives, MissingRootListsNothing) {
  TempDir root;
  EXPECT_TRUE(list_directory_drives(root / "absent").empty());
}

TEST(RemovableDrives, EnvironmentVariableSwitchesToTheFolderOfStandIns) {
  TempDir root;
  std::filesystem::create_directories(root / "CARD" / "DCIM");
  // The variable is unset right after the listing and before the next assertion, because a failed
  // ASSERT leaves the test at once and would keep it set for later tests in the process.
  ASSERT_EQ(::setenv(kTestDrivesVariable, root.path().c_str(), 1), 0);
  std::vector<DeviceInfo> drives = list_removable_drives();
  ::unsetenv(kTestDrivesVariable);
  EXPECT_EQ(drives, list_directory_drives(root.path()));
  ASSERT_EQ(drives.size(), 1u);
  EXPECT_TRUE(drives[0].is_camera_card);
}

}  // namespace
}  // namespace quarvelline
