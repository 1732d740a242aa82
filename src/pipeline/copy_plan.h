// The copy plan: one CopyOp per source file that an enabled copying step takes, with every
// destination path of that file, in the order the run copies them. Pure planning apart
// from metadata reads for groups without metadata; callable from any thread.
#pragma once

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "scan/shot_group.h"
#include "util/compact_path.h"
#include "util/result.h"

namespace quarvelline {

// The time of a shot for ordering: the scan's last-write time of the group's first file.
using CaptureTime = std::optional<std::chrono::system_clock::time_point>;

struct CopyTarget {
  CompactPath destination;
  std::size_t dest_index = 0;  // position of the producing step among all steps
  DuplicateStrategy duplicate_strategy = DuplicateStrategy::OverwriteIfTimeMatches;

  friend bool operator==(const CopyTarget&, const CopyTarget&) = default;
};

struct CopyOp {
  CompactPath source;
  std::vector<CopyTarget> targets;  // in step order; never empty
  std::string shot;
  std::uint64_t size_bytes = 0;
  std::size_t first_step_index = 0;
  CaptureTime captured_at;
  std::uint8_t priority_rank = 0;

  friend bool operator==(const CopyOp&, const CopyOp&) = default;
};

struct FilteredOutFile {
  std::filesystem::path path;
  std::uint64_t size_bytes = 0;
  bool is_media = false;  // false for Unknown files (junk)
  FileType file_type;

  friend bool operator==(const FilteredOutFile&, const FilteredOutFile&) = default;
};

// True when a step with `filter` takes `file` of `group`. Unknown files ride along with a
// group that holds a photo or a video, for any step that takes photos or videos.
bool filter_accepts(const FileFilter& filter, const ScannedFile& file, const ShotGroup& group);

// Full destination path of `file` for `step`: the destination root joined with the rendered
// template, or, for a file beside a folder scan's anchor, beside the anchor's destination.
// Always strictly below the destination root. Fails with the template's error text.
// `read` gives the metadata of a file whose group has none.
[[nodiscard]] Result<std::filesystem::path> target_path_for(const CopyToDirectory& step, const ShotGroup& group,
                                                            const ScannedFile& file,
                                                            const MetadataReader& read = extract_metadata);

[[nodiscard]] Result<std::vector<CopyOp>> build_copy_plan(const std::vector<ShotGroup>& groups,
                                                          const PipelineConfig& config,
                                                          const MetadataReader& read = extract_metadata);

// Strict weak order of the copy plan: step, rank, capture time, shot, source.
bool compare_copy_ops(TimePriority time_priority, const CopyOp& a, const CopyOp& b);

// Orders two capture times by `time_priority`: absent times last, not compared under
// NoPreference. Shared with the move plan.
std::weak_ordering compare_capture_times(TimePriority time_priority, const CaptureTime& a, const CaptureTime& b);

// The filters of every enabled CopyToDirectory step, copying or moving.
std::vector<FileFilter> enabled_step_filters(const PipelineConfig& config);
bool any_filter_accepts(const std::vector<FileFilter>& filters, const ScannedFile& file, const ShotGroup& group);

// Scanned files that no enabled step takes, in group and file order.
std::vector<FilteredOutFile> collect_filtered_out_files(const std::vector<ShotGroup>& groups,
                                                        const PipelineConfig& config);

}  // namespace quarvelline
