// Exiv2 0.27 declares its owning pointers as std::auto_ptr, deprecated in C++20.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <exiv2/exiv2.hpp>
#pragma GCC diagnostic pop

#include "run_test_helpers.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pipeline/content_index.h"
#include "pipeline/destination_reservations.h"
#include "platform/file.h"
#include "support/photos.h"
#include "support/temp_dir.h"

namespace quarvelline::testing {

namespace fs = std::filesystem;

// Builds the inputs of pipeline runs and reads back what they leave on disk. A card is filled with
// plain bytes or with padded JPEGs, and steps and a fresh import context are joined into a
// request. Running the request yields a result that the tests search or print, while the
// destination tree and its manifest are read from disk separately. Setup problems in photos and
// manifests are reported as non-fatal test failures, so the helpers still return to their caller.
// Equal inputs give equal file bytes, which lets tests compare whole trees by hash.
void write_photo(const fs::path& path, const Capture& capture, std::size_t size, unsigned seed) {
  fs::create_directories(path.parent_path());
  write_jpeg(path, [&](Exiv2::ExifData& exif) {
    if (capture.taken) {
      // Flooring, unlike truncation, gives the right day for times before 1970 too, and leaves a
      // time of day that is never negative.
      const auto day = std::chrono::floor<std::chrono::days>(*capture.taken);
      const std::chrono::year_month_day ymd{day};
      const std::chrono::hh_mm_ss hms{std::chrono::floor<std::chrono::seconds>(*capture.taken - day)};
      // EXIF separates the date with colons as well: 17 May 2024, 14:03:09 becomes "2024:05:17
      // 14:03:09". Fractions of a second are dropped.
      exif["Exif.Photo.DateTimeOriginal"] = fmt::format(
          "{:04}:{:02}:{:02} {:02}:{:02}:{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
          static_cast<unsigned>(ymd.day()), hms.hours().count(), hms.minutes().count(), hms.seconds().count());
    }
    if (capture.serial) exif["Exif.Photo.BodySerialNumber"] = *capture.serial;
    if (capture.make) exif["Exif.Image.Make"] = *capture.make;
  });
  // Measured only after the EXIF is written, because the tags take up part of the requested size.
  const auto base = fs::file_size(path);
  // Both sizes are unsigned, so without this check `size - base` would wrap to a huge padding
  // length. ADD_FAILURE does not leave the function, hence the return.
  if (base > size) {
    ADD_FAILURE() << "a photo with its EXIF needs " << base << " bytes, more than " << size;
    return;
  }
  // Append mode keeps the JPEG just written; opening for output alone would truncate it.
  std::ofstream out(path, std::ios::binary | std::ios::app);
  // The seed reaches the padding only: two photos with equal captures and sizes but other seeds
  // have the same EXIF and differ after the image's end.
  const std::string padding = bytes_of(size - base, seed);
  out.write(padding.data(), static_cast<std::streamsize>(padding.size()));
}

// The body must use `root_`, since the parameter `root` has already been moved from.
Card::Card(fs::path root) : root_(std::move(root)) { fs::create_directories(root_ / "DCIM"); }

// `rel` has to be relative: joining an absolute path would discard root/DCIM and lead outside the
// card.
fs::path Card::path(std::string_view rel) const { return root_ / "DCIM" / fs::path(rel); }

fs::path Card::add(std::string_view rel, std::string_view content) const {
  const fs::path where = path(rel);
  write_file(where, content);
  return where;
}

fs::path Card::add_photo(std::string_view rel, const Capture& capture, std::size_t size, unsigned seed) const {
  const fs::path where = path(rel);
  write_photo(where, capture, size, seed);
  return where;
}

Snapshot snapshot(const fs::path& root) {
  Snapshot out;
  std::error_code ec;
  // The error_code overload turns a failed lookup into an empty snapshot, whereas errors during
  // the walk below throw.
  if (!fs::exists(root, ec)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    if (entry.path().filename() == kManifestFileName) continue;
    if (entry.path().filename().string().starts_with(kManifestRoomPrefix)) continue;  // held while a run goes on
    out[entry.path().lexically_relative(root).generic_string()] = file_hash(entry.path());
  }
  return out;
}

std::set<std::string> hashes_of(const Snapshot& snapshot) {
  std::set<std::string> out;
  // Files with equal contents collapse into one entry, so the set's size counts distinct contents,
  // not files.
  for (const auto& [path, hash] : snapshot) out.insert(hash);
  return out;
}

CopyToDirectory copy_step(const fs::path& root, DuplicateStrategy strategy, std::string_view path_template) {
  if (root.is_absolute()) fs::create_directories(root);
  CopyToDirectory step;
  step.destination_root = root.string();
  step.path_template = std::string(path_template);
  step.duplicate_strategy = strategy;
  step.transfer_mode = TransferMode::Copy;
  return step;
}

CopyToDirectory move_step(const fs::path& root, DuplicateStrategy strategy, std::string_view path_template) {
  // Built from the copy step, so the two differ in transfer mode alone and the root is created
  // here as well.
  CopyToDirectory step = copy_step(root, strategy, path_template);
  step.transfer_mode = TransferMode::Move;
  return step;
}

PipelineConfig pipeline_of(std::vector<CopyToDirectory> steps) {
  PipelineConfig config;
  for (auto& step : steps) config.steps.emplace_back(std::move(step));
  config.time_priority = TimePriority::NoPreference;
  return config;
}

DeletePolicy auto_delete_policy(const fs::path& card) {
  DeletePolicy policy;
  policy.source_root = card;
  // Agrees whatever the two counts are, so a run that does ask is not held back.
  policy.confirm_delete_callback = [](std::uint64_t, std::uint64_t) { return true; };
  policy.auto_delete = true;
  policy.confirm_before_delete = false;
  return policy;
}

ImportContext fresh_context(std::uint64_t import_id) {
  // New objects on every call: runs share reservations and indexed contents only if a test gives
  // them the same context.
  return ImportContext{std::make_shared<DestinationReservations>(), std::make_shared<ContentIndex>(), import_id};
}

PipelineRequest request_for(const Card& card, std::vector<CopyToDirectory> steps, CardFiles after) {
  PipelineRequest request{.source = card.root(), .config = pipeline_of(std::move(steps)), .context = fresh_context()};
  if (after == CardFiles::DeletedOnceVerified) request.delete_policy = auto_delete_policy(card.root());
  return request;
}

// The generic category reads `err` as an errno value on every platform; the system category would
// take it for a native code on Windows.
std::string system_text(int err) { return platform::error_text(std::error_code(err, std::generic_category())); }

// Each fault lives in its own allocation, so it stays at one address while the vector grows.
void LateFaults::arm(platform::FaultRule rule) { faults_.push_back(std::make_unique<platform::ScopedFault>(rule)); }

void LateFaults::clear() { faults_.clear(); }

PipelineRunResult run(const PipelineRequest& request, RecordingReporter& reporter, const std::atomic<bool>& cancel) {
  if (request.source_info) return run_pipeline(request, reporter, cancel);
  // The caller's request is const, so the source info is filled into a copy.
  PipelineRequest described = request;
  described.source_info = SourceInfo{request.source.string(), std::nullopt};
  return run_pipeline(described, reporter, cancel);
}

PipelineRunResult run(const PipelineRequest& request) {
  RecordingReporter reporter;
  // Nothing sets this flag, and the reporter ends with the call; tests that cancel or inspect
  // reports use the longer overload.
  std::atomic<bool> cancel{false};
  return run(request, reporter, cancel);
}

std::string describe(const PipelineRunResult& result) {
  std::string out = fmt::format("state {}, {} records, {} errors", pipeline_state_name(result.state),
                                result.records.size(), result.errors.size());
  for (const auto& entry : result.errors) out += fmt::format("\n  [{}] {}", entry.file, entry.message);
  for (const auto& record : result.records) {
    out += fmt::format("\n  record {} -> {} (index {}, file {}, verified {})", record.source.string(),
                       record.destination.string(), record.dest_index, record.file_id, record.verified);
  }
  return out;
}

bool has_error(const PipelineRunResult& result, std::string_view message, std::optional<std::string> file) {
  for (const auto& entry : result.errors) {
    if (entry.message != message) continue;
    // Message and file must match within the same entry. A given empty string matches only entries
    // without a file, while nullopt accepts any.
    if (file && entry.file != *file) continue;
    return true;
  }
  return false;
}

std::vector<ImportSession> manifest_of(const fs::path& root) {
  auto sessions = read_manifest(root);
  if (!sessions) {
    // ASSERT macros need a void function, so the failure is added by hand and an empty list
    // returned.
    ADD_FAILURE() << "cannot read the manifest of " << root << ": " << sessions.error();
    return {};
  }
  return *sessions;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the clock, so one that already holds succeeds even with a zero
  // limit. A condition that blocks is not interrupted.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace quarvelline::testing
