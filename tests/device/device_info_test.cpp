/*
 * Pins down how a drive is described: the text form of its serial number, its JSON, its equality
 * and the test for a camera card. The serial, JSON and equality tests work on values built in
 * place, while the camera card test builds real folders and links in a temporary directory. Its
 * last check joins the parts, turning a volume into a full description.
 */
#include "device/device_info.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/temp_dir.h"

namespace quarvelline {
namespace {

using testing::TempDir;
using testing::write_file;

// The upper 16 bits come first, then the lower 16, each padded to four capital hex digits:
// 0x00003C4D gives "0000-3C4D". A half that is zero is still written; only a serial that is zero
// as a whole gives no text.
TEST(VolumeSerial, FormatsUpperAndLowerHalvesAndOmitsZero) {
  EXPECT_EQ(format_volume_serial(0x1A2B3C4Du), "1A2B-3C4D");
  EXPECT_EQ(format_volume_serial(0x00003C4Du), "0000-3C4D");
  EXPECT_EQ(format_volume_serial(0x00010000u), "0001-0000");
  EXPECT_EQ(format_volume_serial(0xFFFFFFFFu), "FFFF-FFFF");
  EXPECT_EQ(format_volume_serial(0xabcdef01u), "ABCD-EF01");
  EXPECT_EQ(format_volume_serial(0), std::nullopt);
}

TEST(DeviceInfoJson, WritesAllFiveMembersInOrderWithNullsForAbsentValues) {
  const DeviceInfo full{"/media/u/EOS_DIGITAL", "EOS \"DIGITAL\"", 63'864'569'856, true, "1A2B-3C4D"};
  const DeviceInfo bare{"/media/u/CARD", std::nullopt, std::nullopt, false, std::nullopt};
  EXPECT_EQ(full.serialize().value(),
            R"({"mount_point":"/media/u/EOS_DIGITAL","label":"EOS \"DIGITAL\"","capacity_bytes":63864569856,)"
            R"("is_camera_card":true,"volume_serial":"1A2B-3C4D"})");
  EXPECT_EQ(bare.serialize().value(),
            R"({"mount_point":"/media/u/CARD","label":null,"capacity_bytes":null,"is_camera_card":false,)"
            R"("volume_serial":null})");
  // Comparing the dumped text also checks member order: a plain nlohmann::json sorts its keys and
  // would put capacity_bytes first.
  for (const DeviceInfo& info : {full, bare}) EXPECT_EQ(info.to_json_value().value().dump(), info.serialize().value());
}

TEST(DeviceInfoJson, MountPointThatIsNotUtf8IsWrittenAsLossyText) {
  const DeviceInfo info{"/media/u/\xFF\xFE", "CARD", 1, false, std::nullopt};
  // Each of the two bad bytes becomes one U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(info.serialize().value(),
            "{\"mount_point\":\"/media/u/\xEF\xBF\xBD\xEF\xBF\xBD\",\"label\":\"CARD\",\"capacity_bytes\":1,"
            "\"is_camera_card\":false,\"volume_serial\":null}");
  // By default dump() throws on text that is not UTF-8, so the replacement has to be made before
  // the path enters the JSON value.
  EXPECT_EQ(info.to_json_value().value().dump(), info.serialize().value());
}

TEST(DeviceInfo, EqualOnlyWhenAllFiveFieldsAre) {
  const DeviceInfo base{"/media/u/CARD", "CARD", 100, true, "1A2B-3C4D"};
  EXPECT_EQ(base, base);
  // Each copy differs from base in one field, so a comparison that overlooked that field would
  // fail here.
  DeviceInfo changed[5] = {base, base, base, base, base};
  changed[0].mount_point = "/media/u/CARD2";
  changed[1].label.reset();
  changed[2].capacity_bytes = 101;
  changed[3].is_camera_card = false;
  changed[4].volume_serial = "1A2B-3C4E";
  for (const DeviceInfo& other : changed) EXPECT_NE(base, other);
}

// The card scan's rule: a real "DCIM" directory in any letter case; a link to a folder
// elsewhere does not make a camera card, since the scan would not follow it.
TEST(CameraCard, NeedsADcimDirectoryInAnyCaseNotALink) {
  TempDir dir;
  std::filesystem::create_directories(dir / "card" / "DCIM");
  std::filesystem::create_directories(dir / "lower-card" / "dcim");
  write_file(dir / "file-card" / "DCIM", "not a folder");
  std::filesystem::create_directories(dir / "elsewhere" / "photos");
  std::filesystem::create_directories(dir / "linked-card");
  // The target is a real directory, so a check that followed links would wrongly accept this card.
  std::filesystem::create_directory_symlink(dir / "elsewhere" / "photos", dir / "linked-card" / "DCIM");
  std::filesystem::create_directories(dir / "dangling-card");
  std::filesystem::create_directory_symlink(dir / "nowhere", dir / "dangling-card" / "DCIM");
  std::filesystem::create_directories(dir / "stick");

  EXPECT_TRUE(probe_camera_card(dir / "card"));
  EXPECT_FALSE(probe_camera_card(dir / "file-card"));
  EXPECT_TRUE(probe_camera_card(dir / "lower-card"));
  EXPECT_FALSE(probe_camera_card(dir / "linked-card"));
  EXPECT_FALSE(probe_camera_card(dir / "dangling-card"));
  EXPECT_FALSE(probe_camera_card(dir / "stick"));
  EXPECT_FALSE(probe_camera_card(dir / "missing"));

  // The volume is given no camera flag; the true expected below comes from the DCIM folder under
  // its path.
  const RemovableVolume volume{42, dir / "card", "CARD", "0000-0001"};
  EXPECT_EQ(to_device_info(volume), (DeviceInfo{dir / "card", "CARD", 42, true, "0000-0001"}));
}

}  // namespace
}  // namespace quarvelline
