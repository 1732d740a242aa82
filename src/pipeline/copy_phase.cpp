#include "pipeline/internal/run_phases.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "metadata/metadata.h"
#include "pipeline/copier/file_hash.h"
#include "pipeline/copy_plan.h"
#include "pipeline/duplicate_path.h"
#include "pipeline/target_decision.h"
#include "platform/file.h"
#include "util/log.h"
#include "util/path_key.h"

namespace quarvelline {
namespace {

using SourceHash = tl::expected<HashedFile, HashError>;

// A destination whose writer has stopped gets nothing more; the reason is reported with the
// writer's end, once the copy phase is over.
auto writer_gone(const WriterPool& pool) {
  return [&pool](const WriteTarget& target) { return !pool.writer_present(target.dest_index); };
}

// The copy of one source file to every target of its operation, as stages: decide what each
// target gets, reserve those paths against other imports, claim them for this run, hand the
// copies over to the writers and record what they made.
//
// A pass of the decision stage settles some targets at once and appends them to the run's
// lists as it goes (the copies relied on to the records, the comparisons left for after the
// copy phase to the deferred list, its failures to the errors); the targets to write it keeps
// in `to_write_`. A pass that cannot reserve its paths is undone to the marks it began at.
class FileCopy {
 public:
  FileCopy(RunState& run, const CopyOp& op) : run_(run), op_(op), context_(run.request.context) {
    if (context_) key_ = ContentKey::for_file(op.source, op.size_bytes, source_metadata());
  }

  // Decides what every target gets: the file already there, a sibling copy the content
  // index knows, a comparison after the copy phase, or a copy under its own or a duplicate
  // name.
  void decide() {
    records_mark_ = run_.records.size();
    deferred_mark_ = run_.deferred.size();
    errors_mark_ = run_.status.errors.size();
    to_write_.clear();
    source_hash_.reset();
    for (const auto& target : op_.targets) decide_target(target);
    run_.status.current_action.reset();
  }

  // Holds every path of the pass against other imports before any of it counts: the ones to
  // write, the copies relied on and the files still to compare. A move holds the file at its
  // destination before looking at it and can wait in place; a copy knows which paths it
  // needs (a duplicate name, a comparison for later) only once it has looked. So a held path
  // undoes the pass, and after one wait (Waited) the file is decided again, as what the pass
  // saw on disk may be the other import's doing.
  [[nodiscard]] Reservation reserve() {
    const auto holder = run_.try_reserve(pass_paths());
    if (!holder) return Reservation::Held;
    log::debug(kRunLogTarget, "Destination(s) held by concurrent import; waiting to re-evaluate",
               {log::number_field("holder", *holder), {"op", path_to_string(op_.source)}});
    undo_pass();
    // A wait that could never end gives this file up instead of risking the other import's
    // file: nothing is written, and the error keeps the card intact.
    const Reservation outcome = run_.wait_for(*holder, op_.source);
    if (outcome == Reservation::Cancelled) leave_cancelled();
    return outcome;
  }

  // Claims the pass's paths for this run, so that no later file of the run replaces them.
  void claim() {
    for (std::size_t i = records_mark_; i < run_.records.size(); ++i) {
      run_.claims.claim(run_.records[i].destination, DestinationClaims::Kind::ReliedOn);
    }
    for (std::size_t i = deferred_mark_; i < run_.deferred.size(); ++i) {
      run_.claims.claim(run_.deferred[i].destination, DestinationClaims::Kind::Pending);
    }
    // Claimed before the copy: a path whose copy failed halfway is in doubt all the same.
    for (const auto& target : to_write_) run_.claims.claim(target.path, DestinationClaims::Kind::Written);
  }

  // Gives the targets to write to the writers, one read of the source for all of them.
  OpEnd hand_over(WriterPool& pool, ProgressReporter& copying_reporter) {
    if (to_write_.empty()) {
      log::debug(kRunLogTarget, "Skipped copy \xE2\x80\x94 all destinations already up-to-date",
                 {{"source", path_to_string(op_.source)}});
      run_.status.copied_bytes += op_.size_bytes;
      ++run_.status.completed_files;
      run_.advance_shot();
      run_.report();
      return OpEnd::Next;
    }
    std::vector<std::filesystem::path> destinations;
    for (const auto& target : to_write_) destinations.push_back(target.path);
    log::debug(kRunLogTarget, "Copying file",
               {{"source", path_to_string(op_.source)},
                {"destinations", join_paths(destinations)},
                log::number_field("size_bytes", op_.size_bytes)});
    const auto stopped = writer_gone(pool);
    for (const auto& target : to_write_) {
      if (stopped(target)) set_aside(target);
    }
    std::erase_if(to_write_, stopped);
    if (to_write_.empty()) {
      run_.advance_shot();
      run_.report();
      return OpEnd::Next;
    }
    // Every copy handed to the writers is read back by the inline verifier.
    run_.status.total_verify_bytes += op_.size_bytes * to_write_.size();
    const auto copied =
        pool.copy_to_targets(op_.source, to_write_, run_.status, copying_reporter, run_.cancel, op_.size_bytes);
    return record(copied, pool);
  }

 private:
  // Records the copies the writers made, or why they made none.
  OpEnd record(const tl::expected<CopyOutcome, CopyFailure>& copied, const WriterPool& pool) {
    if (copied) {
      log::debug(
          kRunLogTarget, "Copy complete",
          {{"source", path_to_string(op_.source)}, {"hash", copied->hash}, log::number_field("bytes", copied->bytes)});
      for (const auto& target : to_write_) {
        run_.records.push_back(CopyRecord{.source = op_.source,
                                          .destination = target.path,
                                          .hash = copied->hash,
                                          .size_bytes = copied->bytes,
                                          .dest_index = target.dest_index,
                                          .file_id = copied->file_id,
                                          .verified = false,
                                          .source_read_as = copied->source_read_as,
                                          .copy_proven_as = std::nullopt});
      }
      if (key_) run_.content_keys.emplace(copied->file_id, *key_);
      ++run_.status.completed_files;
      run_.advance_shot();
      return OpEnd::Next;
    }
    if (copied.error().kind == CopyErrorKind::Cancelled) {
      log::info(kRunLogTarget, "Copy aborted mid-file by cancel", {{"source", path_to_string(op_.source)}});
      leave_cancelled();
      return OpEnd::Cancelled;
    }
    // Every writer of this file stopped before it began: reported with their ends.
    if (copied.error().kind == CopyErrorKind::WriteError &&
        std::all_of(to_write_.begin(), to_write_.end(), writer_gone(pool))) {
      for (const auto& target : to_write_) set_aside(target);
      run_.advance_shot();
      return OpEnd::Next;
    }
    const std::string failure = copied.error().display();
    log::error(kRunLogTarget, "Copy failed", {{"source", path_to_string(op_.source)}, {"error", failure}});
    run_.add_error(path_to_string(op_.source), failure);
    if (run_.source_root_gone()) return OpEnd::SourceGone;
    return OpEnd::Next;
  }

  void decide_target(const CopyTarget& target) {
    if (key_ && context_->content_index && content_index_settles(target)) return;

    const auto& destination = target.destination;
    // What is on disk there may not be this run's copy yet: never look, never replace.
    if (run_.claims.written(destination)) {
      duplicate(destination, target.dest_index);
      return;
    }
    const auto existing = platform::stat(destination);
    if (!existing) {
      choose(destination, target.dest_index, CommitMode::NoReplace);
      return;
    }
    // Reading both files to compare them can take a while; the user is told why the copy
    // has not begun.
    run_.status.current_action = "Comparing with the file already at " + path_to_string(destination);
    run_.report();
    const SizeMatch size = existing->size == op_.size_bytes ? SizeMatch::Same : SizeMatch::Different;
    if (size == SizeMatch::Same && decision_needs_shot(target.duplicate_strategy) && source_metadata().date_time) {
      defer_with_capture(destination, target.dest_index, existing->size);
      return;
    }
    const ShotMatch shot = decision_needs_shot(target.duplicate_strategy)
                               ? run_.compare_with_existing(source_metadata(), destination)
                               : ShotMatch::Unknown;
    const RunClaim claim = run_.claims.claimed(destination) ? RunClaim::Claimed : RunClaim::None;
    TargetDecision decision = decide_copy_target(target.duplicate_strategy, size, shot, claim);
    if (replaces(decision.action) && run_.claims.same_file_claimed(destination)) {
      decision = decide_copy_target(target.duplicate_strategy, size, shot, RunClaim::Claimed);
    }
    switch (decision.action) {
      case TargetAction::Defer:
        log::debug(kRunLogTarget, fmt::format("Deferring skip check {} -> {} ({}same size {})",
                                              path_to_string(op_.source), path_to_string(destination),
                                              shot == ShotMatch::Same ? "same shot, " : "", existing->size));
        run_.deferred.push_back(
            DeferredSkip{op_.source, destination, existing->size, target.dest_index, decision.deferred_as});
        break;
      case TargetAction::RelyOrDuplicate:
        if (!up_to_date(destination, target.dest_index, *existing)) duplicate(destination, target.dest_index);
        break;
      case TargetAction::RelyOrOverwrite:
        if (!up_to_date(destination, target.dest_index, *existing)) {
          choose(destination, target.dest_index, CommitMode::Replace);
        }
        break;
      case TargetAction::Duplicate: duplicate(destination, target.dest_index); break;
      case TargetAction::Overwrite: choose(destination, target.dest_index, CommitMode::Replace); break;
    }
  }

  // A file of the source's size whose capture would decide only between two ways of keeping
  // a differing file: its contents are compared after the copy phase, and its date read only
  // when they differ (an import of the same card again reads none).
  void defer_with_capture(const std::filesystem::path& destination, std::uint64_t dest_index, std::uint64_t size) {
    log::debug(kRunLogTarget, fmt::format("Deferring skip check {} -> {} (same size {})", path_to_string(op_.source),
                                          path_to_string(destination), size));
    const MediaMetadata& source = source_metadata();
    run_.deferred.push_back(DeferredSkip{op_.source, destination, size, dest_index,
                                         DuplicateStrategy::OverwriteIfTimeMatches,
                                         SourceCapture{source.date_time, source.camera_serial}});
  }

  // A verified copy of this content already at the destination settles the target, but only
  // when it still lies under the step's current root and still holds the source's bytes.
  bool content_index_settles(const CopyTarget& target) {
    const auto entry = context_->content_index->lookup(*key_, target.dest_index);
    if (!entry) return false;
    const auto& source = source_hash();
    if (!source) return false;
    if (source->hash != entry->blake3_hash) {
      log::debug(
          kRunLogTarget,
          "ContentIndex shot-key match but source hash differs \xE2\x80\x94 falling through to normal resolution",
          {{"source", path_to_string(op_.source)}, {"sibling", path_to_string(entry->destination)}});
      return false;
    }
    const CopyToDirectory* step = run_.step_at(target.dest_index);
    if (step == nullptr || !path_starts_with(entry->destination, step->destination_root)) return false;
    const auto copy = hash_from_device(entry->destination);
    if (!copy || copy->hash != source->hash) return false;
    log::debug(kRunLogTarget, "ContentIndex dedup: source matches sibling copy",
               {{"source", path_to_string(op_.source)},
                {"sibling", path_to_string(entry->destination)},
                log::bool_field("strong_key", std::holds_alternative<ContentKey::Strong>(key_->form))});
    rely_on(entry->destination, target.dest_index, copy->identity);
    return true;
  }

  // The file at `destination` already holds the source's content: it is the source's copy
  // there.
  bool up_to_date(const std::filesystem::path& destination, std::uint64_t dest_index,
                  const platform::FileStat& existing) {
    const auto& source = source_hash();
    if (!source) return false;
    const auto proven = holds_content(destination, existing, existing.size, source->hash);
    if (!proven) return false;
    log::debug(kRunLogTarget, fmt::format("Skipping {} -> {} (hashes match)", path_to_string(op_.source),
                                          path_to_string(destination)));
    rely_on(destination, dest_index, *proven);
    return true;
  }

  // A duplicate name, unless the search meets a duplicate that already is this file's copy.
  void duplicate(const std::filesystem::path& destination, std::uint64_t dest_index) {
    const HoldsContent is_copy = [&](const std::filesystem::path& candidate, const platform::FileStat& stat) {
      const auto& source = source_hash();
      return source ? holds_content(candidate, stat, op_.size_bytes, source->hash) : std::nullopt;
    };
    auto slot = find_duplicate_slot(destination, run_.taken_by_this_run(), is_copy);
    if (!slot) {
      run_.add_error(path_to_string(destination), slot.error());
      return;
    }
    if (slot->holds_content_as) {
      log::debug(kRunLogTarget, "Duplicate already holds the source",
                 {{"source", path_to_string(op_.source)}, {"destination", path_to_string(slot->path)}});
      rely_on(slot->path, dest_index, *slot->holds_content_as);
      return;
    }
    choose(slot->path, dest_index, CommitMode::NoReplace);
  }

  // The existing file holds the source's content (proven as `proven_as`): it is the
  // source's copy there.
  void rely_on(const std::filesystem::path& destination, std::uint64_t dest_index, const FileIdentity& proven_as) {
    const HashedFile& source = *source_hash();
    run_.records.push_back(CopyRecord{.source = op_.source,
                                      .destination = destination,
                                      .hash = source.hash,
                                      .size_bytes = op_.size_bytes,
                                      .dest_index = dest_index,
                                      .file_id = 0,
                                      .verified = true,
                                      .source_read_as = source.identity,
                                      .copy_proven_as = proven_as});
  }

  void choose(const std::filesystem::path& path, std::uint64_t dest_index, CommitMode mode) {
    to_write_.push_back(WriteTarget{dest_index, path, mode, run_.root_of(dest_index)});
  }

  void set_aside(const WriteTarget& target) {
    run_.unsent.push_back(UnsentCopy{op_.source, target.path, target.dest_index});
  }

  // The pass's paths: the ones to write, then the copies relied on, then the files to compare.
  std::vector<std::filesystem::path> pass_paths() const {
    std::vector<std::filesystem::path> paths;
    for (const auto& target : to_write_) paths.push_back(target.path);
    for (std::size_t i = records_mark_; i < run_.records.size(); ++i) paths.push_back(run_.records[i].destination);
    for (std::size_t i = deferred_mark_; i < run_.deferred.size(); ++i) paths.push_back(run_.deferred[i].destination);
    return paths;
  }

  void undo_pass() {
    run_.records.resize(records_mark_);
    run_.deferred.resize(deferred_mark_);
    run_.status.errors.resize(errors_mark_);
  }

  void leave_cancelled() {
    run_.status.current_file.reset();
    run_.status.current_shot.reset();
  }

  // What the scan read for the source, taken once per operation: the decisions and the
  // content index both need it, and reading it again here would cost a file that reaches a
  // bound its bound once more, one file at a time.
  const MediaMetadata& source_metadata() {
    if (!source_metadata_) source_metadata_ = run_.scanned_metadata(op_.source);
    return *source_metadata_;
  }

  // Computed at most once per pass and only when a decision needs it.
  const SourceHash& source_hash() {
    if (!source_hash_) source_hash_ = hash_file_as_read(op_.source);
    return *source_hash_;
  }

  RunState& run_;
  const CopyOp& op_;
  const std::optional<ImportContext>& context_;
  std::optional<MediaMetadata> source_metadata_;
  std::optional<ContentKey> key_;  // with an import context only

  // The current pass.
  std::size_t records_mark_ = 0;
  std::size_t deferred_mark_ = 0;
  std::size_t errors_mark_ = 0;
  std::vector<WriteTarget> to_write_;
  std::optional<SourceHash> source_hash_;
};

}  // namespace

OpEnd copy_one(RunState& run, WriterPool& pool, ProgressReporter& copying_reporter, const CopyOp& op) {
  if (run.cancelled()) return OpEnd::Cancelled;
  run.show_operation(op.source, op.shot);
  FileCopy copy(run, op);
  while (true) {
    copy.decide();
    switch (copy.reserve()) {
      case Reservation::Held: break;
      case Reservation::Waited: continue;
      case Reservation::Refused: return OpEnd::Next;
      case Reservation::Cancelled: return OpEnd::Cancelled;
    }
    copy.claim();
    return copy.hand_over(pool, copying_reporter);
  }
}

}  // namespace quarvelline
