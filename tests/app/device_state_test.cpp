/*
 * Checks how DeviceState matches paths against the mount points it holds. The tests insert drives
 * built by one helper, then look up, replace or remove them through differently spelled paths.
 * Matching goes by path components and respects case, so repeated or trailing slashes change
 * nothing, while a backslash is an ordinary character. Lookup, the search for the drive above a
 * file, replacement on insert and removal are all held to this rule.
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
  state.insert(drive("/media/u/EOS", "CARD"));
  struct Case {
    const char* query;
    bool found;
  };
  // A missing leading slash makes the query a relative path and so a different one, and a folder
  // below the mount point is not the drive itself.
  for (const Case& c : {Case{"/media/u/EOS", true}, Case{"/media/u/EOS/", true}, Case{"/media//u/EOS", true},
                        Case{"/media/u/EOS/.", true}, Case{"media/u/EOS", false}, Case{"/media/u/EOS/DCIM", false},
                        Case{"/media/u/eos", false}, Case{"/media/u\\EOS", false}}) {
    EXPECT_EQ(state.lookup(c.query).has_value(), c.found) << c.query;
  }
  EXPECT_EQ(state.lookup("/media/u/EOS/")->label, "CARD");

  state.insert(drive("/media/root/Card A"));
  EXPECT_TRUE(state.lookup("/media/root//Card A/").has_value());
  EXPECT_FALSE(state.lookup("/media/root/card a").has_value());
}

TEST(DeviceState, DriveOfPathAcceptsTheMountPointAndBelow) {
  DeviceState state;
  state.insert(drive("/media/u/EOS", "CARD"));
  state.insert(drive("/media/root/CARD"));
  for (const char* inside : {"/media/u/EOS", "/media/u/EOS/DCIM/100CANON", "/media/u//EOS/DCIM",
                             "/media/root/CARD/DCIM/100TEST/IMG_0001.JPG", "/media/root/CARD"}) {
    EXPECT_TRUE(state.drive_of_path(inside).has_value()) << inside;
  }
  // EOS2 begins with the text EOS but is another path component, so a plain string prefix test
  // would wrongly accept it.
  for (const char* outside :
       {"/media/u/EOS2/DCIM", "/media/u/EOS\\DCIM", "/media/root/CARD2/DCIM", "/media/root", "media/root/CARD"}) {
    EXPECT_FALSE(state.drive_of_path(outside).has_value()) << outside;
  }
  EXPECT_EQ(state.drive_of_path("/media/u/EOS/DCIM")->label, "CARD");
}

TEST(DeviceState, InsertReplacesAnEqualMountPointAndRemoveForgets) {
  DeviceState state;
  state.insert(drive("/media/u/EOS", "OLD"));
  state.insert(drive("/media/u/EOS/", "NEW"));
  // Two spellings of one mount point share one entry, which takes both the label and the spelling
  // of the later insert.
  ASSERT_EQ(state.values().size(), 1u);
  EXPECT_EQ(state.values()[0].label, "NEW");
  EXPECT_EQ(state.values()[0].mount_point, "/media/u/EOS/");

  state.insert(drive("/media/root/B"));
  state.remove("/media/root/missing");  // nothing happens
  EXPECT_EQ(state.values().size(), 2u);
  state.remove("/media//u/EOS");
  state.remove("/media/root/B/");
  EXPECT_TRUE(state.values().empty());
}

}  // namespace
}  // namespace quarvelline
