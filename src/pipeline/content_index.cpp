#include "pipeline/content_index.h"

#include <functional>

#include "util/path_key.h"
#include "util/text.h"

namespace quarvelline {

namespace {

std::size_t mix(std::size_t seed, std::size_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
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

std::size_t ContentIndex::SlotHash::operator()(const Slot& slot) const {
  std::size_t seed = std::hash<std::uint64_t>{}(slot.dest_index);
  if (const auto* strong = std::get_if<ContentKey::Strong>(&slot.key.form)) {
    seed = mix(seed, 1);
    seed = mix(seed, std::hash<std::string>{}(strong->camera_serial));
    seed = mix(seed, std::hash<std::int64_t>{}(strong->date_time.time_since_epoch().count()));
    return mix(seed, std::hash<std::uint64_t>{}(strong->size_bytes));
  }
  const auto& weak = std::get<ContentKey::Weak>(slot.key.form);
  seed = mix(seed, 2);
  seed = mix(seed, std::hash<std::string>{}(weak.file_name));
  return mix(seed, std::hash<std::uint64_t>{}(weak.size_bytes));
}

std::optional<ContentEntry> ContentIndex::lookup(const ContentKey& key, std::uint64_t dest_index) const {
  const Slot slot{key, dest_index};
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(slot);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void ContentIndex::insert(const ContentKey& key, std::uint64_t dest_index, ContentEntry entry) {
  Slot slot{key, dest_index};
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(std::move(slot), std::move(entry));
}

}  // namespace quarvelline
