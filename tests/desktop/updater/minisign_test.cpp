// Minisign files made by the minisign program itself, read and checked by ours.
#include "desktop/updater/minisign.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "update_server_helpers.h"

namespace quarvelline {
namespace {

namespace fs = std::filesystem;

// Each pass signs the same content in one of the two forms, then changes one thing at a time: the
// trusted comment, the signing key, the key's id and the file. The exact error text shows which
// check refused it.
TEST(Minisign, ChecksBothSignatureFormsAndSaysWhyOneFails) {
  testing::TempDir dir;
  const auto keys = testing::make_minisign_keys(dir.path(), "release");
  const auto other = testing::make_minisign_keys(dir.path(), "other");
  const fs::path file = dir / "package.deb";
  testing::write_file(file, std::string(100000, 'q'));
  const auto key = parse_minisign_public_key(keys.public_key_text());
  ASSERT_TRUE(key) << key.error();
  // The id is the one minisign prints in the key file's comment: one number without leading zeros.
  EXPECT_NE(keys.public_key_text().find("minisign public key " + minisign_key_id_text(key->key_id)), std::string::npos);
  // The id's bytes are stored lowest first: 0x34 and 0x12 are the low end and 0x0A the top, giving
  // 0x0A00000000001234, printed without its leading zero.
  EXPECT_EQ(minisign_key_id_text({0x34, 0x12, 0, 0, 0, 0, 0, 0x0A}), "A00000000001234");

  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    // The previous pass leaves the file one byte short, so the content has to be restored before
    // signing.
    testing::write_file(file, std::string(100000, 'q'));
    const std::string text = testing::minisign_sign(keys, file, legacy);
    auto signature = parse_minisign_signature(text);
    ASSERT_TRUE(signature) << signature.error();
    EXPECT_EQ(signature->prehashed, !legacy);
    EXPECT_TRUE(verify_minisign(*key, *signature, file));

    MinisignSignature comment_changed = *signature;
    // The file's own signature still holds here; only the global signature covers the comment, so
    // this fails in the second of the two checks.
    comment_changed.trusted_comment += " file:other.deb";
    EXPECT_EQ(verify_minisign(*key, comment_changed, file).error(),
              "The signature's trusted comment does not match its global signature");

    auto by_other = parse_minisign_signature(testing::minisign_sign(other, file, legacy));
    ASSERT_TRUE(by_other);
    const auto other_key = parse_minisign_public_key(other.public_key_text());
    EXPECT_EQ(verify_minisign(*key, *by_other, file).error(),
              "The signature was made with key " + minisign_key_id_text(other_key->key_id) +
                  ", not with the trusted key " + minisign_key_id_text(key->key_id));
    // Another key that claims the trusted key's id does not pass either.
    MinisignPublicKey impostor = *other_key;
    // With the ids equal the key id comparison passes, and the signature itself has to be what
    // fails.
    impostor.key_id = key->key_id;
    EXPECT_EQ(verify_minisign(impostor, *signature, file).error(), "The signature does not match the file");

    // First one changed byte at the same length, then the same bytes with the last one gone.
    testing::write_file(file, std::string(99999, 'q') + "Q");
    EXPECT_EQ(verify_minisign(*key, *signature, file).error(), "The signature does not match the file");
    testing::write_file(file, std::string(99999, 'q'));
    EXPECT_EQ(verify_minisign(*key, *signature, file).error(), "The signature does not match the file");
  }
}

TEST(Minisign, RefusesFilesThatAreNotKeysOrSignatures) {
  testing::TempDir dir;
  const auto keys = testing::make_minisign_keys(dir.path(), "release");
  const std::string key_text = keys.public_key_text();
  // The key line is 42 bytes in base64: 2 for the algorithm, 8 for the key id and 32 for the key,
  // so 42 / 3 * 4 = 56 characters.
  const std::string key_line = key_text.substr(key_text.find('\n') + 1, 56);
  EXPECT_TRUE(parse_minisign_public_key(key_line)) << "the key line alone";
  EXPECT_TRUE(parse_minisign_public_key("untrusted comment: x\r\n" + key_line + "\r\n")) << "CRLF lines";
  // In order: nothing, a comment without a key, a key cut short, two key lines, and a line of the
  // right length (2 + 52 + 2 = 56) that ends in characters outside base64.
  for (const std::string& bad : {std::string(), std::string("untrusted comment: only\n"), key_line.substr(0, 40),
                                 key_line + "\n" + key_line, "RW" + key_line.substr(2, 52) + "!!"}) {
    EXPECT_FALSE(parse_minisign_public_key(bad)) << bad;
  }

  const fs::path file = dir / "f";
  testing::write_file(file, "x");
  const std::string signature = testing::minisign_sign(keys, file);
  EXPECT_TRUE(parse_minisign_signature(signature));
  const std::size_t line2 = signature.find('\n') + 1;
  std::string unknown_algorithm = signature;
  // The second character gives the last two bits of the first byte, which U and Z share, and the
  // top four bits of the second byte, which differ. The first byte stays "E" and only the second
  // changes.
  unknown_algorithm[line2 + 1] = 'Z';  // "RU..." is "ED"; "RZ..." is something else
  // The first line's "untrusted comment" contains the searched words too, so rfind is needed to
  // cut at the trusted line. The last case drops the first line instead.
  for (const std::string& bad : {std::string(), signature.substr(0, signature.rfind("trusted comment")),
                                 signature + "extra\n", unknown_algorithm, signature.substr(line2)}) {
    EXPECT_FALSE(parse_minisign_signature(bad)) << bad;
  }
  EXPECT_FALSE(minisign_file_from_base64("not base64!"));
  EXPECT_EQ(minisign_file_from_base64(testing::base64_text(signature)).value(), signature);
}

}  // namespace
}  // namespace quarvelline
