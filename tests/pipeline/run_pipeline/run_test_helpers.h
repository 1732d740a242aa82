// Shared fixtures of the end-to-end run tests: a card builder (DCIM folders with chosen
// bytes, or JPEGs with chosen capture time and body serial), configurations of copy and
// move steps, runs with chosen inputs, and tree snapshots by BLAKE3. Contents and their
// hashes, the recording reporter and the watchdog come from the support library.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/config.h"
#include "metadata/metadata.h"
#include "pipeline/manifest.h"
#include "pipeline/run_pipeline.h"
#include "pipeline/status.h"
#include "platform/fault.h"

#include "support/bytes.h"
#include "support/photos.h"
#include "support/recording_reporter.h"
#include "support/temp_dir.h"
#include "support/watchdog.h"

namespace quarvelline::testing {

inline constexpr std::size_t kChunk = 1024 * 1024;
inline constexpr std::string_view kNameTemplate = "{original_filename}.{original_extension}";
inline constexpr std::string_view kSourceRemoved = "Source device removed during transfer";

struct Capture {
  std::optional<LocalDateTime> taken;  // EXIF DateTimeOriginal
  std::optional<std::string> serial;   // EXIF BodySerialNumber
  std::optional<std::string> make{};   // EXIF Make
};

// A JPEG carrying `capture` as EXIF, padded with seeded bytes after its end to exactly
// `size` bytes. Equal captures, sizes and seeds give equal files.
void write_photo(const std::filesystem::path& path, const Capture& capture, std::size_t size, unsigned seed);

// A memory card under `root`: files go below DCIM.
class Card {
 public:
  explicit Card(std::filesystem::path root);

  const std::filesystem::path& root() const { return root_; }
  // root/DCIM/`rel`, e.g. "100CANON/IMG_0001.JPG".
  std::filesystem::path path(std::string_view rel) const;
  std::filesystem::path add(std::string_view rel, std::string_view content) const;
  std::filesystem::path add_photo(std::string_view rel, const Capture& capture, std::size_t size, unsigned seed) const;

 private:
  std::filesystem::path root_;
};

// Relative path ("/" separators) -> BLAKE3 of every regular file below `root`; the manifest
// and the room a run holds for its line are left out. Empty when `root` does not exist.
using Snapshot = std::map<std::string, std::string>;
Snapshot snapshot(const std::filesystem::path& root);
// The hashes of a snapshot.
std::set<std::string> hashes_of(const Snapshot& snapshot);

// A copy (or move) step to `root`, which is created when absolute: a destination's root
// must exist.
CopyToDirectory copy_step(const std::filesystem::path& root,
                          DuplicateStrategy strategy = DuplicateStrategy::OverwriteIfTimeMatches,
                          std::string_view path_template = kNameTemplate);
CopyToDirectory move_step(const std::filesystem::path& root,
                          DuplicateStrategy strategy = DuplicateStrategy::OverwriteIfTimeMatches,
                          std::string_view path_template = kNameTemplate);
// The steps in order; plans ordered by shot name (no time preference).
PipelineConfig pipeline_of(std::vector<CopyToDirectory> steps);

// A card import's policy that deletes verified sources without asking.
DeletePolicy auto_delete_policy(const std::filesystem::path& card);
// A fresh import context with its own reservations and content index.
ImportContext fresh_context(std::uint64_t import_id = 1);

// What a run does with the card's files once their copies are proven.
enum class CardFiles { Kept, DeletedOnceVerified };
// A run of `steps` over `card` in a fresh import context.
PipelineRequest request_for(const Card& card, std::vector<CopyToDirectory> steps, CardFiles after = CardFiles::Kept);

// The system's text for errno `err`, as run errors quote it.
std::string system_text(int err);

// Faults armed while a run is going (typically from a reporter callback) and disarmed when
// this object goes, or by clear().
class LateFaults {
 public:
  void arm(platform::FaultRule rule);
  void clear();
  bool armed() const { return !faults_.empty(); }

 private:
  std::vector<std::unique_ptr<platform::ScopedFault>> faults_;
};

// Runs the pipeline; a request without source info gets the source's path as its own.
PipelineRunResult run(const PipelineRequest& request, RecordingReporter& reporter, const std::atomic<bool>& cancel);
PipelineRunResult run(const PipelineRequest& request);

// State and error entries, for failure messages.
std::string describe(const PipelineRunResult& result);
// True when some error entry has exactly this message (and this file, when given).
bool has_error(const PipelineRunResult& result, std::string_view message,
               std::optional<std::string> file = std::nullopt);
// The sessions of a destination's manifest; an unreadable manifest fails the test.
std::vector<ImportSession> manifest_of(const std::filesystem::path& root);

// Polls `condition` every millisecond until it holds or `limit` passes.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace quarvelline::testing

namespace quarvelline {
// Readable states in assertion messages.
inline void PrintTo(PipelineState state, std::ostream* os) { *os << pipeline_state_name(state); }
}  // namespace quarvelline
