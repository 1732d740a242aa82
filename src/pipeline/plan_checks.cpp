/*
 * Holds the plans against the scan and against the free space of the volumes they write to, and
 * turns what falls short into one failure text. Coverage is a set difference over source paths.
 * The space check first gathers target sizes under the nearest existing directory, then merges
 * those directories by device, so a volume is measured per location and not per file. Both checks
 * collect their findings before failing, and neither keeps state between calls.
 */
#include "pipeline/plan_checks.h"

#include <algorithm>
#include <cstddef>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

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
  // With 7 missing files the text lists five paths and ends in ", ... and 2 more".
  if (missing.size() > kListedMissingFiles) {
    list += ", ... and " + std::to_string(missing.size() - kListedMissingFiles) + " more";
  }
  return "Safety check failed: " + std::to_string(missing.size()) +
         " file(s) matched active filters but were not included in any plan: " + list;
}

// The longest leading run of components two paths share; empty when they share none.
std::filesystem::path common_ancestor(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::filesystem::path common;
  auto ia = a.begin();
  auto ib = b.begin();
  // Whole components are compared, so /mnt/ab and /mnt/a share /mnt and not /mnt/a.
  for (; ia != a.end() && ib != b.end() && *ia == *ib; ++ia, ++ib) common /= *ia;
  return common;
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
      // Being in either plan is enough. The filters are asked only about unplanned files, and one
      // that no filter accepts was left out on purpose, so it is not missing.
      if (planned.contains(PathKey(file.path))) continue;
      if (any_filter_accepts(filters, file, group)) missing.push_back(path_to_string(file.path));
    }
  }
  if (missing.empty()) return {};
  return fail(coverage_message(missing));
}

std::filesystem::path probe_location(const std::filesystem::path& destination) {
  std::filesystem::path probe = destination.parent_path();
  // For /mnt/b/2024/05/x.jpg with only /mnt/b present, this tries 05, then 2024, then stops at
  // /mnt/b. Two cases end the climb without a hit: a relative path runs out of components and
  // gives ".", and a root is its own parent, which would otherwise loop forever.
  while (!platform::is_existing_directory(probe)) {
    std::filesystem::path parent = probe.parent_path();
    if (parent.empty()) return ".";
    if (parent == probe) return probe;
    probe = std::move(parent);
  }
  return probe;
}

Status check_disk_space(const std::vector<CopyOp>& copies, const VolumeProbe& probe, const std::vector<CopyOp>& moves) {
  struct Location {
    std::filesystem::path path;
    std::vector<std::uint64_t> sizes;  // of the targets measured there
  };
  // By probe location; ordered, so volumes and messages come in path order.
  std::map<PathKey, Location> by_location;
  struct Folder {
    // Points into by_location, whose nodes stay put as the map grows; null until the folder is
    // first looked up.
    Location* location = nullptr;
    bool exists = false;  // the folder itself is its location
  };
  // Each target folder's location, looked for once: a card's files share a few folders.
  std::unordered_map<std::string, Folder> folders;
  const auto add = [&](const CopyOp& op, const CopyTarget& target, bool copy) {
    const std::filesystem::path destination = target.destination;
    const std::filesystem::path parent = destination.parent_path();
    Folder& folder = folders[parent.native()];
    if (folder.location == nullptr) {
      std::filesystem::path found = probe_location(destination);
      folder.exists = found == parent;
      folder.location = &by_location[PathKey(found)];
      if (folder.location->path.empty()) folder.location->path = std::move(found);
    }
    // When the location lies above the folder, the folder is not there yet and neither is the
    // file, so the stat is spared.
    if (copy && folder.exists) {
      const auto existing = platform::stat(destination);
      if (existing && existing->kind == platform::FileKind::Regular && existing->size == op.size_bytes) return;
    }
    folder.location->sizes.push_back(op.size_bytes);
  };
  for (const CopyOp& op : copies) {
    for (const CopyTarget& target : op.targets) add(op, target, true);
  }
  for (const CopyOp& op : moves) {
    for (const CopyTarget& target : op.targets) add(op, target, false);
  }

  struct Volume {
    platform::VolumeSpace space;
    std::filesystem::path name;  // the deepest folder above every location of the volume
    std::uint64_t need = 0;
  };
  std::map<std::uint64_t, Volume> volumes;
  std::vector<std::uint64_t> order;  // devices in the path order of their first location
  for (const auto& [key, entry] : by_location) {
    const auto& [location, sizes] = entry;
    auto space = probe(location);
    if (!space) continue;
    // Locations on one device draw on the same free bytes: the space read at the first one stands,
    // and later ones only add to the need.
    auto [it, added] = volumes.try_emplace(space->device, Volume{*space, location, 0});
    Volume& volume = it->second;
    if (added) {
      order.push_back(space->device);
    } else if (auto common = common_ancestor(volume.name, location); !common.empty()) {
      // Named by the deepest folder above all of its locations, when that lies on it too.
      const auto there = probe(common);
      // /mnt/b/photos and /mnt/b/video become /mnt/b. If the shared folder is on another device,
      // as "/" often is, the earlier name stays.
      if (there && there->device == space->device) volume.name = std::move(common);
    }
    // The floor of 1 keeps a reported block size of 0 from dividing by zero. With 4096-byte
    // blocks, a file of 5000 bytes needs two blocks, 8192 bytes, and an empty one needs none.
    const std::uint64_t block = std::max<std::uint64_t>(1, volume.space.block_size);
    for (std::uint64_t size : sizes) volume.need += (size + block - 1) / block * block;
  }

  std::vector<std::pair<PathKey, std::string>> messages;
  for (std::uint64_t device : order) {
    const Volume& volume = volumes.at(device);
    if (volume.need <= volume.space.available) continue;
    messages.emplace_back(PathKey(volume.name), path_to_string(volume.name) + ": need ~" +
                                                    std::to_string(volume.need >> 20) + "MB but only " +
                                                    std::to_string(volume.space.available >> 20) + "MB available");
  }
  if (messages.empty()) return {};
  // Names may have moved up to a shared folder since the devices were put in order, so the
  // messages are sorted again by their final names.
  std::sort(messages.begin(), messages.end());
  std::string text = "Insufficient disk space: ";
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i > 0) text += "; ";
    text += messages[i].second;
  }
  return fail(text);
}

}  // namespace quarvelline
