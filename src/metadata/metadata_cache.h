// MetadataCache reads each file's metadata once per run: a source is read for its group, its
// target paths, its content key and its duplicate decisions, and a crafted file then costs
// one bounded read instead of several. It keeps the reads that failed, so the run can say
// which files lack their date and camera, and why. Only for files that do not change during
// the run (the sources); a file that may (a destination) is read without being kept.
//
// It also bounds what one card costs: once a few of the run's reads have failed only after
// spending the short deadline or more (a helper stopped at its time or memory bound, a reader
// at its own), every later read of the run is given the short deadline. A card of files that
// each reach a bound then costs about a second a file instead of the whole bound.
// Any thread may call read() at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "metadata/metadata.h"

namespace quarvelline {

// A file whose metadata read failed, and why.
struct MetadataFailure {
  std::filesystem::path file;
  std::string reason;

  friend bool operator==(const MetadataFailure&, const MetadataFailure&) = default;
};

// When a run's reads are cut short: after `bounded_reads` reads that failed after
// `short_deadline` or more, every later read gets `short_deadline`. An ordinary read takes
// a few milliseconds, the helper's start not counted.
struct CardBudget {
  std::size_t bounded_reads = 3;
  std::chrono::milliseconds short_deadline{1000};
};

class MetadataCache {
 public:
  // Reads a file within the deadline, when one is given.
  using Source = std::function<MetadataRead(const std::filesystem::path&, std::optional<std::chrono::milliseconds>)>;
  using Reader = std::function<MediaMetadata(const std::filesystem::path&)>;

  explicit MetadataCache(
      Source read = [](const std::filesystem::path& path,
                       std::optional<std::chrono::milliseconds> deadline) { return read_metadata(path, deadline); },
      CardBudget budget = {})
      : read_(std::move(read)), budget_(budget) {}
  MetadataCache(const MetadataCache&) = delete;
  MetadataCache& operator=(const MetadataCache&) = delete;

  // The metadata of `path` (by its bytes), read on the first call.
  MediaMetadata read(const std::filesystem::path& path);
  // The metadata of `path` as it is now, read every time and not kept; a failed read is
  // listed in failures() like any other.
  MediaMetadata read_uncached(const std::filesystem::path& path);
  // What read() kept for `path`, without reading it.
  std::optional<MediaMetadata> kept(const std::filesystem::path& path) const;
  // Lets the entry of `path` go once nothing will ask for it again; a later read() reads
  // the file afresh.
  void forget(const std::filesystem::path& path);
  // read() as a function object; it refers to this cache, which must outlive it.
  Reader reader() {
    return [this](const std::filesystem::path& path) { return read(path); };
  }

  // Keeps the metadata of the shot numbered `shot` (one read of its files stands for all of
  // them), and gives it back.
  void keep_shot(std::size_t shot, const MediaMetadata& metadata);
  std::optional<MediaMetadata> shot(std::size_t shot) const;

  // The files read so far whose read failed, ordered by their path's bytes.
  std::vector<MetadataFailure> failures() const;

 private:
  // Records in their wire form (metadata_internal), a few dozen bytes where a MediaMetadata
  // takes over 400: a run keeps one per card file. The records the wire form cannot carry (a
  // reader's text that is not UTF-8 or too long) are kept whole.
  struct Store {
    std::unordered_map<std::string, std::string> compact;
    std::unordered_map<std::string, MediaMetadata> whole;

    std::optional<MediaMetadata> find(const std::string& key) const;
    // Keeps `metadata` under `key` unless an entry is there; gives the entry kept.
    MediaMetadata insert(const std::string& key, MediaMetadata metadata);
    void erase(const std::string& key);
  };

  using Clock = std::chrono::steady_clock;

  // One read within the card's budget; a failure is noted in failures_.
  MediaMetadata read_within_budget(const std::filesystem::path& path);
  // The reads that have reached a bound, as a read starting `now` counts them; guarded by
  // mutex_.
  std::size_t reached_bounds(Clock::time_point now) const;

  const Source read_;        // constant after construction
  const CardBudget budget_;  // constant after construction
  mutable std::mutex mutex_;
  std::size_t bounded_reads_ = 0;                // failed after the short deadline; guarded by mutex_
  std::multiset<Clock::time_point> running_;     // when each running read began; guarded by mutex_
  Store files_;                                  // by path bytes; guarded by mutex_
  Store shots_;                                  // by shot number; guarded by mutex_
  std::map<std::string, std::string> failures_;  // path bytes -> reason; guarded by mutex_
};

}  // namespace quarvelline
