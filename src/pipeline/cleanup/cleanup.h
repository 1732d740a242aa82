// Deletion of verified sources after a card import: whole shots only (files sharing an
// upper-cased stem), only when every copy of every member is verified, no copy is its own
// source and every member lies on the card, only after one confirmation for the whole list,
// and only once the destination directories holding the copies are durable. Then shot by
// shot: the card must still be the one that was read, and each copy of the shot the file
// that was proven and each source the file that was read, looked at again right before the
// shot goes; otherwise the shot stays. Runs on the run's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pipeline/copy_record.h"
#include "pipeline/run.h"
#include "pipeline/status.h"

namespace quarvelline {

struct CleanupReport {
  std::uint64_t files_deleted = 0;
  std::uint64_t files_skipped = 0;
  std::uint64_t groups_deleted = 0;
  std::uint64_t groups_skipped = 0;
  std::vector<PipelineErrorEntry> errors;

  friend bool operator==(const CleanupReport&, const CleanupReport&) = default;
};

// What the run checks around the deletion, all asked only after the approval.
struct CleanupGuards {
  // Asked before anything is looked at and again before each shot: why the card is no longer
  // the one the run read (no further file is deleted then), or nothing while it still is.
  std::function<std::optional<std::string>()> card_changed;
  // Asked once, after a glance at the metadata of every shot kept those that visibly
  // changed, with the report so far and the number of files still to go; false keeps them
  // all.
  std::function<bool(const CleanupReport& so_far, std::uint64_t files_to_delete)> before_deleting;
  // The import's cancel flag, looked at between shots: once set, the shots not yet deleted
  // stay.
  const std::atomic<bool>* cancel = nullptr;
};

// Deletes the sources of the groups that pass both tests, after `confirm` approves the
// whole list (it is asked at most once, and not at all when nothing is to be deleted).
// After the approval each shot is looked at again right before it goes, its copies and
// sources read again where their identity cannot prove them unchanged. Never fails as a
// whole: problems are counted and listed in `errors`.
CleanupReport cleanup_verified_sources(const std::vector<CopyRecord>& records, const std::filesystem::path& source_root,
                                       const ConfirmDeleteCallback& confirm, const CleanupGuards& guards = {});

// True when `path` lies inside `root`: compared canonically when both resolve, else as
// passed; by components either way.
bool is_within_root(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace quarvelline
