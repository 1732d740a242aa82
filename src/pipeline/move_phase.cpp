#include "pipeline/internal/run_phases.h"

#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "metadata/metadata.h"
#include "pipeline/copier/file_hash.h"
#include "pipeline/directory_chain.h"
#include "pipeline/duplicate_path.h"
#include "pipeline/hashed_copy.h"
#include "pipeline/move_plan.h"
#include "pipeline/target_decision.h"
#include "platform/file.h"
#include "util/log.h"
#include "util/path_key.h"

namespace quarvelline {

OpEnd move_one(RunState& run, const MoveOp& op) {
  if (run.cancelled()) return OpEnd::Cancelled;
  run.status.current_file = file_name_text(op.source);
  run.status.current_shot = op.shot;
  run.report();

  // The destination already holds the source's content: the source only has to go.
  const auto finished_identical = [&](std::string_view message, const std::filesystem::path& destination,
                                      const std::string& hash) {
    log::debug(kRunLogTarget, std::string(message),
               {{"source", path_to_string(op.source)}, {"destination", path_to_string(destination)}, {"hash", hash}});
    run.claims.claim(destination, DestinationClaims::Kind::ReliedOn);
    // The destination may be a copy this run just renamed into place: make its name
    // durable before the source goes.
    if (auto durable = sync_directory_chain(destination.parent_path()); !durable) {
      run.add_error(path_to_string(op.source), fmt::format("Move: dest identical but failed to delete source: {}",
                                                           platform::error_text(durable.error())));
    } else if (auto removed = platform::remove_file(op.source); removed) {
      run.moved.insert(PathKey(op.source));
    } else {
      run.add_error(path_to_string(op.source), fmt::format("Move: dest identical but failed to delete source: {}",
                                                           platform::error_text(removed.error())));
    }
    ++run.status.completed_files;
    run.status.copied_bytes += op.size_bytes;
    run.advance_shot();
    run.report();
    return OpEnd::Next;
  };
  std::optional<tl::expected<std::string, HashError>> source_hash;
  const auto hash_source = [&]() -> const tl::expected<std::string, HashError>& {
    if (!source_hash) source_hash = hash_file(op.source);
    return *source_hash;
  };
  // Sizes first: files of different sizes are not hashed.
  const auto hashes_if_equal = [&]() -> std::optional<std::string> {
    const auto source = platform::stat(op.source);
    const auto destination = platform::stat(op.destination);
    if (!source || !destination || source->size != destination->size) return std::nullopt;
    const auto& a = hash_source();
    const auto b = hash_file(op.destination);
    if (a && b && *a == *b) return *a;
    return std::nullopt;
  };
  const HoldsContent is_copy = [&](const std::filesystem::path& candidate, const platform::FileStat& stat) {
    const auto& hash = hash_source();
    return hash ? holds_content(candidate, stat, op.size_bytes, *hash) : std::nullopt;
  };

  // Holds `path` against other imports; when it cannot be held, what this move ends with.
  const auto hold = [&](const std::filesystem::path& path) -> std::optional<OpEnd> {
    std::uint64_t holder = 0;
    switch (run.reserve({path}, holder)) {
      case Reservation::Held: return std::nullopt;
      case Reservation::Refused:
        run.add_error(path_to_string(op.source), fmt::format("Destination held by concurrent import {}", holder));
        return OpEnd::Next;
      case Reservation::Cancelled: break;
    }
    return OpEnd::Cancelled;
  };

  // A target that appears between the choice and the move is never replaced: choose again.
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::filesystem::path target = op.destination;
    CommitMode mode = CommitMode::NoReplace;
    if (platform::stat(op.destination)) {
      // The file there is compared and perhaps relied on: no other import may change it meanwhile.
      if (auto left = hold(op.destination)) return *left;
      const ShotMatch shot = decision_needs_shot(op.duplicate_strategy)
                                 ? compare_shots(run.metadata.read(op.source), extract_metadata(op.destination))
                                 : ShotMatch::Unknown;
      const RunClaim claim = run.claims.claimed(op.destination) ? RunClaim::Claimed : RunClaim::None;
      TargetAction action = decide_move_target(op.duplicate_strategy, shot, claim).action;
      if (replaces(action) && run.claims.same_file_claimed(op.destination)) {
        action = decide_move_target(op.duplicate_strategy, shot, RunClaim::Claimed).action;
      }
      if (action == TargetAction::RelyOrDuplicate || action == TargetAction::RelyOrOverwrite) {
        const std::string_view identical = shot == ShotMatch::Same
                                               ? "Move: same shot, dest identical, deleting source only"
                                               : "Move: dest identical, deleting source only";
        if (auto hash = hashes_if_equal()) return finished_identical(identical, op.destination, *hash);
      }
      if (action == TargetAction::RelyOrOverwrite || action == TargetAction::Overwrite) {
        mode = CommitMode::Replace;
      } else {
        auto slot = find_duplicate_slot(op.destination, run.taken_by_this_run(), is_copy);
        if (!slot) {
          run.add_error(path_to_string(op.destination), slot.error());
          return OpEnd::Next;
        }
        if (slot->holds_content_as) {
          if (auto left = hold(slot->path)) return *left;
          return finished_identical("Move: dest identical, deleting source only", slot->path, *hash_source());
        }
        target = slot->path;
      }
    }

    if (auto left = hold(target)) return *left;

    if (op.same_fs) {
      log::debug(
          kRunLogTarget, "Moving file",
          {{"source", path_to_string(op.source)}, {"destination", path_to_string(target)}, {"method", "rename"}});
      auto moved = rename_and_hash(op.source, target, mode, run.move_root);
      if (!moved && mode == CommitMode::NoReplace && is_target_taken(moved.error())) continue;
      if (moved) {
        log::debug(kRunLogTarget, "Move (rename) complete",
                   {{"source", path_to_string(op.source)},
                    {"destination", path_to_string(target)},
                    {"hash", moved->hash},
                    log::number_field("bytes", moved->bytes)});
        run.claims.claim(target, DestinationClaims::Kind::Written);
        run.moved.insert(PathKey(op.source));
        // The rename kept the bytes, but a moved file that cannot be read back is not proven.
        bool verified = true;
        if (moved->hash.empty()) {
          const auto again = hash_file(target);
          verified = false;
          run.add_error(path_to_string(target), fmt::format("Verification failed: {}",
                                                            again ? std::string("empty hash") : again.error().message));
        }
        run.records.push_back(CopyRecord{op.source, target, moved->hash, moved->bytes, kMoveDestIndex, 0, verified});
        ++run.status.completed_files;
        run.status.copied_bytes += op.size_bytes;
        run.advance_shot();
        run.report();
        return OpEnd::Next;
      }
      // Two mounts of one file system (a bind mount, a container) cannot rename across
      // each other: the copy, verify and delete road still moves the file.
      if (!is_cross_device(moved.error())) {
        log::error(kRunLogTarget, "Move (rename) failed",
                   {{"source", path_to_string(op.source)},
                    {"destination", path_to_string(target)},
                    {"error", moved.error().display()}});
        run.add_error(path_to_string(op.source), fmt::format("Move (rename) failed: {}", moved.error().display()));
        if (run.source_root_gone()) return OpEnd::SourceGone;
        return OpEnd::Next;
      }
    }

    log::debug(kRunLogTarget, "Moving file (cross-filesystem)",
               {{"source", path_to_string(op.source)},
                {"destination", path_to_string(target)},
                {"method", "copy+verify+delete"}});
    auto copied = copy_file_hashed(op.source, target, mode, run.status, run.reporter, run.move_root);
    if (!copied && mode == CommitMode::NoReplace && is_target_taken(copied.error())) continue;
    if (!copied) {
      run.add_error(path_to_string(op.source),
                    fmt::format("Move (cross-fs copy) failed: {}", copied.error().display()));
      if (run.source_root_gone()) return OpEnd::SourceGone;
      return OpEnd::Next;
    }
    run.claims.claim(target, DestinationClaims::Kind::Written);
    const auto read_back = hash_from_device(target);
    const bool verified = read_back && read_back->hash == copied->hash;
    log::debug(kRunLogTarget, "Cross-fs move copy+verify complete",
               {{"source", path_to_string(op.source)},
                {"destination", path_to_string(target)},
                {"hash", copied->hash},
                log::bool_field("verified", verified)});
    run.records.push_back(CopyRecord{op.source, target, copied->hash, copied->bytes, kMoveDestIndex, 0, verified,
                                     copied->source_read_as,
                                     verified ? std::optional(read_back->identity) : std::nullopt});
    if (!verified) {
      log::warn(kRunLogTarget, "Cross-fs move verification failed; source preserved",
                {{"source", path_to_string(op.source)}, {"destination", path_to_string(target)}});
      run.add_error(path_to_string(op.source), "Cross-filesystem move verification failed; source preserved");
    } else if (auto durable = sync_directory_chain(target.parent_path()); !durable) {
      // The copy's name is not on the device yet: the source stays.
      const std::string error = platform::error_text(durable.error());
      log::error(kRunLogTarget, "Failed to delete source after cross-fs move",
                 {{"path", path_to_string(op.source)}, {"error", error}});
      run.add_error(path_to_string(op.source), fmt::format("Failed to delete source after cross-fs move: {}", error));
    } else if (auto removed = platform::remove_file(op.source); !removed) {
      const std::string error = platform::error_text(removed.error());
      log::error(kRunLogTarget, "Failed to delete source after cross-fs move",
                 {{"path", path_to_string(op.source)}, {"error", error}});
      run.add_error(path_to_string(op.source), fmt::format("Failed to delete source after cross-fs move: {}", error));
    } else {
      log::debug(kRunLogTarget, "Source deleted after cross-fs move", {{"path", path_to_string(op.source)}});
      run.moved.insert(PathKey(op.source));
    }
    ++run.status.completed_files;
    run.advance_shot();
    run.report();
    return OpEnd::Next;
  }
  run.add_error(path_to_string(op.source), "Move failed: destination keeps appearing");
  return OpEnd::Next;
}

}  // namespace quarvelline
