#include "pipeline/plan_checks.h"

#include <cstddef>
#include <map>
#include <string>
#include <unordered_set>

#include "util/path_key.h"

namespace quarvelline {
namespace {

constexpr std::size_t kListedMissingFiles = 5;

std::string coverage_message(const std::vector<std::string>& missing) {
  std::string list;
  for (std::size_t i = 0; i < missing.size() && i < kListedMissingFiles; ++i) {
    if (i > 0) list += ", ";
    list += missing[i];
  }
  if (missing.size() > kListedMissingFiles) {
    list += ", ... and " + std::to_string(missing.size() - kListedMissingFiles) + " more";
  }
  return "Safety check failed: " + std::to_string(missing.size()) +
         " file(s) matched active filters but were not included in any plan: " + list;
}

bool is_existing_directory(const std::filesystem::path& path) {
  auto info = platform::stat(path);
  return info && info->kind == platform::FileKind::Directory;
}

}  // namespace

Status check_plan_coverage(const std::vector<ShotGroup>& groups, const std::vector<CopyOp>& copy_plan,
                           const std::vector<MoveOp>& move_plan, const PipelineConfig& config) {
  std::unordered_set<PathKey, PathKeyHash> planned;
  for (const CopyOp& op : copy_plan) planned.insert(PathKey(op.source));
  for (const MoveOp& op : move_plan) planned.insert(PathKey(op.source));

  std::vector<FileFilter> filters = enabled_step_filters(config);
  std::vector<std::string> missing;
  for (const ShotGroup& group : groups) {
    for (const ScannedFile& file : group.files) {
      if (planned.contains(PathKey(file.path))) continue;
      if (any_filter_accepts(filters, file, group)) missing.push_back(path_to_string(file.path));
    }
  }
  if (missing.empty()) return {};
  return fail(coverage_message(missing));
}

std::filesystem::path probe_location(const std::filesystem::path& destination) {
  std::filesystem::path probe = destination.parent_path();
  while (!is_existing_directory(probe)) {
    std::filesystem::path parent = probe.parent_path();
    if (parent.empty()) return ".";
    if (parent == probe) return probe;
    probe = std::move(parent);
  }
  return probe;
}

Status check_disk_space(const std::vector<CopyOp>& ops, const FreeSpaceProbe& free_space) {
  struct Need {
    std::filesystem::path location;
    std::uint64_t bytes = 0;
  };
  std::map<PathKey, Need> needs;  // ordered, so the messages come in path order
  for (const CopyOp& op : ops) {
    for (const CopyTarget& target : op.targets) {
      std::filesystem::path location = probe_location(target.destination);
      Need& need = needs[PathKey(location)];
      if (need.location.empty()) need.location = std::move(location);
      need.bytes += op.size_bytes;
    }
  }

  std::string messages;
  for (const auto& [key, need] : needs) {
    auto available = free_space(need.location);
    if (!available || need.bytes <= *available) continue;
    if (!messages.empty()) messages += "; ";
    messages += path_to_string(need.location) + ": need ~" + std::to_string(need.bytes >> 20) + "MB but only " +
                std::to_string(*available >> 20) + "MB available";
  }
  if (messages.empty()) return {};
  return fail("Insufficient disk space: " + messages);
}

}  // namespace quarvelline
