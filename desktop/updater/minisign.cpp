/*
 * Parses minisign public keys and signature files and checks a file against them with libsodium.
 * The parsers split the text into lines, decode base64 of an exact size and copy its fixed fields
 * into the key and signature structures. verify_minisign then compares the key ids, checks the
 * file's signature over the bytes signed_message supplies, and last checks the global signature
 * that covers the trusted comment. Parsing proves nothing about authenticity: the trusted comment
 * may be relied on only after verify_minisign has succeeded.
 */
#include "desktop/updater/minisign.h"

#include <sodium.h>

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "platform/file.h"

namespace quarvelline {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
// The trailing space is part of the prefix, so the stored comment starts at its first character.
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::size_t kReadChunk = 1 << 16;

// The lines of a file, without their line ends ("\n" or "\r\n").
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into `text`, which must outlive them. A final line end adds no empty line:
  // "a\nb\n" gives two lines, "a\n\nb" three.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Standard base64 with padding, decoded to exactly `size` bytes.
std::optional<std::vector<std::uint8_t>> base64_exact(std::string_view text, std::size_t size) {
  // The spare byte lets input that is one byte too long decode and then fail the length test.
  std::vector<std::uint8_t> bytes(size + 1);
  std::size_t length = 0;
  const char* end = nullptr;
  // Decoding stops at the first character outside the alphabet and still succeeds when `end` is
  // requested, so `end` has to be compared with the end of the text to refuse trailing characters.
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size() || length != size) {
    return std::nullopt;
  }
  bytes.resize(size);
  return bytes;
}

// Takes the first N bytes and ignores the rest. `from` must hold at least N, which callers ensure
// through the exact size they asked base64_exact for.
template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& to, std::span<const std::uint8_t> from) {
  std::copy(from.begin(), from.begin() + N, to.begin());
}

// Returns 0 when the signature matches and -1 when it does not.
int ed25519_verify(const std::array<std::uint8_t, 64>& signature, std::span<const std::uint8_t> message,
                   const MinisignPublicKey& key) {
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), key.key.data());
}

// The bytes the file signature covers: the file's BLAKE2b-512 hash, or the file itself.
Result<std::vector<std::uint8_t>> signed_message(const std::filesystem::path& file, bool prehashed) {
  auto opened = platform::File::open_read(file);
  if (!opened) return fail(fmt::format("Cannot read {}: {}", file.string(), platform::error_text(opened.error())));
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::vector<std::uint8_t> whole;
  std::vector<std::byte> buffer(kReadChunk);
  while (true) {
    auto got = opened->read(buffer);
    if (!got) return fail(fmt::format("Cannot read {}: {}", file.string(), platform::error_text(got.error())));
    if (*got == 0) break;
    const auto* data = reinterpret_cast<const std::uint8_t*>(buffer.data());
    if (prehashed) {
      crypto_generichash_update(&state, data, *got);
    } else {
      // The check needs the message in one piece, so a file signed without hashing is held in
      // memory whole; a prehashed one needs just the chunk buffer.
      whole.insert(whole.end(), data, data + *got);
    }
  }
  if (!prehashed) return whole;
  std::vector<std::uint8_t> hash(crypto_generichash_BYTES_MAX);
  crypto_generichash_final(&state, hash.data(), hash.size());
  return hash;
}

}  // namespace

Result<std::string> minisign_file_from_base64(std::string_view base64) {
  // Four characters give three bytes, and the extra three cover the rounding down: 8 characters
  // get 9 bytes of room and need at most 6.
  std::string text(base64.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(text.data()), text.size(), base64.data(), base64.size(),
                        nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != base64.data() + base64.size()) {
    return fail("not base64 text");
  }
  text.resize(length);
  return text;
}

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
  std::optional<std::string_view> key_line;
  for (const std::string_view line : lines_of(text)) {
    // Comment lines are optional here, so a bare key line is accepted too.
    if (line.empty() || line.starts_with(kUntrustedPrefix)) continue;
    if (key_line) return fail("The public key has more than one key line");
    key_line = line;
  }
  if (!key_line) return fail("The public key has no key line");
  // Two algorithm letters, eight bytes of key id and the 32-byte key make 42 bytes, hence the
  // offsets 2 and 10 below.
  const auto bytes = base64_exact(*key_line, 2 + 8 + 32);
  if (!bytes) return fail("The public key's key line is not a minisign key");
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') return fail("The public key is not an Ed25519 minisign key");
  MinisignPublicKey key;
  copy_into(key.key_id, std::span(*bytes).subspan(2));
  copy_into(key.key, std::span(*bytes).subspan(10));
  return key;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
  const std::vector<std::string_view> lines = lines_of(text);
  // The order is fixed: untrusted comment, signature, trusted comment, global signature. Only
  // empty lines may follow.
  if (lines.size() < 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix)) {
    return fail("The signature is not a minisign signature file");
  }
  for (std::size_t i = 4; i < lines.size(); ++i) {
    if (!lines[i].empty()) return fail("The signature file has text after its global signature");
  }
  const auto bytes = base64_exact(lines[1], 2 + 8 + 64);
  if (!bytes) return fail("The signature line is not a minisign signature");
  MinisignSignature signature;
  // The case of the second letter decides what was signed: "ED" the file's hash, "Ed" the file
  // itself. signed_message must follow this flag, or a genuine signature would not match.
  if ((*bytes)[0] == 'E' && (*bytes)[1] == 'D') {
    signature.prehashed = true;
  } else if ((*bytes)[0] == 'E' && (*bytes)[1] == 'd') {
    signature.prehashed = false;
  } else {
    return fail("The signature uses an unknown algorithm");
  }
  copy_into(signature.key_id, std::span(*bytes).subspan(2));
  copy_into(signature.signature, std::span(*bytes).subspan(10));
  signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  const auto global = base64_exact(lines[3], 64);
  if (!global) return fail("The signature's global signature is not readable");
  copy_into(signature.global_signature, *global);
  return signature;
}

std::string minisign_key_id_text(const MinisignKeyId& key_id) {
  // Stored little-endian; shown as one 64-bit number without leading zeros, as minisign shows it.
  std::uint64_t id = 0;
  // Going from the last byte to the first puts the last one highest: the bytes 01 02 followed by
  // six zeros give 0x201, shown as "201".
  for (auto it = key_id.rbegin(); it != key_id.rend(); ++it) id = (id << 8) | *it;
  return fmt::format("{:X}", id);
}

Status verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                       const std::filesystem::path& file) {
  // Repeated calls are harmless: libsodium returns 1 when it is already initialised, and only a
  // negative value is a failure.
  if (sodium_init() < 0) return fail("The signature library cannot start");
  // Comparing ids first gives a clearer message for a wrong key. A matching id is no proof, since
  // it is plain data in the file; the two checks below decide.
  if (signature.key_id != key.key_id) {
    return fail(fmt::format("The signature was made with key {}, not with the trusted key {}",
                            minisign_key_id_text(signature.key_id), minisign_key_id_text(key.key_id)));
  }
  auto message = signed_message(file, signature.prehashed);
  if (!message) return fail(message.error());
  if (ed25519_verify(signature.signature, *message, key) != 0) {
    return fail("The signature does not match the file");
  }
  // The global signature covers the 64 signature bytes followed directly by the comment, so a
  // 20-byte comment makes an 84-byte message. This binds the comment to this very signature, and
  // one taken from another signature file fails.
  std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (ed25519_verify(signature.global_signature, global, key) != 0) {
    return fail("The signature's trusted comment does not match its global signature");
  }
  return {};
}

}  // namespace quarvelline
