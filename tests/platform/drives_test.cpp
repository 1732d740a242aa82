/*
 * Feeds the drive code made-up mount tables, fstab text, sysfs trees and udev values, so that
 * which drives count as removable can be checked without a card reader. The parsers are tested
 * first on plain strings, then the selection that works on their entries, and last the lister that
 * joins mount table, device lookup, udev facts and capacity into volumes. The lister takes its
 * inputs through functions, which lets a test change the machine's answers between two calls of
 * list(). The last test alone uses the real machine, so it checks just the shape of the results.
 */
#include "platform/drives.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace quarvelline::platform {
namespace {

using testing::TempDir;
using testing::write_file;

TEST(MountEscapes, DecodesOctalEscapesAndKeepsEverythingElse) {
  struct Case {
    std::string in;
    std::string out;
  };
  // An escape is a backslash and exactly three octal digits that fit in one byte: \040 is 4 * 8 =
  // 32, a space, and \303\251 are the two UTF-8 bytes of an accented e. Text that breaks this rule
  // stays as it is: \48 has a digit that is not octal, \400 would be 256, and \04 and the last
  // backslash are cut short.
  const Case cases[] = {
      {R"(/media/u/EOS\040DIGITAL)", "/media/u/EOS DIGITAL"},
      {R"(a\011b\012c)", "a\tb\nc"},
      {R"(back\134slash)", "back\\slash"},
      {R"(\303\251t\303\251)", "\xC3\xA9t\xC3\xA9"},
      {R"(not\48escape)", R"(not\48escape)"},
      {R"(too\400big)", R"(too\400big)"},
      {R"(cut\04)", R"(cut\04)"},
      {R"(end\)", R"(end\)"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_mount_escapes(c.in), c.out) << c.in;
}

TEST(MountInfo, ParsesFieldsOptionalTagsEscapesAndSkipsMalformedLines) {
  // The tags between the options and the lone dash vary in number (none, two, one here), so the
  // type and source must be found from the dash and not by a fixed position. The last three lines
  // have to be dropped without stopping the parse: one has no dash, one has an id that is not a
  // number, and one ends right after the dash.
  const std::string text =
      "28 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
      "97 28 8:17 / /media/u/EOS\\040DIGITAL rw,nosuid shared:52 master:3 - vfat /dev/sdb1 rw,fmask=0022\n"
      "98 28 0:61 / /media/u/Photos rw,relatime shared:60 - fuseblk /dev/sdc1 rw,user_id=0\n"
      "99 28 8:17 /DCIM /mnt/bind rw - vfat /dev/sdb1 rw\n"
      "garbage line without separator\n"
      "x 28 8:17 / /bad rw - vfat /dev/sdb1 rw\n"
      "100 28 8:17 / /short rw -\n";
  std::vector<MountEntry> entries = parse_mountinfo(text);
  const std::vector<MountEntry> expected = {
      {28, "/", "/", "ext4", "/dev/vda", "254:0"},
      {97, "/", "/media/u/EOS DIGITAL", "vfat", "/dev/sdb1", "8:17"},
      {98, "/", "/media/u/Photos", "fuseblk", "/dev/sdc1", "0:61"},
      {99, "/DCIM", "/mnt/bind", "vfat", "/dev/sdb1", "8:17"},
  };
  EXPECT_EQ(entries, expected);
}

// The mount holding a folder is the deepest mount point above it among the mounts of the
// folder's own device: a drive's mount point folder while no drive is mounted there lies on
// the disk below.
TEST(MountInfo, MountHoldingIsTheDeepestMountOfTheFoldersDevice) {
  const std::vector<MountEntry> mounts = {
      {28, "/", "/", "ext4", "/dev/vda", "254:0"},
      {40, "/", "/media", "tmpfs", "tmpfs", "0:40"},
      {97, "/", "/media/u/BACKUP", "exfat", "/dev/sdb1", "8:17"},
      {98, "/", "/media/u/BACKUP2", "exfat", "/dev/sdc1", "8:33"},
      {99, "/", "/media/u/BACKUP", "exfat", "/dev/sdb1", "8:17"},
  };
  // Entries 97 and 99 tie on mount point and device. The later one is expected, since a later
  // mount on the same folder covers the earlier.
  EXPECT_EQ(mount_holding(mounts, "/media/u/BACKUP/Photos", "8:17"), mounts[4]);
  EXPECT_EQ(mount_holding(mounts, "/media/u/BACKUP", "0:40"), mounts[1]) << "no drive mounted there";
  EXPECT_EQ(mount_holding(mounts, "/home/u/Photos", "254:0"), mounts[0]);
  // The path starts with the text of /media/u/BACKUP2 but is not inside that folder, so the match
  // must go by whole path components.
  EXPECT_EQ(mount_holding(mounts, "/media/u/BACKUP2x", "8:33"), std::nullopt);
  // With no mount of device 9:9 the answer is empty. It does not fall back to the root mount,
  // although that lies above every path.
  EXPECT_EQ(mount_holding(mounts, "/home", "9:9"), std::nullopt);
}

TEST(Fstab, NamesTheMountPointsOfItsEntries) {
  // Fields may be split by spaces or tabs, and the mount point uses the same octal escapes as the
  // mount table. A closing slash is dropped, so /media/Photo\040Drive/ compares equal to the path
  // in a mount entry. The swap entries name "none" and "swap", which are not paths, and yield
  // nothing.
  const std::string text =
      "# <file system> <mount point> <type> <options> <dump> <pass>\n"
      "UUID=0a1b / ext4 errors=remount-ro 0 1\n"
      "UUID=1A2B-3C4D\t/mnt/backup\texfat\tnoauto,user 0 0\n"
      "LABEL=PHOTOS /media/Photo\\040Drive/ ntfs defaults 0 0\n"
      "/swapfile none swap sw 0 0\n"
      "/dev/sdd1 swap swap sw 0 0\n"
      "\n"
      "   \n";
  EXPECT_EQ(parse_fstab_mount_points(text), (std::vector<std::string>{"/", "/mnt/backup", "/media/Photo Drive"}));
}

TEST(RemovableMounts, KeepsOneWholeVolumeMountPerDeviceSortedByMountPoint) {
  // Mount 97 shows only the folder /DCIM of its volume, so it is passed over even though it comes
  // first for sdb1. Mounts 98 and 99 are the same device under two source names and must give one
  // result. The tmpfs and loop sources fail the removable check.
  const std::vector<MountEntry> mounts = {
      {28, "/", "/", "ext4", "/dev/vda"},
      {40, "/", "/run/user/tmp", "tmpfs", "tmpfs"},
      {97, "/DCIM", "/a/bind-of-dcim", "vfat", "/dev/sdb1"},
      {98, "/", "/media/u/CARD", "vfat", "/dev/sdb1"},
      {99, "/", "/mnt/card-again", "vfat", "/dev/disk/by-uuid/1A2B-3C4D"},
      {100, "/", "/media/u/Photos", "fuseblk", "/dev/sdc1"},
      {101, "/", "/media/u/Loop", "vfat", "/dev/loop3"},
  };
  // Maps the by-uuid name to the kernel name as following the link would. Without this step sdb1
  // would look like two devices and be listed twice.
  auto resolve = [](const std::string& source) -> std::string {
    if (source == "/dev/disk/by-uuid/1A2B-3C4D") return "sdb1";
    return std::filesystem::path(source).filename().string();
  };
  auto removable = [](const std::string& device) { return device == "sdb1" || device == "sdc1"; };
  std::vector<RemovableMount> chosen = select_removable_mounts(mounts, removable, resolve);
  ASSERT_EQ(chosen.size(), 2u);
  EXPECT_EQ(chosen[0].mount.mount_point, "/media/u/CARD");
  EXPECT_EQ(chosen[0].device, "sdb1");
  EXPECT_EQ(chosen[1].mount.mount_point, "/media/u/Photos");
  EXPECT_EQ(chosen[1].device, "sdc1");
}

// A small copy of sysfs: /sys/class/block entries are links into /sys/devices, and a
// partition's directory sits inside its disk's.
class FakeSysfs {
 public:
  // Adds a disk with its attributes and partitions.
  void add_disk(const std::string& disk, const std::string& removable, const std::string& type,
                const std::vector<std::string>& partitions) {
    auto disk_dir = dir_ / "devices" / "bus" / "block" / disk;
    write_file(disk_dir / "removable", removable + "\n");
    // An empty type leaves the file out altogether, so the classifier also meets disks that have
    // no type attribute.
    if (!type.empty()) write_file(disk_dir / "device" / "type", type + "\n");
    link(disk, disk_dir);
    for (const std::string& part : partitions) {
      // The partition gets no "removable" file of its own. The classifier can learn the answer
      // only from the disk's directory, one level above the link's target.
      write_file(disk_dir / part / "partition", "1\n");
      link(part, disk_dir / part);
    }
  }
  std::filesystem::path class_block() const { return dir_ / "class" / "block"; }

 private:
  void link(const std::string& name, const std::filesystem::path& target) {
    std::filesystem::create_directories(class_block());
    std::filesystem::create_directory_symlink(target, class_block() / name);
  }
  TempDir dir_;
};

TEST(RemovableClassifier, JudgesTheDiskThatHoldsThePartition) {
  FakeSysfs sys;
  sys.add_disk("sda", "0", "", {"sda1", "sda2"});     // internal SATA disk
  sys.add_disk("sdb", "1", "", {"sdb1"});             // USB card reader
  sys.add_disk("sdc", "1", "", {});                   // card formatted without partitions
  sys.add_disk("sdd", "0", "", {"sdd1"});             // USB hard disk
  sys.add_disk("mmcblk0", "0", "SD", {"mmcblk0p1"});  // built-in SD slot
  sys.add_disk("mmcblk1", "0", "MMC", {"mmcblk1p1"});
  sys.add_disk("loop0", "1", "", {"loop0p1"});  // loop devices never count
  struct Case {
    std::string name;
    bool removable;
  };
  // Both mmcblk disks say 0 in "removable" and count through their type, while loop0 says 1 and
  // still does not count. sdd1 has neither sign in its favour. The nvme name is not in the tree,
  // and it and the empty name must give false, not an error.
  const Case cases[] = {
      {"sda1", false},  {"sda", false},     {"sdb1", true},       {"sdb", true},
      {"sdc", true},    {"sdd1", false},    {"mmcblk0p1", true},  {"mmcblk1p1", true},
      {"loop0", false}, {"loop0p1", false}, {"nvme0n1p1", false}, {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_removable_block_device(sys.class_block(), c.name), c.removable) << c.name;
}

TEST(UdevValues, DecodesHexEscapes) {
  EXPECT_EQ(decode_udev_escapes(R"(EOS\x20DIGITAL)"), "EOS DIGITAL");
  // An escape takes exactly two hex digits: in \x5cb the b is plain text, although it is a hex
  // digit too. The decoded backslash is not read again as the start of another escape.
  EXPECT_EQ(decode_udev_escapes(R"(a\x5cb\x2Fc)"), "a\\b/c");
  EXPECT_EQ(decode_udev_escapes(R"(keep\xZZ\x4)"), R"(keep\xZZ\x4)");
  EXPECT_EQ(decode_udev_escapes("\\xc3\\xa9"), "\xC3\xA9");
}

TEST(UdevValues, VolumeSerialFromUuid) {
  struct Case {
    std::string fs_type;
    std::string uuid;
    std::optional<std::string> serial;
  };
  // FAT and exFAT ids are already serials and are only put in upper case. NTFS ids have 16 digits,
  // of which the last eight count: 01D2A3B4C5D6E7F8 gives C5D6-E7F8. A serial of zero means none,
  // also when only the last eight NTFS digits are zero. Type fuseblk does not tell which file
  // system is behind it, so either form is taken, while ext4 gives none even when the id has the
  // right shape.
  const Case cases[] = {
      {"vfat", "1A2B-3C4D", "1A2B-3C4D"},         {"vfat", "1a2b-3c4d", "1A2B-3C4D"},
      {"exfat", "0000-3C4D", "0000-3C4D"},        {"vfat", "0000-0000", std::nullopt},
      {"vfat", "1A2B3C4D", std::nullopt},         {"vfat", "", std::nullopt},
      {"ntfs", "01D2A3B4C5D6E7F8", "C5D6-E7F8"},  {"ntfs3", "01d2a3b4c5d6e7f8", "C5D6-E7F8"},
      {"ntfs", "0123456700000000", std::nullopt}, {"fuseblk", "01D2A3B4C5D6E7F8", "C5D6-E7F8"},
      {"fuseblk", "ABCD-1234", "ABCD-1234"},      {"ext4", "3e6be9de-8139-11d1-9106-a43f08d823a6", std::nullopt},
      {"ext4", "ABCD-1234", std::nullopt},        {"ntfs", "ABCD-1234", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(serial_from_uuid(c.fs_type, c.uuid), c.serial) << c.fs_type << " " << c.uuid;
}

// A machine whose mount table, udev answers and sizes the test scripts.
struct FakeMachine {
  std::string mountinfo;
  // An empty value here or in capacity plays a query that failed.
  std::optional<VolumeFsFacts> fs;
  std::optional<std::uint64_t> capacity;

  // The functions read the fields through this at each call, so a later change to the machine
  // reaches a lister already built. The machine must therefore outlive the lister and stay where
  // it is.
  DriveSources sources() {
    return DriveSources{
        .read_mountinfo = [this] { return mountinfo; },
        .resolve_device = [](const std::string& s) { return std::filesystem::path(s).filename().string(); },
        .is_removable = [](const std::string& d) { return d.starts_with("sdb"); },
        .query_file_system = [this](const std::string&) { return fs; },
        .query_capacity = [this](const std::filesystem::path&) { return capacity; },
    };
  }
};

TEST(RemovableDriveLister, FailedQueriesKeepTheLastValuesOfTheSameMountOnly) {
  FakeMachine machine;
  machine.mountinfo = "97 28 8:17 / /media/u/CARD rw - vfat /dev/sdb1 rw\n";
  machine.fs = VolumeFsFacts{"vfat", "EOS_DIGITAL", "1a2b-3c4d"};
  machine.capacity = 64'000'000'000;
  RemovableDriveLister lister(machine.sources());
  const RemovableVolume card{64'000'000'000, "/media/u/CARD", "EOS_DIGITAL", "1A2B-3C4D"};
  EXPECT_EQ(lister.list(), std::vector{card});

  // The card is busy: udev and statvfs fail, the mount table still has it.
  machine.fs.reset();
  machine.capacity.reset();
  EXPECT_EQ(lister.list(), std::vector{card});

  // Mounted anew (another mount id): nothing is inherited from the card before.
  machine.mountinfo = "120 28 8:17 / /media/u/CARD rw - vfat /dev/sdb1 rw\n";
  // Path, device and type are the same as before; just the mount id went from 97 to 120. That
  // alone must discard the remembered values, because another card may now sit in the same place.
  const RemovableVolume unknown{std::nullopt, "/media/u/CARD", std::nullopt, std::nullopt};
  EXPECT_EQ(lister.list(), std::vector{unknown});

  // Unmounted: gone, whatever the queries say.
  machine.mountinfo = "28 1 254:0 / / rw - ext4 /dev/vda rw\n";
  machine.fs = VolumeFsFacts{"vfat", std::nullopt, ""};
  EXPECT_TRUE(lister.list().empty());
}

TEST(RemovableDriveLister, ReadsThisMachineWithoutFailing) {
  // This machine's real mount table, sysfs and udev; automated runs have no card reader,
  // so only the shape of whatever is listed can be checked.
  RemovableDriveLister lister;
  for (const RemovableVolume& volume : lister.list()) {
    EXPECT_TRUE(volume.mount_point.is_absolute());
    EXPECT_TRUE(std::filesystem::is_directory(volume.mount_point));
  }
}

}  // namespace
}  // namespace quarvelline::platform
