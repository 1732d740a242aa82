/*
 * Tests the commands that scan a drive or folder into shot groups, count those groups and preview
 * a pipeline on them. The fixture writes a small card into a temporary directory and registers it
 * as a detected drive, next to a second drive whose folder does not exist. Drive commands check
 * the path against the detected drives first and then touch the disk, so each refusal has its own
 * message. Errors come back as values, including those thrown inside a scan.
 */
#include "app/commands/scan_commands.h"

#include <filesystem>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "app/managed_state.h"
#include "config/config.h"
#include "support/temp_dir.h"

namespace quarvelline::testing {
namespace {

DeviceInfo drive(std::filesystem::path mount_point) {
  return DeviceInfo{std::move(mount_point), std::string("CARD"), std::nullopt, true, std::nullopt};
}

// Redirects each copy step of the built-in import pipeline to the given folder and leaves its
// other steps as they are.
PipelineConfig pipeline_to(const std::filesystem::path& dest) {
  PipelineConfig pipeline = AppConfig::built_in().auto_import;
  for (PipelineStep& step : pipeline.steps) {
    if (auto* copy = std::get_if<CopyToDirectory>(&step)) copy->destination_root = dest.string();
  }
  return pipeline;
}

// Stands in for the metadata reader and fails on any file, so the drive or folder it is used on
// must contain at least one.
MediaMetadata throwing_reader(const std::filesystem::path&) { throw std::runtime_error("boom"); }

class ScanCommands : public ::testing::Test {
 protected:
  // The JPG and CR2 of IMG_0001 share a base name and form one shot, so three files make two
  // groups.
  ScanCommands() {
    write_file(card / "DCIM" / "100TEST" / "IMG_0001.JPG", "jpeg bytes");
    write_file(card / "DCIM" / "100TEST" / "IMG_0001.CR2", "raw bytes");
    write_file(card / "DCIM" / "100TEST" / "IMG_0002.JPG", "jpeg bytes");
    devices.insert(drive(card));
    devices.insert(drive("/media/u/EOS"));  // detected, but not on this machine
  }

  TempDir dir;
  // Initialized from dir, so it must stay declared after it.
  const std::filesystem::path card = dir / "cards" / "CARD";
  DeviceState devices;
};

// A trailing or doubled slash does not matter, but a folder inside the drive is refused even
// though it exists.
TEST_F(ScanCommands, ScanDeviceChecksTheMountPointByComponents) {
  struct Case {
    std::string mount_point;
    std::string error;  // empty: scanned
  };
  const Case cases[] = {
      {card.string() + "/", ""},
      {"/media/u//EOS/", "Not a directory: /media/u//EOS/"},  // accepted, then scanned as sent
      {"/media/u/EOS\\DCIM",                                  // one name with a backslash, not a folder of the drive
       "Rejected scan of unknown device: /media/u/EOS\\DCIM. Only detected removable drives can be scanned."},
      {(card / "DCIM").string(), "Rejected scan of unknown device: " + (card / "DCIM").string() +
                                     ". Only detected removable drives can be scanned."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mount_point);
    const auto groups = commands::scan_device(c.mount_point, devices);
    if (!c.error.empty()) {
      EXPECT_EQ(groups.error(), c.error);
      continue;
    }
    ASSERT_TRUE(groups) << groups.error();
    ASSERT_EQ(groups->size(), 2u);
    EXPECT_EQ((*groups)[0]["base_name"], "IMG_0001");
    EXPECT_EQ((*groups)[0]["files"].size(), 2u);
    EXPECT_EQ((*groups)[1]["base_name"], "IMG_0002");
  }
}

TEST_F(ScanCommands, CountShotsChecksTheDriveAndCountsTheGroupsScanDeviceGives) {
  EXPECT_EQ(commands::count_shots(card.string() + "/", devices).value(), 2);
  EXPECT_EQ(commands::count_shots((card / "DCIM").string(), devices).error(),
            "Rejected scan of unknown device: " + (card / "DCIM").string() +
                ". Only detected removable drives can be scanned.");
  // The drive is detected, so the check passes and the error comes from the missing folder.
  EXPECT_EQ(commands::count_shots("/media/u/EOS", devices).error(), "Not a directory: /media/u/EOS");
}

// A card whose mount point or one of whose file names is not UTF-8 is still listed: the page
// names the drive by the lossy text it was shown, and sees such names by their lossy text.
TEST_F(ScanCommands, NamesThatAreNotUtf8DoNotFailTheScan) {
  // A lone C9 byte is not valid UTF-8 and is shown as U+FFFD, the bytes EF BF BD.
  const std::filesystem::path latin1 = dir / "cards" / "CAF\xC9";
  write_file(latin1 / "DCIM" / "100TEST" / "IMG_0001.JPG", "jpeg bytes");
  write_file(latin1 / "DCIM" / "100TEST" / "IMG_\xFF.JPG", "jpeg bytes");
  devices.insert(drive(latin1));

  // Built by hand, because string() would return the raw byte. The command has to map this text
  // back to the real mount point, as the folder with the replacement character does not exist.
  const std::string shown = (dir / "cards").string() + "/CAF\xEF\xBF\xBD";
  const auto groups = commands::scan_device(shown, devices);
  ASSERT_TRUE(groups) << groups.error();
  ASSERT_EQ(groups->size(), 2u);
  EXPECT_EQ((*groups)[0]["files"][0]["path"], shown + "/DCIM/100TEST/IMG_0001.JPG");
  EXPECT_EQ((*groups)[1]["files"][0]["path"], shown + "/DCIM/100TEST/IMG_\xEF\xBF\xBD.JPG");
  write_file(card / "DCIM" / "100TEST" / "IMG_\xFE.JPG", "jpeg bytes");
  // The card's two groups plus the new file make three.
  EXPECT_EQ(commands::scan_device(card.string(), devices).value().size(), 3u);
}

// Finding no shots is not an error: the scan gives an empty list and the preview a single message
// line.
TEST_F(ScanCommands, AnEmptyOrNonCameraDriveIsScannedAndPreviewed) {
  const std::filesystem::path usb = dir / "cards" / "USB";
  std::filesystem::create_directories(usb);
  devices.insert(DeviceInfo{usb, std::nullopt, std::nullopt, false, std::nullopt});

  EXPECT_EQ(commands::scan_device(usb.string(), devices).value().dump(), "[]");
  EXPECT_EQ(commands::preview_pipeline(pipeline_to(dir / "dest"), usb.string(), devices).value(),
            nlohmann::ordered_json::array({"No shot groups found on this card."}));
}

// No device state is passed, so any existing folder will do.
TEST_F(ScanCommands, ScanDirectoryScansAnyFolder) {
  write_file(dir / "photos" / "2024" / "IMG_0100.JPG", "jpeg bytes");
  const auto groups = commands::scan_directory((dir / "photos").string());
  ASSERT_TRUE(groups) << groups.error();
  ASSERT_EQ(groups->size(), 1u);
  EXPECT_EQ((*groups)[0]["files"][0]["path"], (dir / "photos" / "2024" / "IMG_0100.JPG").string());
  // The relative path leaves out "2024", although the scan started one level above it.
  EXPECT_EQ((*groups)[0]["files"][0]["organize_relative_path"], "IMG_0100.JPG");
  EXPECT_TRUE((*groups)[0]["organize_anchor"].is_string());

  const std::string missing = (dir / "missing").string();
  EXPECT_EQ(commands::scan_directory(missing).error(), "Not a directory: " + missing);
}

// Unlike a scan, a preview accepts folders below a detected drive.
TEST_F(ScanCommands, PreviewAcceptsAPathOnADetectedDriveAndRefusesOthers) {
  const PipelineConfig pipeline = pipeline_to(dir / "dest");

  const auto lines = commands::preview_pipeline(pipeline, (card / "DCIM").string(), devices);
  ASSERT_TRUE(lines) << lines.error();
  ASSERT_TRUE(lines->is_array());
  EXPECT_FALSE(lines->empty());
  EXPECT_NE((*lines)[0], "No shot groups found on this card.");

  EXPECT_EQ(commands::preview_pipeline(pipeline, "/media/u/EOS/DCIM", devices).error(),
            "Not a directory: /media/u/EOS/DCIM");
  EXPECT_EQ(commands::preview_pipeline(pipeline, "/media/u/F/DCIM", devices).error(),
            "Rejected preview for unknown device path: /media/u/F/DCIM. Only detected removable drives can be "
            "previewed.");
  // CARD2 starts with the text of the detected CARD but is another folder, so a plain string
  // prefix test would wrongly accept it.
  const std::string sibling = (dir / "cards" / "CARD2").string();
  EXPECT_EQ(
      commands::preview_pipeline(pipeline, sibling, devices).error(),
      "Rejected preview for unknown device path: " + sibling + ". Only detected removable drives can be previewed.");
}

// An exception from the reader must not escape the command; its text follows a prefix that names
// the kind of task.
TEST_F(ScanCommands, AJobThatEndsAbnormallyIsReportedAsAFailedTask) {
  EXPECT_EQ(commands::scan_device(card.string(), devices, throwing_reader).error(), "Scan task failed: boom");
  EXPECT_EQ(commands::scan_directory((card / "DCIM").string(), throwing_reader).error(), "Scan task failed: boom");
  EXPECT_EQ(commands::preview_pipeline(pipeline_to(dir / "dest"), card.string(), devices, throwing_reader).error(),
            "Preview task failed: boom");
}

}  // namespace
}  // namespace quarvelline::testing
