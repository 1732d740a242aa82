#include "pipeline/internal/run_phases.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "metadata/metadata.h"
#include "pipeline/copier/file_hash.h"
#include "pipeline/copy_plan.h"
#include "pipeline/destination_reservations.h"
#include "pipeline/duplicate_path.h"
#include "pipeline/target_decision.h"
#include "platform/file.h"
#include "util/log.h"
#include "util/path_key.h"

namespace quarvelline {
namespace {

using SourceHash = std::function<const tl::expected<HashedFile, HashError>&()>;

// A verified copy of this content already at the destination settles the target, but only
// when it still lies under the step's current root and still holds the source's bytes.
bool content_index_settles(RunState& run, const CopyOp& op, const CopyTarget& target, const ContentKey& key,
                           const SourceHash& hash_source) {
  const auto entry = run.request.context->content_index->lookup(key, target.dest_index);
  if (!entry) return false;
  const auto& source = hash_source();
  if (!source) return false;
  if (source->hash != entry->blake3_hash) {
    log::debug(kRunLogTarget,
               "ContentIndex shot-key match but source hash differs \xE2\x80\x94 falling through to normal resolution",
               {{"source", path_to_string(op.source)}, {"sibling", path_to_string(entry->destination)}});
    return false;
  }
  const CopyToDirectory* step = run.step_at(target.dest_index);
  if (step == nullptr || !path_starts_with(entry->destination, step->destination_root)) return false;
  const auto copy = hash_from_device(entry->destination);
  if (!copy || copy->hash != source->hash) return false;
  log::debug(kRunLogTarget, "ContentIndex dedup: source matches sibling copy",
             {{"source", path_to_string(op.source)},
              {"sibling", path_to_string(entry->destination)},
              log::bool_field("strong_key", std::holds_alternative<ContentKey::Strong>(key.form))});
  run.records.push_back(CopyRecord{op.source, entry->destination, source->hash, op.size_bytes, target.dest_index, 0,
                                   true, source->identity, copy->identity});
  return true;
}

}  // namespace

OpEnd copy_one(RunState& run, WriterPool& pool, ProgressReporter& copying_reporter, const CopyOp& op) {
  if (run.cancelled()) return OpEnd::Cancelled;
  run.status.current_file = file_name_text(op.source);
  run.status.current_shot = op.shot;
  run.report();
  const std::optional<ImportContext>& context = run.request.context;

  // Read once per operation: the decisions and the content index both need it.
  std::optional<MediaMetadata> source_metadata;
  const auto source_meta = [&]() -> const MediaMetadata& {
    if (!source_metadata) source_metadata = run.metadata.read(op.source);
    return *source_metadata;
  };
  std::optional<ContentKey> key;
  if (context) key = ContentKey::for_file(op.source, op.size_bytes, source_meta());

  while (true) {
    const std::size_t records_mark = run.records.size();
    const std::size_t deferred_mark = run.deferred.size();
    const std::size_t errors_mark = run.status.errors.size();
    std::vector<WriteTarget> chosen;

    // The source's hash, computed at most once per pass and only when a decision needs it.
    std::optional<tl::expected<HashedFile, HashError>> source_hash;
    const auto hash_source = [&]() -> const tl::expected<HashedFile, HashError>& {
      if (!source_hash) source_hash = hash_file_as_read(op.source);
      return *source_hash;
    };
    // The existing file holds the source's content: it is the source's copy there.
    const auto rely_on = [&](const std::filesystem::path& destination, std::uint64_t dest_index,
                             const FileIdentity& proven_as) {
      const HashedFile& source = *hash_source();
      run.records.push_back(CopyRecord{.source = op.source,
                                       .destination = destination,
                                       .hash = source.hash,
                                       .size_bytes = op.size_bytes,
                                       .dest_index = dest_index,
                                       .file_id = 0,
                                       .verified = true,
                                       .source_read_as = source.identity,
                                       .copy_proven_as = proven_as});
    };
    const auto choose = [&](const std::filesystem::path& path, std::uint64_t dest_index, CommitMode mode) {
      chosen.push_back(WriteTarget{dest_index, path, mode, run.root_of(dest_index)});
    };
    // A duplicate name, unless the search meets a duplicate that already is this file's copy.
    const auto duplicate = [&](const std::filesystem::path& destination, std::uint64_t dest_index) {
      const HoldsContent is_copy = [&](const std::filesystem::path& candidate, const platform::FileStat& stat) {
        const auto& source = hash_source();
        return source ? holds_content(candidate, stat, op.size_bytes, source->hash) : std::nullopt;
      };
      auto slot = find_duplicate_slot(destination, run.taken_by_this_run(), is_copy);
      if (!slot) {
        run.add_error(path_to_string(destination), slot.error());
        return;
      }
      if (slot->holds_content_as) {
        log::debug(kRunLogTarget, "Duplicate already holds the source",
                   {{"source", path_to_string(op.source)}, {"destination", path_to_string(slot->path)}});
        rely_on(slot->path, dest_index, *slot->holds_content_as);
        return;
      }
      choose(slot->path, dest_index, CommitMode::NoReplace);
    };
    for (const auto& target : op.targets) {
      if (key && context->content_index && content_index_settles(run, op, target, *key, hash_source)) {
        continue;
      }

      const auto& destination = target.destination;
      // What is on disk there may not be this run's copy yet: never look, never replace.
      if (run.claims.written(destination)) {
        duplicate(destination, target.dest_index);
        continue;
      }
      const auto existing = platform::stat(destination);
      if (!existing) {
        choose(destination, target.dest_index, CommitMode::NoReplace);
        continue;
      }
      // Reading both files to compare them can take a while; the user is told why the copy
      // has not begun.
      run.status.current_action = "Comparing with the file already at " + path_to_string(destination);
      run.report();
      const SizeMatch size = existing->size == op.size_bytes ? SizeMatch::Same : SizeMatch::Different;
      const ShotMatch shot = decision_needs_shot(target.duplicate_strategy)
                                 ? compare_shots(source_meta(), extract_metadata(destination))
                                 : ShotMatch::Unknown;
      const RunClaim claim = run.claims.claimed(destination) ? RunClaim::Claimed : RunClaim::None;
      // The file there already holds the source's content: it is the source's copy there.
      const auto up_to_date = [&] {
        const auto& source = hash_source();
        if (!source) return false;
        const auto proven = holds_content(destination, *existing, existing->size, source->hash);
        if (!proven) return false;
        log::debug(kRunLogTarget, fmt::format("Skipping {} -> {} (hashes match)", path_to_string(op.source),
                                              path_to_string(destination)));
        rely_on(destination, target.dest_index, *proven);
        return true;
      };
      TargetDecision decision = decide_copy_target(target.duplicate_strategy, size, shot, claim);
      if (replaces(decision.action) && run.claims.same_file_claimed(destination)) {
        decision = decide_copy_target(target.duplicate_strategy, size, shot, RunClaim::Claimed);
      }
      switch (decision.action) {
        case TargetAction::Defer:
          log::debug(kRunLogTarget, fmt::format("Deferring skip check {} -> {} ({}same size {})",
                                                path_to_string(op.source), path_to_string(destination),
                                                shot == ShotMatch::Same ? "same shot, " : "", existing->size));
          run.deferred.push_back(
              DeferredSkip{op.source, destination, existing->size, target.dest_index, decision.deferred_as});
          break;
        case TargetAction::RelyOrDuplicate:
          if (!up_to_date()) duplicate(destination, target.dest_index);
          break;
        case TargetAction::RelyOrOverwrite:
          if (!up_to_date()) choose(destination, target.dest_index, CommitMode::Replace);
          break;
        case TargetAction::Duplicate: duplicate(destination, target.dest_index); break;
        case TargetAction::Overwrite: choose(destination, target.dest_index, CommitMode::Replace); break;
      }
    }
    run.status.current_action.reset();

    // Every path of this pass is held against other imports before any of it counts: the
    // ones to write, the copies relied on and the files still to compare.
    std::vector<std::filesystem::path> paths;
    for (const auto& target : chosen) paths.push_back(target.path);
    for (std::size_t i = records_mark; i < run.records.size(); ++i) paths.push_back(run.records[i].destination);
    for (std::size_t i = deferred_mark; i < run.deferred.size(); ++i) paths.push_back(run.deferred[i].destination);
    if (context && context->reservations) {
      if (auto holder = context->reservations->try_reserve(run.comparable(paths), context->import_id)) {
        log::debug(kRunLogTarget, "Destination(s) held by concurrent import; waiting to re-evaluate",
                   {log::number_field("holder", *holder), {"op", path_to_string(op.source)}});
        run.records.resize(records_mark);
        run.deferred.resize(deferred_mark);
        run.status.errors.resize(errors_mark);
        const auto outcome = context->reservations->wait_for_change(kReservationWait, context->import_id, *holder);
        if (outcome == WaitOutcome::WouldDeadlock) {
          // Waiting could never end: give this file up instead of risking the other
          // import's file. Nothing is written, and the error keeps the card intact.
          run.add_error(path_to_string(op.source), fmt::format("Destination held by concurrent import {}", *holder));
          return OpEnd::Next;
        }
        if (run.cancelled()) {
          run.status.current_file.reset();
          run.status.current_shot.reset();
          return OpEnd::Cancelled;
        }
        continue;
      }
    }
    for (std::size_t i = records_mark; i < run.records.size(); ++i) {
      run.claims.claim(run.records[i].destination, DestinationClaims::Kind::ReliedOn);
    }
    for (std::size_t i = deferred_mark; i < run.deferred.size(); ++i) {
      run.claims.claim(run.deferred[i].destination, DestinationClaims::Kind::Pending);
    }
    // Claimed before the copy: a path whose copy failed halfway is in doubt all the same.
    for (const auto& target : chosen) run.claims.claim(target.path, DestinationClaims::Kind::Written);

    if (chosen.empty()) {
      log::debug(kRunLogTarget, "Skipped copy \xE2\x80\x94 all destinations already up-to-date",
                 {{"source", path_to_string(op.source)}});
      run.status.copied_bytes += op.size_bytes;
      ++run.status.completed_files;
      run.advance_shot();
      run.report();
      return OpEnd::Next;
    }

    paths.resize(chosen.size());  // the paths to write come first
    log::debug(kRunLogTarget, "Copying file",
               {{"source", path_to_string(op.source)},
                {"destinations", join_paths(paths)},
                log::number_field("size_bytes", op.size_bytes)});
    // A destination whose writer has stopped gets nothing more; the reason is reported
    // with the writer's end, once the copy phase is over.
    const auto writer_gone = [&pool](const WriteTarget& target) { return !pool.writer_present(target.dest_index); };
    const auto set_aside = [&](const WriteTarget& target) {
      run.unsent.push_back(UnsentCopy{op.source, target.path, target.dest_index});
    };
    for (const auto& target : chosen) {
      if (writer_gone(target)) set_aside(target);
    }
    std::erase_if(chosen, writer_gone);
    if (chosen.empty()) {
      run.advance_shot();
      run.report();
      return OpEnd::Next;
    }
    // Every copy handed to the writers is read back by the inline verifier.
    run.status.total_verify_bytes += op.size_bytes * chosen.size();
    auto copied = pool.copy_to_targets(op.source, chosen, run.status, copying_reporter, run.cancel, op.size_bytes);
    if (copied) {
      log::debug(
          kRunLogTarget, "Copy complete",
          {{"source", path_to_string(op.source)}, {"hash", copied->hash}, log::number_field("bytes", copied->bytes)});
      for (const auto& target : chosen) {
        run.records.push_back(CopyRecord{.source = op.source,
                                         .destination = target.path,
                                         .hash = copied->hash,
                                         .size_bytes = copied->bytes,
                                         .dest_index = target.dest_index,
                                         .file_id = copied->file_id,
                                         .verified = false,
                                         .source_read_as = copied->source_read_as,
                                         .copy_proven_as = std::nullopt});
      }
      if (key) run.content_keys.emplace(copied->file_id, *key);
      ++run.status.completed_files;
      run.advance_shot();
      return OpEnd::Next;
    }
    if (copied.error().kind == CopyErrorKind::Cancelled) {
      log::info(kRunLogTarget, "Copy aborted mid-file by cancel", {{"source", path_to_string(op.source)}});
      run.status.current_file.reset();
      run.status.current_shot.reset();
      return OpEnd::Cancelled;
    }
    // Every writer of this file stopped before it began: reported with their ends.
    if (copied.error().kind == CopyErrorKind::WriteError && std::all_of(chosen.begin(), chosen.end(), writer_gone)) {
      for (const auto& target : chosen) set_aside(target);
      run.advance_shot();
      return OpEnd::Next;
    }
    const std::string failure = copied.error().display();
    log::error(kRunLogTarget, "Copy failed", {{"source", path_to_string(op.source)}, {"error", failure}});
    run.add_error(path_to_string(op.source), failure);
    if (run.source_root_gone()) return OpEnd::SourceGone;
    return OpEnd::Next;
  }
}

}  // namespace quarvelline
