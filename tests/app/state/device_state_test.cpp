/*
 * Checks how DeviceState stores, finds and forgets drives by mount point. Paths are compared by
 * their parts, not as plain text: drive-letter paths ignore case and slash direction, while paths
 * starting with a slash are case-sensitive. Both kinds live in one state here, and lookup, insert
 * and remove follow the same equality.
 */
#include "app/managed_state.h"

#include <gtest/gtest.h>

namespace quarvelline {
namespace {

DeviceInfo drive(std::string mount_point, std::optional<std::string> label = std::nullopt) {
  DeviceInfo info;
  info.mount_point = std::move(mount_point);
  info.label = std::move(label);
  return info;
}

TEST(DeviceState, LookupUsesPathEquality) {
  DeviceState state;
  state.insert(drive("E:\\", "CARD"));
  struct Case {
    const char* query;
    bool found;
  };
  // `E:` without a slash names no root, so it does not equal `E:\`, while a trailing `.` or a
  // doubled slash changes nothing.
  for (const Case& c : {Case{"E:\\", true}, Case{"e:/", true}, Case{"e://", true}, Case{"E:\\.", true},
                        Case{"E:", false}, Case{"E:\\DCIM", false}, Case{"F:\\", false}}) {
    EXPECT_EQ(state.lookup(c.query).has_value(), c.found) << c.query;
  }
  EXPECT_EQ(state.lookup("e:/")->label, "CARD");

  state.insert(drive("/media/root/Card A"));
  EXPECT_TRUE(state.lookup("/media/root//Card A/").has_value());
  EXPECT_FALSE(state.lookup("/media/root/card a").has_value());
}

TEST(DeviceState, DriveOfPathAcceptsTheMountPointAndBelow) {
  DeviceState state;
  state.insert(drive("E:\\", "CARD"));
  state.insert(drive("/media/root/CARD"));
  for (const char* inside : {"E:\\", "E:\\DCIM\\100CANON", "e:/DCIM", "/media/root/CARD/DCIM/100TEST/IMG_0001.JPG",
                             "/media/root/CARD"}) {
    EXPECT_TRUE(state.drive_of_path(inside).has_value()) << inside;
  }
  // CARD2 begins with the text CARD but is another folder, so matching has to stop at whole path
  // parts.
  for (const char* outside : {"F:\\DCIM", "E:", "/media/root/CARD2/DCIM", "/media/root", "media/root/CARD"}) {
    EXPECT_FALSE(state.drive_of_path(outside).has_value()) << outside;
  }
  EXPECT_EQ(state.drive_of_path("E:\\DCIM")->label, "CARD");
}

TEST(DeviceState, InsertReplacesAnEqualMountPointAndRemoveForgets) {
  DeviceState state;
  state.insert(drive("E:\\", "OLD"));
  state.insert(drive("e:\\", "NEW"));
  ASSERT_EQ(state.values().size(), 1u);
  EXPECT_EQ(state.values()[0].label, "NEW");
  // The whole record is replaced, including the spelling of the mount point.
  EXPECT_EQ(state.values()[0].mount_point, "e:\\");

  state.insert(drive("/media/root/B"));
  state.remove("/media/root/missing");  // nothing happens
  EXPECT_EQ(state.values().size(), 2u);
  state.remove("E:/");
  state.remove("/media/root/B/");
  EXPECT_TRUE(state.values().empty());
}

}  // namespace
}  // namespace quarvelline
