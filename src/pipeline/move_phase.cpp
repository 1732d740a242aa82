#include "pipeline/internal/run_phases.h"

#include <optional>
#include <string>
#include <string_view>
#include <variant>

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
namespace {

// A move gives up on a destination that keeps appearing after this many choices.
constexpr int kMoveAttempts = 8;

// The file to write the source to, and whether it may replace a file there.
struct MoveTarget {
  std::filesystem::path path;
  CommitMode mode = CommitMode::NoReplace;
};

// A file that already holds the source's content: the source only has to go.
struct AlreadyThere {
  std::filesystem::path path;
  std::string hash;
  std::string_view message;  // for the log
};

// What the decision stage made of the destination, or how the move ended in it.
using MoveDecision = std::variant<MoveTarget, AlreadyThere, OpEnd>;

// The move of one source file, as stages: decide where it goes, reserve that path against
// other imports, move it (by rename on one file system, else by copy, read-back and
// deletion of the source) and record the move.
class FileMove {
 public:
  FileMove(RunState& run, const MoveOp& op) : run_(run), op_(op) {}

  // Where the file goes: its destination when nothing is there, else what the duplicate
  // strategy makes of the file there: the source's copy already, a file to replace, or a
  // duplicate name beside it.
  MoveDecision decide() {
    if (!platform::stat(op_.destination)) return MoveTarget{op_.destination, CommitMode::NoReplace};
    // The file there is compared and perhaps relied on: no other import may change it meanwhile.
    if (auto left = reserve(op_.destination)) return *left;
    const ShotMatch shot = decision_needs_shot(op_.duplicate_strategy)
                               ? run_.compare_with_existing(run_.scanned_metadata(op_.source), op_.destination)
                               : ShotMatch::Unknown;
    const RunClaim claim = run_.claims.claimed(op_.destination) ? RunClaim::Claimed : RunClaim::None;
    TargetAction action = decide_move_target(op_.duplicate_strategy, shot, claim).action;
    if (replaces(action) && run_.claims.same_file_claimed(op_.destination)) {
      action = decide_move_target(op_.duplicate_strategy, shot, RunClaim::Claimed).action;
    }
    if (action == TargetAction::RelyOrDuplicate || action == TargetAction::RelyOrOverwrite) {
      const std::string_view message = shot == ShotMatch::Same ? "Move: same shot, dest identical, deleting source only"
                                                               : "Move: dest identical, deleting source only";
      if (auto hash = hashes_if_equal()) return AlreadyThere{op_.destination, *hash, message};
    }
    if (action == TargetAction::RelyOrOverwrite || action == TargetAction::Overwrite) {
      return MoveTarget{op_.destination, CommitMode::Replace};
    }
    const HoldsContent is_copy = [&](const std::filesystem::path& candidate, const platform::FileStat& stat) {
      const auto& hash = source_hash();
      return hash ? holds_content(candidate, stat, op_.size_bytes, *hash) : std::nullopt;
    };
    auto slot = find_duplicate_slot(op_.destination, run_.taken_by_this_run(), is_copy);
    if (!slot) {
      run_.add_error(path_to_string(op_.destination), slot.error());
      return OpEnd::Next;
    }
    if (slot->holds_content_as) {
      return AlreadyThere{slot->path, *source_hash(), "Move: dest identical, deleting source only"};
    }
    return MoveTarget{slot->path, CommitMode::NoReplace};
  }

  // Holds `path` against other imports, waiting while another import holds it; when it
  // cannot be held, what this move ends with. Held already: taken again at once.
  std::optional<OpEnd> reserve(const std::filesystem::path& path) {
    const Reservation outcome = run_.reserve({path}, op_.source);
    if (outcome == Reservation::Held) return std::nullopt;
    if (outcome == Reservation::Refused) return OpEnd::Next;
    return OpEnd::Cancelled;
  }

  // The move stage on one file system: the source's name moves, its bytes are hashed.
  tl::expected<CopyOutcome, CopyFailure> rename(const MoveTarget& target) {
    log::debug(
        kRunLogTarget, "Moving file",
        {{"source", path_to_string(op_.source)}, {"destination", path_to_string(target.path)}, {"method", "rename"}});
    return rename_and_hash(op_.source, target.path, target.mode, run_.move_root);
  }

  // The move stage across file systems: a hashed copy; the source goes once the copy proves.
  tl::expected<CopyOutcome, CopyFailure> copy(const MoveTarget& target) {
    log::debug(kRunLogTarget, "Moving file (cross-filesystem)",
               {{"source", path_to_string(op_.source)},
                {"destination", path_to_string(target.path)},
                {"method", "copy+verify+delete"}});
    return copy_file_hashed(op_.source, target.path, target.mode, run_.status, run_.reporter, run_.move_root);
  }

  // Records a move by rename. The rename kept the bytes, but a moved file that cannot be
  // read back is not proven.
  OpEnd record_rename(const std::filesystem::path& target, const CopyOutcome& moved) {
    log::debug(kRunLogTarget, "Move (rename) complete",
               {{"source", path_to_string(op_.source)},
                {"destination", path_to_string(target)},
                {"hash", moved.hash},
                log::number_field("bytes", moved.bytes)});
    run_.claims.claim(target, DestinationClaims::Kind::Written);
    run_.moved.insert(PathKey(op_.source));
    bool verified = true;
    if (moved.hash.empty()) {
      const auto again = hash_file(target);
      verified = false;
      run_.add_error(path_to_string(target),
                     fmt::format("Verification failed: {}", again ? std::string("empty hash") : again.error().message));
    }
    run_.records.push_back(CopyRecord{.source = op_.source,
                                      .destination = target,
                                      .hash = moved.hash,
                                      .size_bytes = moved.bytes,
                                      .dest_index = kMoveDestIndex,
                                      .file_id = 0,
                                      .verified = verified,
                                      .source_read_as = std::nullopt,
                                      .copy_proven_as = std::nullopt});
    ++run_.status.completed_files;
    run_.status.copied_bytes += op_.size_bytes;
    run_.advance_shot();
    run_.report();
    return OpEnd::Next;
  }

  // Reads the copy back and, once it proved equal and its name is durable, removes the
  // source; else the source stays, with an error.
  OpEnd record_copy(const std::filesystem::path& target, const CopyOutcome& copied) {
    run_.claims.claim(target, DestinationClaims::Kind::Written);
    const auto read_back = hash_from_device(target);
    const bool verified = read_back && read_back->hash == copied.hash;
    log::debug(kRunLogTarget, "Cross-fs move copy+verify complete",
               {{"source", path_to_string(op_.source)},
                {"destination", path_to_string(target)},
                {"hash", copied.hash},
                log::bool_field("verified", verified)});
    run_.records.push_back(CopyRecord{.source = op_.source,
                                      .destination = target,
                                      .hash = copied.hash,
                                      .size_bytes = copied.bytes,
                                      .dest_index = kMoveDestIndex,
                                      .file_id = 0,
                                      .verified = verified,
                                      .source_read_as = copied.source_read_as,
                                      .copy_proven_as = verified ? std::optional(read_back->identity) : std::nullopt});
    if (!verified) {
      log::warn(kRunLogTarget, "Cross-fs move verification failed; source preserved",
                {{"source", path_to_string(op_.source)}, {"destination", path_to_string(target)}});
      run_.add_error(path_to_string(op_.source), "Cross-filesystem move verification failed; source preserved");
    } else if (auto durable = sync_directory_chain(target.parent_path()); !durable) {
      // The copy's name is not on the device yet: the source stays.
      source_not_removed(platform::error_text(durable.error()));
    } else if (auto removed = platform::remove_file(op_.source); !removed) {
      source_not_removed(platform::error_text(removed.error()));
    } else {
      log::debug(kRunLogTarget, "Source deleted after cross-fs move", {{"path", path_to_string(op_.source)}});
      run_.moved.insert(PathKey(op_.source));
    }
    ++run_.status.completed_files;
    run_.advance_shot();
    run_.report();
    return OpEnd::Next;
  }

  // The destination already holds the source's content: removes the source, once the
  // destination's name is durable (it may be a copy this run just renamed into place).
  OpEnd remove_source(const AlreadyThere& there) {
    log::debug(
        kRunLogTarget, std::string(there.message),
        {{"source", path_to_string(op_.source)}, {"destination", path_to_string(there.path)}, {"hash", there.hash}});
    run_.claims.claim(there.path, DestinationClaims::Kind::ReliedOn);
    if (auto durable = sync_directory_chain(there.path.parent_path()); !durable) {
      run_.add_error(path_to_string(op_.source), fmt::format("Move: dest identical but failed to delete source: {}",
                                                             platform::error_text(durable.error())));
    } else if (auto removed = platform::remove_file(op_.source); removed) {
      run_.moved.insert(PathKey(op_.source));
    } else {
      run_.add_error(path_to_string(op_.source), fmt::format("Move: dest identical but failed to delete source: {}",
                                                             platform::error_text(removed.error())));
    }
    ++run_.status.completed_files;
    run_.status.copied_bytes += op_.size_bytes;
    run_.advance_shot();
    run_.report();
    return OpEnd::Next;
  }

  // The move failed: the source stays, with an error.
  OpEnd failed(std::string_view what, const CopyFailure& failure) {
    run_.add_error(path_to_string(op_.source), fmt::format("{}: {}", what, failure.display()));
    if (run_.source_root_gone()) return OpEnd::SourceGone;
    return OpEnd::Next;
  }

  void give_up() { run_.add_error(path_to_string(op_.source), "Move failed: destination keeps appearing"); }

 private:
  void source_not_removed(const std::string& error) {
    log::error(kRunLogTarget, "Failed to delete source after cross-fs move",
               {{"path", path_to_string(op_.source)}, {"error", error}});
    run_.add_error(path_to_string(op_.source), fmt::format("Failed to delete source after cross-fs move: {}", error));
  }

  const tl::expected<std::string, HashError>& source_hash() {
    if (!source_hash_) source_hash_ = hash_file(op_.source);
    return *source_hash_;
  }

  // The source's hash when the destination has its size and its content; sizes first, so
  // files of different sizes are not hashed.
  std::optional<std::string> hashes_if_equal() {
    const auto source = platform::stat(op_.source);
    const auto destination = platform::stat(op_.destination);
    if (!source || !destination || source->size != destination->size) return std::nullopt;
    const auto& a = source_hash();
    const auto b = hash_file(op_.destination);
    if (a && b && *a == *b) return *a;
    return std::nullopt;
  }

  RunState& run_;
  const MoveOp& op_;
  std::optional<tl::expected<std::string, HashError>> source_hash_;
};

// A target that appeared between the choice and a move that may not replace it.
bool target_taken(const MoveTarget& target, const tl::expected<CopyOutcome, CopyFailure>& result) {
  return !result && target.mode == CommitMode::NoReplace && is_target_taken(result.error());
}

}  // namespace

OpEnd move_one(RunState& run, const MoveOp& op) {
  if (run.cancelled()) return OpEnd::Cancelled;
  run.show_operation(op.source, op.shot);
  FileMove move(run, op);
  // A target that appears between the choice and the move is never replaced: choose again.
  for (int attempt = 0; attempt < kMoveAttempts; ++attempt) {
    const MoveDecision decision = move.decide();
    if (const auto* end = std::get_if<OpEnd>(&decision)) return *end;
    if (const auto* there = std::get_if<AlreadyThere>(&decision)) {
      if (auto left = move.reserve(there->path)) return *left;
      return move.remove_source(*there);
    }
    const auto& target = std::get<MoveTarget>(decision);
    if (auto left = move.reserve(target.path)) return *left;

    if (op.same_fs) {
      const auto moved = move.rename(target);
      if (target_taken(target, moved)) continue;
      if (moved) return move.record_rename(target.path, *moved);
      // Two mounts of one file system (a bind mount, a container) cannot rename across
      // each other: the copy, verify and delete road still moves the file.
      if (!is_cross_device(moved.error())) {
        log::error(kRunLogTarget, "Move (rename) failed",
                   {{"source", path_to_string(op.source)},
                    {"destination", path_to_string(target.path)},
                    {"error", moved.error().display()}});
        return move.failed("Move (rename) failed", moved.error());
      }
    }
    const auto copied = move.copy(target);
    if (target_taken(target, copied)) continue;
    if (!copied) return move.failed("Move (cross-fs copy) failed", copied.error());
    return move.record_copy(target.path, *copied);
  }
  move.give_up();
  return OpEnd::Next;
}

}  // namespace quarvelline
