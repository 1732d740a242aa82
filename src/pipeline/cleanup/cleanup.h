// Deletion of verified sources after a card import: whole shots only (files sharing an
// upper-cased stem), only when every copy of every member is verified, no copy is its own
// source and every member lies on the card, only after one confirmation for the whole list,
// and only once the destination directories holding the copies are durable. Right before a
// shot is deleted, each of its copies must still be the file that was proven and each source
// the file that was read; otherwise the shot stays. Runs on the run's thread.
#pragma once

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

// What the run checks around the deletion, both asked only after the approval.
struct CleanupGuards {
  // Asked first: why the card is no longer the one the run read (nothing is deleted then),
  // or nothing when it still is.
  std::function<std::optional<std::string>()> card_changed;
  // Asked once every group was looked at again, with the report so far and the number of
  // files that will be deleted; false keeps them all.
  std::function<bool(const CleanupReport& so_far, std::uint64_t files_to_delete)> before_deleting;
};

// Deletes the sources of the groups that pass both tests, after `confirm` approves the
// whole list (it is asked at most once, and not at all when nothing is to be deleted).
// After the approval every group is looked at again, its copies and sources read again
// where their identity cannot prove them unchanged. Never fails as a whole: problems are
// counted and listed in `errors`.
CleanupReport cleanup_verified_sources(const std::vector<CopyRecord>& records, const std::filesystem::path& source_root,
                                       const ConfirmDeleteCallback& confirm, const CleanupGuards& guards = {});

// True when `path` lies inside `root`: compared canonically when both resolve, else as
// passed; by components either way.
bool is_within_root(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace quarvelline
