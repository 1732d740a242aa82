/*
 * Builds the preview by running the planners on a few sample shots, one at a time, and writing
 * their operations out as text. The skipped-file lists and the delete total are drawn from all
 * groups, while the copy and move lines and the action count come from the samples alone. Lines
 * are appended in the order the page shows them, each section after a blank line. An empty scan
 * returns early, which the sampling depends on.
 */
#include "pipeline/preview/preview.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <utility>

#include "pipeline/copy_plan.h"
#include "pipeline/move_plan.h"
#include "util/path_key.h"

namespace quarvelline {
namespace {

constexpr std::size_t kSampleShots = 3;
constexpr std::size_t kListedFiles = 5;

std::string counted(std::uint64_t count, std::string_view noun) {
  // Only nouns that take a plain "s" work here: 0 gives "0 files", 1 gives "1 file", and "more
  // shot" becomes "7 more shots".
  return std::to_string(count) + " " + std::string(noun) + (count == 1 ? "" : "s");
}

std::string size_text(std::uint64_t bytes) {
  constexpr std::uint64_t kKiB = 1024;
  constexpr std::uint64_t kMiB = kKiB * 1024;
  constexpr std::uint64_t kGiB = kMiB * 1024;
  if (bytes < kKiB) return std::to_string(bytes) + " B";
  // The unit is chosen before rounding: 1536 bytes give "1.5 KB", and 1048575 bytes, one short of
  // the next unit, still give "1024.0 KB".
  const auto [unit, suffix] = bytes < kMiB   ? std::pair{kKiB, "KB"}
                              : bytes < kGiB ? std::pair{kMiB, "MB"}
                                             : std::pair{kGiB, "GB"};
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.1f %s", static_cast<double>(bytes) / static_cast<double>(unit), suffix);
  return buffer;
}

bool holds_video(const ShotGroup& group) {
  return std::ranges::any_of(group.files,
                             [](const ScannedFile& file) { return file.file_type.kind == FileType::Kind::Video; });
}

// Position 0, the first group with a video, then the next positions, in ascending order.
std::vector<std::size_t> sample_positions(const std::vector<ShotGroup>& groups) {
  const std::size_t wanted = std::min(groups.size(), kSampleShots);
  // Position 0 is taken unseen, so groups must not be empty. With ten groups and the first video
  // at position 7, the choice grows from 0 and 7 to 0, 7, 1 and is sorted to 0, 1, 7.
  std::vector<std::size_t> chosen{0};
  auto video = std::ranges::find_if(groups, holds_video);
  // A video in the first group is already chosen; adding it again would show that shot twice.
  if (video != groups.begin() && video != groups.end()) chosen.push_back(video - groups.begin());
  // Ends inside the groups, because wanted is never more than their number.
  for (std::size_t i = 1; chosen.size() < wanted; ++i) {
    if (std::ranges::find(chosen, i) == chosen.end()) chosen.push_back(i);
  }
  std::ranges::sort(chosen);
  return chosen;
}

void add_file_list(std::vector<std::string>& lines, const std::string& heading,
                   const std::vector<const FilteredOutFile*>& files) {
  // Callers build the heading even for an empty list; returning here keeps "Skipped 0 ..." and its
  // blank line off the page.
  if (files.empty()) return;
  lines.emplace_back();
  lines.push_back(heading);
  for (std::size_t i = 0; i < files.size() && i < kListedFiles; ++i) {
    lines.push_back("  " + path_to_string(files[i]->path));
  }
  // Eight files give five paths and then "and 3 more."
  if (files.size() > kListedFiles) {
    lines.push_back("  \u2026and " + std::to_string(files.size() - kListedFiles) + " more.");
  }
}

}  // namespace

Result<std::vector<std::string>> build_preview(const std::filesystem::path& source,
                                               const std::vector<ShotGroup>& groups, const PipelineConfig& config,
                                               const MetadataReader& read) {
  if (groups.empty()) return std::vector<std::string>{"No shot groups found on this card."};

  std::vector<FilteredOutFile> filtered_out = collect_filtered_out_files(groups, config);
  std::vector<const FilteredOutFile*> junk;
  std::vector<const FilteredOutFile*> excluded;
  // The pointers refer to elements of filtered_out, which must not grow or be reordered while the
  // two lists are in use.
  for (const auto& file : filtered_out) (file.is_media ? excluded : junk).push_back(&file);

  const std::string source_text = path_to_string(source);
  std::vector<std::string> lines;
  std::string header = "Preview from " + source_text + " (" + counted(groups.size(), "shot");
  if (!junk.empty()) header += ", " + counted(junk.size(), "junk file");
  lines.push_back(header + "):");

  std::size_t actions = 0;
  const std::vector<std::size_t> samples = sample_positions(groups);
  for (std::size_t position : samples) {
    // A copy, because the caller's groups are const and metadata read below is filled into the
    // group.
    ShotGroup group = groups[position];
    if (!group.metadata) group.metadata = pick_group_metadata(group.files, read);
    // Planning a single group ties the resulting operations to the shot they are listed under. An
    // error here or in the move plan discards the lines gathered so far.
    auto copies = build_copy_plan({group}, config, read);
    if (!copies) return fail(copies.error());
    auto moves = build_move_plan({group}, config, read);
    if (!moves) return fail(moves.error());
    // Counts operations, not lines: a copy with two targets is one action but is listed twice
    // below.
    actions += copies->size() + moves->size();

    lines.emplace_back();
    lines.push_back("Shot \"" + group.base_name + "\" (" + counted(group.files.size(), "file") +
                    (holds_video(group) ? " \u2014 video" : "") + "):");
    if (copies->empty() && moves->empty()) {
      lines.push_back("  (no actions for this shot)");
      continue;
    }
    for (const CopyOp& op : *copies) {
      for (const CopyTarget& target : op.targets) {
        lines.push_back("  Copy " + path_to_string(op.source) + " \u2192 " + path_to_string(target.destination));
      }
    }
    for (const MoveOp& op : *moves) {
      lines.push_back("  Move " + path_to_string(op.source) + " \u2192 " + path_to_string(op.destination) + " (" +
                      (op.same_fs ? "rename" : "copy + verify + delete") + ")");
    }
  }

  if (samples.size() < groups.size()) {
    lines.emplace_back();
    // Ten groups with three samples leave "Plus 7 more shots with similar actions."
    lines.push_back("Plus " + counted(groups.size() - samples.size(), "more shot") + " with similar actions.");
  }
  add_file_list(lines, "Skipped " + counted(junk.size(), "junk file") + " (not recognised as a photo or video):", junk);
  add_file_list(lines, "Skipped " + counted(excluded.size(), "file") + " excluded by the file-type filter:", excluded);

  if (config.auto_delete_after_verify) {
    std::uint64_t total_bytes = 0;
    for (const ShotGroup& group : groups) {
      for (const ScannedFile& file : group.files) total_bytes += file.size_bytes;
    }
    lines.emplace_back();
    lines.push_back("Then delete source files from " + source_text + " (" + counted(groups.size(), "shot") + ", " +
                    size_text(total_bytes) + ").");
  } else if (actions == 0) {
    lines.emplace_back();
    lines.push_back("(no actions configured)");
  }
  return lines;
}

}  // namespace quarvelline
