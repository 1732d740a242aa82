/*
 * Settles a run's copies after the copy phase. `take_inline_results` matches the inline verifier's
 * results to records by file and destination; `verify_copies` applies them, drops copies that were
 * never committed, follows redirected ones, then compares the deferred skips and reads back
 * whatever has no result yet. Everything passes through the shared RunState, where `streamed`
 * refers to records by position. The order of steps therefore matters: the results are applied
 * before the records are sorted or erased, and the later passes only append, so positions
 * collected for them stay valid.
 */
#include "pipeline/internal/run_phases.h"

#include <algorithm>
#include <map>
#include <numeric>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "pipeline/copier/file_hash.h"
#include "pipeline/duplicate_path.h"
#include "pipeline/hashed_copy.h"
#include "pipeline/verify_progress.h"
#include "platform/file.h"
#include "util/log.h"
#include "util/path_key.h"

namespace quarvelline {
namespace {

// A free target that someone else took before the commit was landed beside it: the
// record follows the copy to where it really is.
void apply_commit_redirects(RunState& run) {
  // Both tests are needed: one `file_id` can have a record for each destination, and only the one
  // whose path was the intended target has moved.
  for (const auto& redirect : run.redirects->all()) {
    for (auto& record : run.records) {
      if (record.file_id != redirect.file_id || !paths_equal(record.destination, redirect.intended)) continue;
      log::warn(kRunLogTarget, "Destination appeared during the copy; kept beside it",
                {{"intended", path_to_string(redirect.intended)}, {"destination", path_to_string(redirect.actual)}});
      record.destination = redirect.actual;
      // The new path is claimed as well, so that a deferred skip settled later does not replace
      // the file that landed there.
      run.claims.claim(redirect.actual, DestinationClaims::Kind::Written);
    }
  }
}

// The records of copies a failed writer never committed are taken back: the copy is not
// there. Each such file is reported with the destination's failure; the destination itself
// once, with set_destination_statuses.
void drop_copies_never_made(RunState& run, const std::vector<WriterFailure>& reports) {
  // Holds pointers into `reports`, which must outlive the map. `emplace` keeps the first failure
  // when a destination is reported twice.
  std::map<std::uint64_t, const WriterFailure*> failed;  // by dest_index
  for (const auto& report : reports) {
    if (report.failure) failed.emplace(report.dest_index, &report);
  }
  const auto cause_at = [&](std::uint64_t dest_index) {
    // An unsent copy can belong to a destination with no reported failure; it then gets the
    // general text.
    const auto found = failed.find(dest_index);
    return found == failed.end() ? std::string("the destination's writer stopped") : found->second->failure->display();
  };
  const auto not_copied = [&](const std::filesystem::path& source, const std::filesystem::path& destination,
                              std::uint64_t dest_index) {
    run.add_error(path_to_string(source),
                  fmt::format("Not copied to {}: {}", path_to_string(destination), cause_at(dest_index)));
  };
  // A writer that failed with `first_unwritten_file_id` 7 keeps its records for files 5 and 6 and
  // loses 7 and above. Records with `file_id` 0 stay, since no writer streamed them. The predicate
  // also reports each file it drops, which works because it runs once for each record.
  std::erase_if(run.records, [&](const CopyRecord& record) {
    const auto found = failed.find(record.dest_index);
    if (record.file_id == 0 || found == failed.end() || record.file_id < found->second->first_unwritten_file_id) {
      return false;
    }
    not_copied(record.source, record.destination, record.dest_index);
    return true;
  });
  // These copies are only reported; there is no record to take back for them here.
  for (const auto& unsent : run.unsent) not_copied(unsent.source, unsent.destination, unsent.dest_index);
}

// Sorts the records stably by dest_index in place: a card's records are not copied into a
// second buffer, as std::stable_sort would.
void sort_by_dest_index(std::vector<CopyRecord>& records) {
  // Only the indices are sorted, with the records untouched until the moves below. Destinations 1,
  // 0, 1, 0 give the order 1, 3, 0, 2: both records of destination 0 first, each pair in its
  // former sequence.
  std::vector<std::size_t> order(records.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return records[a].dest_index < records[b].dest_index; });
  // order[i] is the record that belongs at i; each cycle of the permutation is walked once.
  for (std::size_t start = 0; start < order.size(); ++start) {
    // Already in place, or put there by an earlier cycle, which sets `order[at]` to `at` as it
    // goes.
    if (order[start] == start) continue;
    // Lifting the first record out leaves a gap that each step fills from `order`. With the order
    // 1, 3, 0, 2, slot 0 takes record 1, slot 1 takes record 3, slot 3 takes record 2, and the
    // held record 0 closes the cycle in slot 2.
    CopyRecord held = std::move(records[start]);
    std::size_t at = start;
    while (order[at] != start) {
      const std::size_t from = order[at];
      records[at] = std::move(records[from]);
      order[at] = at;
      at = from;
    }
    records[at] = std::move(held);
    order[at] = at;
  }
}

// The copies the inline verifier found wrong are reported in the records' order; each is
// settled, so the fall-back pass does not read it again.
std::vector<bool> report_inline_failures(RunState& run) {
  // Indexed like `run.records`, so it holds only while no record is moved or erased; appending
  // does no harm.
  std::vector<bool> settled(run.records.size(), false);
  for (std::size_t i = 0; i < run.records.size(); ++i) {
    const CopyRecord& record = run.records[i];
    if (record.file_id == 0) continue;
    // Looked up by file and destination, not by position, because the records have been sorted
    // since the failure was stored. A failure whose record was dropped is not found from here and
    // so goes unreported.
    const auto found = run.inline_failures.find({record.file_id, record.dest_index});
    if (found == run.inline_failures.end()) continue;
    settled[i] = true;
    // A stored result that is not verified has to carry its `failure`. Its `error` tells a copy
    // that could not be checked from one that was read and did not match.
    const VerificationFailure& failure = *found->second.failure;
    run.add_error(failure.destination, failure.error ? fmt::format("Verification failed: {}", *failure.error)
                                                     : std::string("Checksum mismatch"));
    run.inline_failures.erase(found);
  }
  return settled;
}

// The copy `file_id` made for `dest_index`; nothing before the run has added its record.
StreamedCopy* streamed_copy(RunState& run, std::uint64_t file_id, std::uint64_t dest_index) {
  // The binary search needs `run.streamed` in ascending `file_id`, so the run has to add the
  // records of streamed copies in that order.
  auto it = std::lower_bound(run.streamed.begin(), run.streamed.end(), file_id,
                             [](const StreamedCopy& copy, std::uint64_t id) { return copy.file_id < id; });
  // Copies of one file to several destinations sit next to each other; the destination is read
  // from the record, so the stored positions must still be current.
  for (; it != run.streamed.end() && it->file_id == file_id; ++it) {
    if (run.records[it->record].dest_index == dest_index) return &*it;
  }
  return nullptr;
}

// A deferred skip whose capture comparison waited for its contents to differ: settled as
// OverwriteIfTimeMatches when the file there is the same shot, else as PreserveBoth.
DeferredSkip settled_by_capture(RunState& run, const DeferredSkip& skip) {
  // Without a capture to compare, the strategy was already final when the skip was deferred.
  if (!skip.capture_to_compare) return skip;
  MediaMetadata source;
  source.date_time = skip.capture_to_compare->date_time;
  source.camera_serial = skip.capture_to_compare->camera_serial;
  DeferredSkip settled = skip;
  // Called only once the contents are known to differ, so matching files do not cost this
  // comparison. An unknown capture counts as not the same and keeps both files.
  const bool same_shot = run.compare_with_existing(source, skip.destination) == ShotMatch::Same;
  settled.strategy = same_shot ? DuplicateStrategy::OverwriteIfTimeMatches : DuplicateStrategy::PreserveBoth;
  return settled;
}

// Copies the source of a deferred skip whose destination turned out to differ: beside it
// under a duplicate name, or over it, as its strategy says (never over a file this run
// wrote or relies on). The copy is read back before it counts as verified.
void resolve_deferred(RunState& run, const DeferredSkip& skip, const HashedFile& source) {
  // Fixed from the strategy alone: an overwrite that is diverted to a duplicate name because of a
  // claim still reports its failure as an overwrite.
  const bool keep_both = skip.strategy == DuplicateStrategy::PreserveBoth;
  const std::string_view failed_text = keep_both ? "Deferred skip copy failed" : "Deferred skip overwrite failed";
  const HoldsContent is_copy = [&](const std::filesystem::path& candidate, const platform::FileStat& stat) {
    return holds_content(candidate, stat, skip.size_bytes, source.hash);
  };
  // A target that appears between the choice and the commit is never replaced: choose again.
  for (int attempt = 0; attempt < 8; ++attempt) {
    // Starts as a plain overwrite of the destination; the branch below turns it into a new name
    // that must not replace anything.
    std::filesystem::path target = skip.destination;
    CommitMode mode = CommitMode::Replace;
    std::optional<FileIdentity> already_copied;
    if (keep_both || run.claims.claimed(skip.destination) || run.claims.same_file_claimed(skip.destination)) {
      // The search can also end at an existing duplicate that already holds the source's content,
      // in which case `holds_content_as` is set and nothing has to be copied.
      auto slot = find_duplicate_slot(skip.destination, run.taken_by_this_run(), is_copy);
      if (!slot) {
        run.add_error(path_to_string(skip.destination), fmt::format("Deferred skip dup path: {}", slot.error()));
        return;
      }
      target = slot->path;
      mode = CommitMode::NoReplace;
      already_copied = slot->holds_content_as;
    }
    // Without the reservation the skip ends here, with neither a copy nor a record.
    if (run.reserve({target}, skip.source) != Reservation::Held) return;
    if (already_copied) {
      // The content is already there, so the record is verified from the start. A `file_id` of 0
      // marks it as not streamed, and `build_import_summary` does not count it as a copied file.
      run.records.push_back(CopyRecord{.source = skip.source,
                                       .destination = target,
                                       .hash = source.hash,
                                       .size_bytes = skip.size_bytes,
                                       .dest_index = skip.dest_index,
                                       .file_id = 0,
                                       .verified = true,
                                       .source_read_as = source.identity,
                                       .copy_proven_as = already_copied});
      run.claims.claim(target, DestinationClaims::Kind::ReliedOn);
      return;
    }
    auto copied = copy_file_hashed(skip.source, target, mode, run.root_of(skip.dest_index));
    // Only a lost race for a free name is tried again, and the next round searches for a slot
    // anew. Any other failure is reported and ends the skip.
    if (!copied && mode == CommitMode::NoReplace && is_target_taken(copied.error())) continue;
    if (!copied) {
      run.add_error(path_to_string(skip.source), fmt::format("{}: {}", failed_text, copied.error().display()));
      return;
    }
    // Claimed before the read-back, so the file counts as this run's own even if the check then
    // fails.
    run.claims.claim(target, DestinationClaims::Kind::Written);
    const auto read_back = hash_from_device(target);
    // Two comparisons: the bytes read while copying must match the earlier hash of the source, and
    // so must the bytes read back. A source that changed between the two reads therefore ends as a
    // mismatch.
    const bool verified = read_back && read_back->hash == source.hash && copied->hash == source.hash;
    if (!read_back) {
      run.add_error(path_to_string(target), fmt::format("Verification failed: {}", read_back.error().message));
    } else if (!verified) {
      run.add_error(path_to_string(target), "Checksum mismatch");
    }
    // Added even when the check failed: the unverified record keeps the destination from being
    // reported as ready. `verify_copies` has already chosen the records for the fall-back pass, so
    // this copy is not read again.
    run.records.push_back(CopyRecord{.source = skip.source,
                                     .destination = target,
                                     .hash = source.hash,
                                     .size_bytes = skip.size_bytes,
                                     .dest_index = skip.dest_index,
                                     .file_id = 0,
                                     .verified = verified,
                                     .source_read_as = copied->source_read_as,
                                     .copy_proven_as = verified ? std::optional(read_back->identity) : std::nullopt});
    return;
  }
  // Reached after eight rounds that each lost the chosen name to another file.
  run.add_error(path_to_string(skip.source), fmt::format("{}: destination keeps appearing", failed_text));
}

// Hashes source and destination of each deferred skip. Equal contents become a verified record
// without a copy; different ones go to `resolve_deferred`. A file that cannot be read is reported
// and passed over without a record, while an interrupted read ends the whole pass.
void run_deferred_pass(RunState& run) {
  log::info(kRunLogTarget, "Verifying deferred-skip files", {log::number_field("count", run.deferred.size())});
  run.status.state = PipelineState::Verifying;
  run.report();
  std::uint64_t running = 0;
  const auto progress = [&](std::uint64_t bytes) {
    return report_verify_progress(bytes, running, run.status, run.reporter, run.cancel);
  };
  for (const auto& skip : run.deferred) {
    if (run.cancelled()) break;
    // Settled before the comparison, because `resolve_deferred` asks whether the destination is
    // claimed when it chooses between replacing and duplicating.
    run.claims.settle_pending(skip.destination);
    run.status.current_file = path_to_string(skip.source);
    run.report();
    const auto source = hash_file_as_read(skip.source, progress);
    if (!source && source.error().kind == HashError::Kind::Interrupted) break;
    if (!source) {
      log::warn(kRunLogTarget, "Deferred skip: can't read source",
                {{"source", path_to_string(skip.source)}, {"error", source.error().message}});
      run.add_error(path_to_string(skip.source),
                    fmt::format("Deferred skip verification failed: {}", source.error().message));
      continue;
    }
    const auto destination = hash_file_as_read(skip.destination, progress);
    if (!destination && destination.error().kind == HashError::Kind::Interrupted) break;
    if (!destination) {
      log::warn(kRunLogTarget, "Deferred skip: can't read destination",
                {{"dest", path_to_string(skip.destination)}, {"error", destination.error().message}});
      run.add_error(path_to_string(skip.destination),
                    fmt::format("Deferred skip verification failed: {}", destination.error().message));
      continue;
    }
    if (source->hash == destination->hash) {
      run.records.push_back(CopyRecord{.source = skip.source,
                                       .destination = skip.destination,
                                       .hash = source->hash,
                                       .size_bytes = skip.size_bytes,
                                       .dest_index = skip.dest_index,
                                       .file_id = 0,
                                       .verified = true,
                                       .source_read_as = source->identity,
                                       .copy_proven_as = destination->identity});
      // From here on the run depends on this file, so a later skip aimed at the same path may not
      // replace it.
      run.claims.claim(skip.destination, DestinationClaims::Kind::ReliedOn);
      continue;
    }
    log::warn(kRunLogTarget, "Deferred skip: same size but different content",
              {{"source", path_to_string(skip.source)}, {"dest", path_to_string(skip.destination)}});
    resolve_deferred(run, settled_by_capture(run, skip), *source);
  }
  // Leaves the count where the fall-back pass picks it up, so the progress goes on from there
  // instead of starting over.
  run.status.verified_bytes = running;
  run.status.current_file.reset();
}

// Reads back the listed records and compares them with the hash noted at the copy. One bad copy
// does not stop the others: it is reported and stays unverified. The indices must still fit
// `run.records`.
void run_fallback_pass(RunState& run, const std::vector<std::size_t>& unverified) {
  // Continues from the bytes of the deferred pass, or from 0 when there was none.
  std::uint64_t running = run.status.verified_bytes;
  const auto progress = [&](std::uint64_t bytes) {
    return report_verify_progress(bytes, running, run.status, run.reporter, run.cancel);
  };
  for (const std::size_t index : unverified) {
    if (run.cancelled()) break;
    CopyRecord& record = run.records[index];
    run.status.current_file = path_to_string(record.destination);
    run.report();
    const auto copy = hash_from_device(record.destination, progress);
    if (!copy && copy.error().kind == HashError::Kind::Interrupted) break;
    if (!copy) {
      run.add_error(path_to_string(record.destination), fmt::format("Verification failed: {}", copy.error().message));
      continue;
    }
    if (copy->hash == record.hash) {
      record.verified = true;
      record.copy_proven_as = copy->identity;
      continue;
    }
    run.add_error(path_to_string(record.destination), "Checksum mismatch");
  }
  run.status.verified_bytes = running;
  run.status.current_file.reset();
}

// The first error of the run about a file at or below `root`, as a line for its row.
std::optional<std::string> first_error_under(const RunState& run, const std::filesystem::path& root) {
  // Compared as path keys and not as text. An error about the source file itself usually lies
  // outside the root and is passed over, so a destination can be in error with no line to show.
  const PathKey root_key(root);
  for (const PipelineErrorEntry& error : run.status.errors) {
    if (PathKey(std::filesystem::path(error.file)).starts_with(root_key)) return error_line(error);
  }
  return std::nullopt;
}

// Adds a row for each report that has a failure or at least one record. It has to run last, since
// the counts include what the deferred and fall-back passes added or verified.
void set_destination_statuses(RunState& run, const std::vector<WriterFailure>& reports) {
  for (const auto& writer : reports) {
    if (writer.failure) {
      const CopyFailure& failure = *writer.failure;
      const std::string at = failure.destination ? fmt::format(" at {}", path_to_string(*failure.destination)) : "";
      const PipelineErrorEntry error{path_to_string(run.root_of(writer.dest_index)),
                                     fmt::format("Destination failed{}: {}", at, failure.display())};
      run.add_error(error.file, error.message);
      // A failed writer's row shows 0 verified files, even if some copies were committed before it
      // stopped.
      run.status.destination_statuses.push_back(
          DestinationStatus{writer.dest_index, DestinationState::Error, 0, error_line(error)});
      run.report();
      continue;
    }
    std::uint64_t total = 0;
    std::uint64_t verified = 0;
    for (const auto& record : run.records) {
      if (record.dest_index != writer.dest_index) continue;
      ++total;
      if (record.verified) ++verified;
    }
    // A destination that received nothing gets no row, as 0 of 0 would otherwise read as ready.
    if (total == 0) continue;
    // One unverified record is enough: 2 verified of 3 gives an error row that still shows the 2.
    const auto state = verified == total ? DestinationState::Ready : DestinationState::Error;
    std::optional<std::string> error;
    if (state == DestinationState::Error) error = first_error_under(run, run.root_of(writer.dest_index));
    run.status.destination_statuses.push_back(DestinationStatus{writer.dest_index, state, verified, std::move(error)});
    run.report();
  }
}

}  // namespace

// Can be called repeatedly while records are still being added, since it resumes at
// `records_indexed`. After the records have been sorted it must not run again: the stored
// positions would point at other copies.
void take_inline_results(RunState& run) {
  for (; run.records_indexed < run.records.size(); ++run.records_indexed) {
    const std::uint64_t file_id = run.records[run.records_indexed].file_id;
    if (file_id != 0) run.streamed.push_back(StreamedCopy{file_id, run.records_indexed});
  }
  // Results held back by an earlier call go first, so the oldest result for a copy is the one that
  // counts.
  std::vector<InlineVerifyResult> results = std::exchange(run.results_waiting, {});
  for (auto& result : run.inline_results->take()) results.push_back(std::move(result));
  for (auto& result : results) {
    StreamedCopy* copy = streamed_copy(run, result.file_id, result.dest_index);
    // Announced before the copy's records were added: applied with the next results.
    if (copy == nullptr) {
      run.results_waiting.push_back(std::move(result));
      continue;
    }
    const std::pair key{result.file_id, result.dest_index};
    if (copy->verified || run.inline_failures.contains(key)) continue;  // a copy's first result counts
    if (result.verified) {
      copy->verified = true;
      copy->proven_as = result.proven_as;
      continue;
    }
    // Kept aside under its key and reported later by `report_inline_failures`, in the order of the
    // records.
    run.inline_failures.emplace(key, std::move(result));
  }
}

VerificationEnd verify_copies(RunState& run, const std::vector<WriterFailure>& reports) {
  take_inline_results(run);
  // The results move into the records while the positions are still right; the sort below
  // invalidates them.
  for (const StreamedCopy& copy : run.streamed) {
    if (!copy.verified) continue;
    run.records[copy.record].verified = true;
    run.records[copy.record].copy_proven_as = copy.proven_as;
  }
  // Results that never met a record (a copy the run gave up) are dropped.
  run.results_waiting = decltype(run.results_waiting)();
  // Assigning a fresh container gives up the old one's memory before the long passes begin.
  run.streamed = decltype(run.streamed)();
  sort_by_dest_index(run.records);
  // Logged but not fatal: copies left without a result are picked up by the fall-back pass.
  if (run.inline_results->abnormal_end()) log::error(kRunLogTarget, "Inline verifier thread panicked: Any { .. }");
  // Before the redirects, so that a dropped copy is reported under the path it was meant for.
  drop_copies_never_made(run, reports);
  apply_commit_redirects(run);

  // The read-back figures of the copy phase end with it; the passes below count their own.
  run.status.total_verify_bytes = 0;
  run.status.verified_bytes = 0;
  run.status.state = PipelineState::Verifying;
  run.report();
  // A copy the inline verifier read back is settled, whether it matched or not.
  const std::vector<bool> read_back = report_inline_failures(run);

  if (run.request.context && run.request.context->content_index) {
    for (const auto& record : run.records) {
      // Entries come only from copies proven by now; those the later passes verify are not added.
      // The redirects are already applied, so each entry names the place where the copy really is.
      if (!record.verified || record.dest_index == kMoveDestIndex) continue;
      const auto key = run.content_keys.find(record.file_id);
      if (key == run.content_keys.end()) continue;
      run.request.context->content_index->insert(key->second, record.dest_index,
                                                 ContentEntry{record.destination, record.hash, record.size_bytes});
    }
  }
  run.content_keys = decltype(run.content_keys)();

  std::vector<std::size_t> unverified;
  for (std::size_t i = 0; i < run.records.size(); ++i) {
    // Collected before the deferred pass, whose own records are appended behind these and settled
    // there.
    if (!run.records[i].verified && !read_back[i]) unverified.push_back(i);
  }
  std::uint64_t deferred_bytes = 0;
  for (const auto& skip : run.deferred) deferred_bytes += skip.size_bytes;
  // A deferred skip is read twice, at the source and at the destination: 100 deferred bytes and 50
  // unverified ones make 250. The copy and read-back in `resolve_deferred` are not part of the
  // total.
  const std::uint64_t verify_bytes = 2 * deferred_bytes + sum_sizes_by_index(run.records, unverified);

  if (!run.deferred.empty()) {
    run.status.total_verify_bytes = verify_bytes;
    run.status.verified_bytes = 0;
    run_deferred_pass(run);
  }
  if (!unverified.empty()) {
    log::warn(kRunLogTarget, "Fallback: cold-verifying records not covered by inline verifier",
              {log::number_field("count", unverified.size())});
    run.status.state = PipelineState::Verifying;
    // Still 0 when no deferred pass has set it; otherwise that total already includes these
    // records.
    if (run.status.total_verify_bytes == 0) run.status.total_verify_bytes = verify_bytes;
    run.report();
    run_fallback_pass(run, unverified);
  }
  // A cancelled run leaves before the destination rows are built, because files not yet read would
  // show up as errors.
  if (run.cancelled()) return VerificationEnd::Cancelled;
  set_destination_statuses(run, reports);
  return VerificationEnd::Finished;
}

}  // namespace quarvelline
