/*
 * Remembers verified copies in a hash map whose key is one flat byte string built from the
 * destination index and the content key. for_file chooses the strong or weak form of the key, and
 * slot_bytes encodes it for both lookup and insert, so the two must keep sharing that encoding to
 * find each other's entries.
 */
#include "pipeline/content_index.h"

#include "util/path_key.h"
#include "util/text.h"

namespace quarvelline {

namespace {

void append_number(std::pmr::string& out, std::uint64_t value) {
  // Least significant byte first on every machine: 258 gives the bytes 2, 1 and then six zeros.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

// The destination index and every field of the key's form, fixed-size fields first: equal
// bytes for equal keys, different bytes otherwise.
std::pmr::string slot_bytes(const ContentKey& key, std::uint64_t dest_index, std::pmr::memory_resource* memory) {
  std::pmr::string out(memory);
  append_number(out, dest_index);
  if (const auto* strong = std::get_if<ContentKey::Strong>(&key.form)) {
    // The tag keeps strong and weak keys apart; the serial needs no length because it comes last,
    // after 25 fixed bytes.
    out.push_back('S');
    append_number(out, strong->size_bytes);
    append_number(out, static_cast<std::uint64_t>(strong->date_time.time_since_epoch().count()));
    out += strong->camera_serial;
    return out;
  }
  const auto& weak = std::get<ContentKey::Weak>(key.form);
  out.push_back('W');
  append_number(out, weak.size_bytes);
  out += weak.file_name;
  return out;
}

}  // namespace

ContentKey ContentKey::for_file(const std::filesystem::path& source, std::uint64_t size_bytes,
                                const MediaMetadata& metadata) {
  const bool usable_serial = metadata.camera_serial && !text::is_blank(text::lossy_utf8(*metadata.camera_serial));
  if (usable_serial && metadata.date_time) {
    return ContentKey{Strong{*metadata.camera_serial, *metadata.date_time, size_bytes}};
  }
  return ContentKey{Weak{path_to_string(source.filename()), size_bytes}};
}

std::optional<ContentEntry> ContentIndex::lookup(const ContentKey& key, std::uint64_t dest_index) const {
  // Built from the default resource, since memory_ is unsynchronized and the lock is not yet held.
  const std::pmr::string slot = slot_bytes(key, dest_index, std::pmr::get_default_resource());
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(slot);
  if (it == entries_.end()) return std::nullopt;
  const Stored& stored = it->second;
  return ContentEntry{std::string(stored.destination), std::string(stored.blake3_hash), stored.size_bytes};
}

void ContentIndex::insert(const ContentKey& key, std::uint64_t dest_index, ContentEntry entry) {
  // Locked before the strings are built, because they already allocate from memory_.
  std::lock_guard lock(mutex_);
  Stored stored{std::pmr::string(entry.destination.native(), &memory_), std::pmr::string(entry.blake3_hash, &memory_),
                entry.size_bytes};
  entries_.insert_or_assign(slot_bytes(key, dest_index, &memory_), std::move(stored));
}

}  // namespace quarvelline
