/*
 * Turns scanned shot groups and the pipeline's steps into an ordered list of copy operations.
 * build_copy_plan walks steps, then groups, then files: filter_accepts picks the files,
 * target_path_for computes each destination, and a file taken by several steps gathers its targets
 * in one operation. The list is then sorted with compare_copy_ops, whose first key is the earliest
 * step that took the file. collect_filtered_out_files puts the same filter question to moving
 * steps as well as copying ones. No state outlives a call.
 */
#include "pipeline/copy_plan.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>

#include "metadata/metadata.h"
#include "metadata/templates/path_template.h"
#include "util/path_key.h"

namespace quarvelline {
namespace {

bool is_photo_or_video(FileType type) {
  return type.kind == FileType::Kind::Jpeg || type.kind == FileType::Kind::Raw || type.kind == FileType::Kind::Video;
}

bool is_copying_step(const CopyToDirectory& step) { return step.enabled && step.transfer_mode == TransferMode::Copy; }

// The name parts of a relative path that can neither climb out of nor replace the
// directory they are joined to: no root, no "." and no "..".
std::vector<std::filesystem::path> safe_segments(const std::filesystem::path& relative) {
  std::vector<std::filesystem::path> segments;
  for (const auto& part : relative.relative_path()) {
    // ".." is dropped, not resolved: "a/../b" becomes a/b. A trailing slash yields an empty part,
    // which is skipped too.
    if (part.empty() || part == "." || part == "..") continue;
    segments.push_back(part);
  }
  return segments;
}

// Expects segments from safe_segments: operator/= would discard the base if a segment were
// absolute.
std::filesystem::path join(std::filesystem::path base, const std::vector<std::filesystem::path>& segments) {
  for (const auto& segment : segments) base /= segment;
  return base;
}

// Lower ranks are copied first. Under JpegFirst a JPEG gets 0, a raw file 2 and a video 1;
// sidecars stay at 0, level with the preferred kind.
std::uint8_t priority_rank(CopyPriority priority, FileType type) {
  switch (type.kind) {
    case FileType::Kind::Sidecar: return 0;
    case FileType::Kind::Jpeg:
      return priority == CopyPriority::JpegFirst ? 0 : priority == CopyPriority::RawFirst ? 2 : 1;
    case FileType::Kind::Raw:
      return priority == CopyPriority::RawFirst ? 0 : priority == CopyPriority::JpegFirst ? 2 : 1;
    default: return 1;
  }
}

}  // namespace

bool filter_accepts(const FileFilter& filter, const ScannedFile& file, const ShotGroup& group) {
  switch (file.file_type.kind) {
    case FileType::Kind::Jpeg: return filter.jpeg;
    case FileType::Kind::Raw: return filter.raw;
    case FileType::Kind::Sidecar: return filter.sidecar;
    case FileType::Kind::Video: return filter.video;
    case FileType::Kind::Unknown: break;
  }
  // Only Unknown files get here. The group's photo need not be one this step takes: a JPEG-only
  // filter accepts an Unknown file whose group holds just a raw file.
  bool takes_media = filter.jpeg || filter.raw || filter.video;
  return takes_media &&
         std::ranges::any_of(group.files, [](const ScannedFile& f) { return is_photo_or_video(f.file_type); });
}

Result<std::filesystem::path> target_path_for(const CopyToDirectory& step, const ShotGroup& group,
                                              const ScannedFile& file, const MetadataReader& read) {
  // False both for a group without an anchor and for the anchor itself; either way the file is
  // placed by its own rendered name.
  const bool beside_anchor = group.organize_anchor && !paths_equal(file.path, *group.organize_anchor);
  const std::filesystem::path name_source = beside_anchor ? *group.organize_anchor : file.path.path();

  // A sibling is rendered with the anchor's metadata and name, so that it arrives at the same
  // folder as the anchor.
  MediaMetadata context = group.metadata ? *group.metadata : read(name_source);
  FileNameParts name = split_file_name_bytes(name_source);
  // Group metadata is shared by all files of the group, so the name fields are set anew in this
  // copy for the file being placed.
  context.original_filename = std::move(name.stem);
  context.original_extension = std::move(name.extension);

  // render_template never gives an empty path (an empty rendering falls back to the file's
  // own safe name), and its segments are joined one by one so nothing can replace the root.
  auto rendered = render_template(step.path_template, context);
  if (!rendered) return fail(rendered.error());
  std::vector<std::filesystem::path> segments = safe_segments(*rendered);

  const std::filesystem::path root(step.destination_root);
  std::filesystem::path destination;
  if (!beside_anchor) {
    destination = join(root, segments);
  } else {
    // Siblings go into the folder of the anchor's destination, keeping their place below
    // the anchor's folder.
    if (!segments.empty()) segments.pop_back();
    std::vector<std::filesystem::path> relative;
    if (file.organize_relative_path) relative = safe_segments(*file.organize_relative_path);
    // Also covers a relative path that held nothing but dots or a root; without a name here the
    // destination would be the folder itself.
    if (relative.empty()) relative = safe_segments(file.path.path().filename());
    // With root /out, a rendering of 2024/A001.MOV and a relative path of sub/A001.XML, this gives
    // /out/2024/sub/A001.XML.
    destination = join(join(root, segments), relative);
  }
  assert(path_starts_with(destination, root) && !paths_equal(destination, root) &&
         "a planned destination lies strictly below its root");
  return destination;
}

bool compare_copy_ops(TimePriority time_priority, const CopyOp& a, const CopyOp& b) {
  if (a.first_step_index != b.first_step_index) return a.first_step_index < b.first_step_index;
  if (a.priority_rank != b.priority_rank) return a.priority_rank < b.priority_rank;
  // Equivalent times, which include every pair under NoPreference, fall through to the shot name
  // and then the source path.
  if (auto order = compare_capture_times(time_priority, a.captured_at, b.captured_at); order != 0) return order < 0;
  if (a.shot != b.shot) return a.shot < b.shot;
  return compare_paths(a.source, b.source) < 0;
}

std::weak_ordering compare_capture_times(TimePriority time_priority, const CaptureTime& a, const CaptureTime& b) {
  if (time_priority == TimePriority::NoPreference) return std::weak_ordering::equivalent;
  // Decided before the direction is looked at, so a missing time sorts last under NewestFirst too.
  if (a.has_value() != b.has_value()) return a.has_value() ? std::weak_ordering::less : std::weak_ordering::greater;
  if (!a.has_value()) return std::weak_ordering::equivalent;
  // Swapped operands reverse the order: with a at 10:00 and b at 12:00 the result is greater, and
  // b goes first.
  if (time_priority == TimePriority::NewestFirst) return *b <=> *a;
  return *a <=> *b;
}

Result<std::vector<CopyOp>> build_copy_plan(const std::vector<ShotGroup>& groups, const PipelineConfig& config,
                                            const MetadataReader& read) {
  // Keeps what the rank is computed from next to the operation until all steps have been walked.
  struct Pending {
    CopyOp op;
    CopyPriority priority;
    FileType file_type;
  };
  std::vector<Pending> pending;
  // Maps a source to its index in `pending`; an index stays valid when the vector grows, a pointer
  // would not.
  std::unordered_map<PathKey, std::size_t, PathKeyHash> by_source;

  for (std::size_t i = 0; i < config.steps.size(); ++i) {
    const auto* step = std::get_if<CopyToDirectory>(&config.steps[i]);
    if (step == nullptr || !is_copying_step(*step)) continue;
    for (const ShotGroup& group : groups) {
      for (const ScannedFile& file : group.files) {
        if (!filter_accepts(step->file_filter, file, group)) continue;
        auto destination = target_path_for(*step, group, file, read);
        // One destination that cannot be made abandons the whole plan, including the operations
        // already gathered.
        if (!destination) return fail(destination.error());

        // pending.size() is the index the new entry will get, so the push_back below must follow
        // directly when the insertion succeeds.
        auto [slot, inserted] = by_source.try_emplace(PathKey(file.path), pending.size());
        if (inserted) {
          CopyOp op{.source = file.path,
                    .targets = {},
                    .shot = group.base_name,
                    .size_bytes = file.size_bytes,
                    .first_step_index = i,
                    .captured_at = group.files.front().modified};
          // The first step to take a file fixes its step index and copy priority; later steps only
          // add targets.
          pending.push_back({std::move(op), step->copy_priority, file.file_type});
        }
        // Looked up after the push_back, which may move the elements and would leave an earlier
        // reference dangling.
        auto& targets = pending[slot->second].op.targets;
        bool already_there = std::ranges::any_of(
            targets, [&](const CopyTarget& target) { return paths_equal(target.destination, *destination); });
        // When two steps lead to the same path, the earlier step's target stays, with its index
        // and duplicate strategy.
        if (already_there) continue;
        targets.push_back(
            {.destination = std::move(*destination), .dest_index = i, .duplicate_strategy = step->duplicate_strategy});
      }
    }
  }

  std::vector<CopyOp> plan;
  plan.reserve(pending.size());
  for (auto& entry : pending) {
    entry.op.priority_rank = priority_rank(entry.priority, entry.file_type);
    plan.push_back(std::move(entry.op));
  }
  // A file taken by steps 0 and 2 is placed among those of step 0, and all its targets go with it.
  std::ranges::stable_sort(
      plan, [&](const CopyOp& a, const CopyOp& b) { return compare_copy_ops(config.time_priority, a, b); });
  return plan;
}

std::vector<FilteredOutFile> collect_filtered_out_files(const std::vector<ShotGroup>& groups,
                                                        const PipelineConfig& config) {
  // With no enabled copy step this list is empty, no filter accepts anything, and every scanned
  // file is reported.
  std::vector<FileFilter> filters = enabled_step_filters(config);
  std::vector<FilteredOutFile> filtered_out;
  for (const ShotGroup& group : groups) {
    for (const ScannedFile& file : group.files) {
      if (any_filter_accepts(filters, file, group)) continue;
      filtered_out.push_back({.path = file.path,
                              .size_bytes = file.size_bytes,
                              .is_media = file.file_type.kind != FileType::Kind::Unknown,
                              .file_type = file.file_type});
    }
  }
  return filtered_out;
}

std::vector<FileFilter> enabled_step_filters(const PipelineConfig& config) {
  std::vector<FileFilter> filters;
  for (const auto& step : config.steps) {
    const auto* copy = std::get_if<CopyToDirectory>(&step);
    // Unlike is_copying_step, the transfer mode is not checked, so files taken by a moving step do
    // not count as filtered out.
    if (copy != nullptr && copy->enabled) filters.push_back(copy->file_filter);
  }
  return filters;
}

bool any_filter_accepts(const std::vector<FileFilter>& filters, const ScannedFile& file, const ShotGroup& group) {
  return std::ranges::any_of(filters, [&](const FileFilter& filter) { return filter_accepts(filter, file, group); });
}

}  // namespace quarvelline
