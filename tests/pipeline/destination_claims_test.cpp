#include "pipeline/destination_claims.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace quarvelline {
namespace {

namespace fs = std::filesystem;

// Under a root that ignores case, names are compared folded by every case rule, so a name
// the file system takes for a claimed one is claimed too; elsewhere case counts.
TEST(DestinationClaims, UnderACaseBlindRootNamesFoldedAlikeAreOne) {
  DestinationClaims claims;
  claims.ignore_case_under("/media/u/BACKUP");
  claims.claim("/media/u/BACKUP/IMG_\xCF\x82.JPG", DestinationClaims::Kind::Written);
  claims.claim("/home/u/Photos/IMG_\xCF\x82.JPG", DestinationClaims::Kind::Written);
  EXPECT_TRUE(claims.written("/media/u/BACKUP/img_\xCF\x83.jpg"));
  EXPECT_TRUE(claims.claimed("/media/u/BACKUP/IMG_\xCE\xA3.JPG"));
  EXPECT_FALSE(claims.claimed("/home/u/Photos/IMG_\xCF\x83.JPG"));
  EXPECT_FALSE(claims.claimed("/media/u/BACKUP/IMG_1.JPG"));
}

// A name no fold joins with a claimed one may still be the same file on a volume with other
// case rules: the file's device and inode tell. (A hard link stands for such a name here.)
TEST(DestinationClaims, AnotherNameOfAClaimedFileInItsFolderIsFoundByIdentity) {
  testing::TempDir dir;
  const fs::path root = dir / "root";
  fs::create_directories(root / "a");
  testing::write_file(root / "a" / "claimed.jpg", "copy");
  fs::create_hard_link(root / "a" / "claimed.jpg", root / "a" / "other-name.jpg");
  testing::write_file(root / "a" / "unrelated.jpg", "other");
  fs::create_directories(root / "b");
  fs::create_hard_link(root / "a" / "claimed.jpg", root / "b" / "elsewhere.jpg");

  DestinationClaims claims;
  claims.claim(root / "a" / "claimed.jpg", DestinationClaims::Kind::Written);
  EXPECT_FALSE(claims.same_file_claimed(root / "a" / "other-name.jpg")) << "only under a case-blind root";

  claims.ignore_case_under(root);
  claims.claim(root / "a" / "claimed.jpg", DestinationClaims::Kind::ReliedOn);
  EXPECT_TRUE(claims.same_file_claimed(root / "a" / "other-name.jpg"));
  EXPECT_FALSE(claims.same_file_claimed(root / "a" / "unrelated.jpg"));
  EXPECT_FALSE(claims.same_file_claimed(root / "b" / "elsewhere.jpg")) << "another folder";
  EXPECT_FALSE(claims.same_file_claimed(root / "a" / "missing.jpg"));
}

}  // namespace
}  // namespace quarvelline
