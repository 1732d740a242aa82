/*
 * Helpers that the steps of one run share through its RunState: publishing status, looking up copy
 * steps, choosing metadata and reserving destination paths. Progress is changed in `status` first
 * and then handed to the reporter by report(). Reservation goes from reserve() through
 * try_reserve() and wait_for(), and repeats until the paths are held, refused or the run is
 * cancelled. The free functions at the end format paths and check a file's content against a known
 * size and hash.
 */
#include "pipeline/internal/run_state.h"

#include <cassert>

#include <fmt/format.h>

#include "pipeline/copier/file_hash.h"
#include "pipeline/destination_reservations.h"
#include "platform/file.h"
#include "util/path_key.h"

namespace quarvelline {

void RunState::report() {
  // The inline verifier's read-back, published by it through an atomic counter.
  if (status.state == PipelineState::Copying) status.verified_bytes = inline_results->read_back_bytes();
  reporter.emit_progress(status);
}

// Assigning new objects instead of calling clear() also lets go of the vectors' capacity.
// Afterwards advance_shot() has no counters left, and its at() would throw.
void RunState::drop_working_state() {
  deferred = std::vector<DeferredSkip>();
  unsent = std::vector<UnsentCopy>();
  content_keys = decltype(content_keys)();
  claims = DestinationClaims();
  shot_operations_left = std::vector<std::uint64_t>();
  streamed = std::vector<StreamedCopy>();
  results_waiting = decltype(results_waiting)();
  inline_failures = decltype(inline_failures)();
}

void RunState::show_operation(const std::filesystem::path& source, const std::string& shot) {
  status.current_file = file_name_text(source);
  status.current_shot = shot;
  report();
}

bool RunState::source_root_gone() const { return platform::source_root_gone(request.source, source_device); }

// Null means either an index past the last step or a step of another kind. The pointer refers into
// `request`, so it is valid only while the steps there stay unchanged.
const CopyToDirectory* RunState::step_at(std::uint64_t dest_index) const {
  if (dest_index >= request.config.steps.size()) return nullptr;
  return std::get_if<CopyToDirectory>(&request.config.steps[dest_index]);
}

std::filesystem::path RunState::root_of(std::uint64_t dest_index) const {
  const CopyToDirectory* step = step_at(dest_index);
  assert(step != nullptr && "a target names a copy step");
  return step->destination_root;
}

// Call once per finished operation, with op_shot set to its shot. With 3 operations left, the
// third call reaches 0 and counts the shot as completed.
void RunState::advance_shot() {
  std::uint64_t& left = shot_operations_left.at(op_shot);
  assert(left > 0 && "each operation finishes once");
  if (--left == 0) ++status.completed_shots;
}

// Falls back from the file's own metadata to that of the shot in op_shot, then to the name parts
// alone.
MediaMetadata RunState::scanned_metadata(const std::filesystem::path& source) const {
  if (auto own = metadata.kept(source)) return std::move(*own);
  if (auto shot = metadata.shot(op_shot)) return std::move(*shot);
  FileNameParts names = split_file_name(source);
  MediaMetadata out;
  out.original_filename = std::move(names.stem);
  out.original_extension = std::move(names.extension);
  return out;
}

ShotMatch RunState::compare_with_existing(const MediaMetadata& source, const std::filesystem::path& existing) {
  // Without the source's date the comparison can only end Unknown, whatever the file holds.
  if (!source.date_time) return ShotMatch::Unknown;
  return compare_shots(source, metadata.read_uncached(existing));
}

std::vector<std::filesystem::path> RunState::comparable(const std::vector<std::filesystem::path>& paths) const {
  std::vector<std::filesystem::path> out;
  out.reserve(paths.size());
  for (const auto& path : paths) out.push_back(claims.comparable(path));
  return out;
}

// Empty means nothing stands in the way: the paths were reserved, or the run has no reservations.
// A value is the import holding them.
std::optional<std::uint64_t> RunState::try_reserve(const std::vector<std::filesystem::path>& paths) {
  const auto& context = request.context;
  if (!context || !context->reservations) return std::nullopt;
  return context->reservations->try_reserve(comparable(paths), context->import_id);
}

// Waited does not mean the paths are free, only that the caller should try again. Cancellation is
// looked at after the wait, and a deadlock is reported ahead of it.
Reservation RunState::wait_for(std::uint64_t holder, const std::filesystem::path& source) {
  const auto& context = request.context;
  assert(context && context->reservations && "only a run with reservations meets a holder");
  if (context->reservations->wait_for_change(kReservationWait, context->import_id, holder) ==
      WaitOutcome::WouldDeadlock) {
    add_error(path_to_string(source), fmt::format("Destination held by concurrent import {}", holder));
    return Reservation::Refused;
  }
  if (cancelled()) return Reservation::Cancelled;
  return Reservation::Waited;
}

Reservation RunState::reserve(const std::vector<std::filesystem::path>& paths, const std::filesystem::path& source) {
  while (const auto holder = try_reserve(paths)) {
    if (const Reservation outcome = wait_for(*holder, source); outcome != Reservation::Waited) return outcome;
  }
  return Reservation::Held;
}

std::optional<std::string> file_name_text(const std::filesystem::path& path) {
  if (!path.has_filename()) return std::nullopt;
  return path_to_string(path.filename());
}

std::string join_paths(const std::vector<std::filesystem::path>& paths) {
  std::string out = "[";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) out += ", ";
    out += "\"" + path_to_string(paths[i]) + "\"";
  }
  return out + "]";
}

// Kind and size are compared first, so a file that cannot match is never read. A failed read
// counts as no match. The identity returned comes from the hashing call, not from `stat`.
std::optional<FileIdentity> holds_content(const std::filesystem::path& file, const platform::FileStat& stat,
                                          std::uint64_t size, const std::string& hash) {
  if (stat.kind != platform::FileKind::Regular || stat.size != size) return std::nullopt;
  auto copy = hash_file_as_read(file);
  if (!copy || copy->hash != hash) return std::nullopt;
  return copy->identity;
}

}  // namespace quarvelline
