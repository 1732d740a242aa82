// Minisign signatures: reading the public-key and signature files, and checking a file
// against them with libsodium. A signature is Ed25519 over the BLAKE2b-512 hash of the file
// (algorithm "ED", minisign's default) or over the file itself (the legacy "Ed"); a second
// Ed25519 signature covers the first one and the trusted comment. Pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.h"

namespace quarvelline {

using MinisignKeyId = std::array<std::uint8_t, 8>;

struct MinisignPublicKey {
  MinisignKeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = true;  // "ED": the file's BLAKE2b-512 hash is signed
  MinisignKeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};  // over `signature` + `trusted_comment`
};

// Keys and signatures travel as the base64 text of their whole file; this gives the file.
[[nodiscard]] Result<std::string> minisign_file_from_base64(std::string_view base64);

// The text of a public-key file ("untrusted comment: ..." then the key line), or the key
// line alone.
[[nodiscard]] Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text);

// The text of a signature file: untrusted comment, signature, trusted comment, global
// signature, one a line.
[[nodiscard]] Result<MinisignSignature> parse_minisign_signature(std::string_view text);

// The key id as minisign prints it: 16 upper-case hexadecimal digits.
std::string minisign_key_id_text(const MinisignKeyId& key_id);

// Checks `file` against `signature` made with `key`. Fails with a text that says why: another
// key made the signature, the file does not match it, or the trusted comment was altered.
[[nodiscard]] Status verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                                     const std::filesystem::path& file);

}  // namespace quarvelline
