/*
 * Keeps one metadata record per source file and per shot, and shortens later reads once enough of
 * them have run into a bound. A lookup goes to the kept records first; on a miss the file is read
 * with no lock held, and the result is stored under the lock. Cached and uncached reads pass
 * through the same budget step, so both add to the failure list and to the count that shortens
 * later reads.
 */
#include "metadata/metadata_cache.h"

#include <algorithm>

#include <fmt/format.h>

#include "metadata/internal_wire.h"

namespace quarvelline {

namespace {

std::optional<MediaMetadata> decode(const std::string& encoded) {
  std::optional<MetadataRead> read = metadata_internal::decode_metadata(encoded);
  if (!read) return std::nullopt;
  return std::move(read->metadata);
}

}  // namespace

std::optional<MediaMetadata> MetadataCache::Store::find(const std::string& key) const {
  // value() cannot throw here: insert() puts a string into compact only after decoding it once.
  if (const auto it = compact.find(key); it != compact.end()) return decode(it->second).value();
  if (const auto it = whole.find(key); it != whole.end()) return it->second;
  return std::nullopt;
}

MediaMetadata MetadataCache::Store::insert(const std::string& key, MediaMetadata metadata) {
  if (auto there = find(key)) return std::move(*there);
  std::string encoded = metadata_internal::encode_metadata(MetadataRead{metadata, std::nullopt});
  encoded.shrink_to_fit();
  // The encoder was given a copy, so metadata is still intact to be kept whole when its encoded
  // form does not decode.
  if (!decode(encoded)) return whole.try_emplace(key, std::move(metadata)).first->second;
  compact.try_emplace(key, std::move(encoded));
  return metadata;
}

void MetadataCache::Store::erase(const std::string& key) {
  compact.erase(key);
  whole.erase(key);
}

MediaMetadata MetadataCache::read(const std::filesystem::path& path) {
  if (auto there = kept(path)) return std::move(*there);
  // Read outside the lock: a slow file must not hold up other threads' lookups. Two threads
  // asking for one new file may both read it; every caller gets the one record kept.
  MediaMetadata read = read_within_budget(path);
  std::lock_guard lock(mutex_);
  return files_.insert(path.native(), std::move(read));
}

MediaMetadata MetadataCache::read_uncached(const std::filesystem::path& path) { return read_within_budget(path); }

std::size_t MetadataCache::reached_bounds(Clock::time_point now) const {
  // Reads still running past the short deadline while another has reached its bound are
  // taken to be reaching theirs: on a card of such files, reads end together, and the next
  // ones start before the last of them is counted.
  if (bounded_reads_ == 0) return 0;
  // With one failure counted and two reads running for 1.2 s against a short deadline of 1 s, the
  // result is 3, which meets the default limit.
  const auto late = std::count_if(running_.begin(), running_.end(),
                                  [&](Clock::time_point started) { return now - started >= budget_.short_deadline; });
  return bounded_reads_ + static_cast<std::size_t>(late);
}

MediaMetadata MetadataCache::read_within_budget(const std::filesystem::path& path) {
  const auto started = Clock::now();
  std::size_t bounded_before = 0;
  std::multiset<Clock::time_point>::iterator running;
  {
    std::lock_guard lock(mutex_);
    bounded_before = reached_bounds(started);
    // The iterator stays valid while other threads insert and erase, and erasing through it
    // removes this read's entry alone, even if another began at the same instant.
    running = running_.insert(started);
  }
  const bool cut_short = bounded_before >= budget_.bounded_reads;
  MetadataRead read = read_(path, cut_short ? std::optional(budget_.short_deadline) : std::nullopt);
  // Taken before locking, so waiting for mutex_ does not count as reading time.
  const bool late = Clock::now() - started >= budget_.short_deadline;
  std::lock_guard lock(mutex_);
  running_.erase(running);
  if (!read.failure) return std::move(read.metadata);
  // A quick failure is listed but not counted, and a slow success is neither.
  if (late) ++bounded_reads_;
  if (cut_short) {
    *read.failure +=
        fmt::format("; {} files of this import had already reached a bound, so each further read was given {} s",
                    bounded_before, std::chrono::duration<double>(budget_.short_deadline).count());
  }
  // The first reason noted for a path stays.
  failures_.try_emplace(path.native(), std::move(*read.failure));
  return std::move(read.metadata);
}

std::optional<MediaMetadata> MetadataCache::kept(const std::filesystem::path& path) const {
  std::lock_guard lock(mutex_);
  return files_.find(path.native());
}

void MetadataCache::forget(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  // An entry in failures_ remains.
  files_.erase(path.native());
}

void MetadataCache::keep_shot(std::size_t shot, const MediaMetadata& metadata) {
  std::lock_guard lock(mutex_);
  // The first record kept for a shot number wins; a later call does not replace it.
  shots_.insert(std::to_string(shot), metadata);
}

std::optional<MediaMetadata> MetadataCache::shot(std::size_t shot) const {
  std::lock_guard lock(mutex_);
  return shots_.find(std::to_string(shot));
}

std::vector<MetadataFailure> MetadataCache::failures() const {
  std::lock_guard lock(mutex_);
  std::vector<MetadataFailure> out;
  out.reserve(failures_.size());
  for (const auto& [file, reason] : failures_) out.push_back(MetadataFailure{file, reason});
  return out;
}

}  // namespace quarvelline
