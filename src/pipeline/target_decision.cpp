#include "pipeline/target_decision.h"

#include "metadata/metadata.h"

namespace quarvelline {
namespace {

// A file this run wrote, relies on or has still to compare is never replaced by it.
TargetAction unless_claimed(TargetAction action, RunClaim claim) {
  if (claim == RunClaim::None) return action;
  if (action == TargetAction::Overwrite) return TargetAction::Duplicate;
  if (action == TargetAction::RelyOrOverwrite) return TargetAction::RelyOrDuplicate;
  return action;
}

TargetDecision act(TargetAction action, RunClaim claim) { return TargetDecision{unless_claimed(action, claim)}; }

TargetDecision defer(DuplicateStrategy settle_as) { return TargetDecision{TargetAction::Defer, settle_as}; }

}  // namespace

bool decision_needs_shot(DuplicateStrategy strategy) { return strategy == DuplicateStrategy::OverwriteIfTimeMatches; }

ShotMatch compare_shots(const MediaMetadata& source, const MediaMetadata& existing) {
  if (!source.date_time || !existing.date_time) return ShotMatch::Unknown;
  if (*source.date_time != *existing.date_time) return ShotMatch::Different;
  const bool serials_agree =
      !source.camera_serial || !existing.camera_serial || *source.camera_serial == *existing.camera_serial;
  return serials_agree ? ShotMatch::Same : ShotMatch::Different;
}

TargetDecision decide_copy_target(DuplicateStrategy strategy, SizeMatch size, ShotMatch shot, RunClaim claim) {
  const bool same_size = size == SizeMatch::Same;
  switch (strategy) {
    case DuplicateStrategy::PreserveBoth:
      return same_size ? defer(strategy) : act(TargetAction::RelyOrDuplicate, claim);
    case DuplicateStrategy::AlwaysOverwrite: return same_size ? defer(strategy) : act(TargetAction::Overwrite, claim);
    case DuplicateStrategy::OverwriteIfTimeMatches:
      switch (shot) {
        case ShotMatch::Same: return same_size ? defer(strategy) : act(TargetAction::RelyOrOverwrite, claim);
        case ShotMatch::Different:
          // Another capture by its metadata, yet an earlier copy can read otherwise than its
          // source (a clip dated by its file time): an equal content is still the source's copy.
          return same_size ? defer(DuplicateStrategy::PreserveBoth) : act(TargetAction::Duplicate, claim);
        case ShotMatch::Unknown:
          // Nothing says the two are one shot: the file there is kept unless it is the copy.
          return same_size ? defer(DuplicateStrategy::PreserveBoth) : act(TargetAction::RelyOrDuplicate, claim);
      }
  }
  return act(TargetAction::Duplicate, claim);
}

TargetDecision decide_move_target(DuplicateStrategy strategy, ShotMatch shot, RunClaim claim) {
  switch (strategy) {
    case DuplicateStrategy::PreserveBoth: return act(TargetAction::RelyOrDuplicate, claim);
    case DuplicateStrategy::AlwaysOverwrite: return act(TargetAction::RelyOrOverwrite, claim);
    case DuplicateStrategy::OverwriteIfTimeMatches:
      if (shot != ShotMatch::Same) return act(TargetAction::RelyOrDuplicate, claim);
      return act(TargetAction::RelyOrOverwrite, claim);
  }
  return act(TargetAction::Duplicate, claim);
}

}  // namespace quarvelline
