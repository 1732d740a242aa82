#include "app/commands/scan_commands.h"

#include <exception>
#include <filesystem>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/managed_state.h"
#include "config/config.h"
#include "pipeline/preview/preview.h"
#include "scan/card_scan.h"
#include "scan/folder_scan.h"
#include "util/path_key.h"

namespace quarvelline::commands {

namespace {

constexpr std::string_view kScanFailed = "Scan task failed: ";
constexpr std::string_view kPreviewFailed = "Preview task failed: ";

std::filesystem::path as_path(std::string_view text) { return std::filesystem::path(std::string(text)); }

// Runs `job` on a thread of its own and waits for it. A job that throws, or that cannot be
// started, fails with `failure_prefix` and the exception's text.
template <class Job>
auto run_blocking_job(Job job, std::string_view failure_prefix) -> decltype(job()) {
  try {
    return std::async(std::launch::async, std::move(job)).get();
  } catch (const std::exception& e) {
    return fail(fmt::format("{}{}", failure_prefix, e.what()));
  } catch (...) {
    return fail(fmt::format("{}unknown error", failure_prefix));
  }
}

// The root to scan for a detected drive: the text as sent when it names the drive's mount
// point by components, and the drive's real bytes when only its lossy text matched.
Result<std::filesystem::path> detected_root(std::string_view mount_point, const DeviceState& devices) {
  const std::optional<DeviceInfo> drive = devices.lookup(as_path(mount_point));
  if (!drive) {
    return fail(fmt::format("Rejected scan of unknown device: {}. Only detected removable drives can be scanned.",
                            mount_point));
  }
  const std::filesystem::path given = as_path(mount_point);
  return paths_equal(given, drive->mount_point) ? given : drive->mount_point;
}

Result<nlohmann::ordered_json> groups_reply(const Result<std::vector<ShotGroup>>& groups) {
  if (!groups) return fail(groups.error());
  auto text = serialize_shot_groups(*groups);
  if (!text) return fail(text.error());
  return nlohmann::ordered_json::parse(*text);
}

}  // namespace

Result<nlohmann::ordered_json> scan_device(std::string_view mount_point, const DeviceState& devices,
                                           const MetadataReader& read) {
  const auto root = detected_root(mount_point, devices);
  if (!root) return fail(root.error());
  auto groups = run_blocking_job([root = *root, read] { return scan_card(root, read); }, kScanFailed);
  return groups_reply(groups);
}

Result<nlohmann::ordered_json> count_shots(std::string_view mount_point, const DeviceState& devices) {
  const auto root = detected_root(mount_point, devices);
  if (!root) return fail(root.error());
  auto count = run_blocking_job([root = *root] { return count_card_groups(root); }, kScanFailed);
  if (!count) return fail(count.error());
  return nlohmann::ordered_json(*count);
}

Result<nlohmann::ordered_json> scan_directory(std::string_view directory, const MetadataReader& read) {
  auto groups =
      run_blocking_job([folder = as_path(directory), read] { return scan_folder(folder, read); }, kScanFailed);
  return groups_reply(groups);
}

Result<nlohmann::ordered_json> preview_pipeline(const PipelineConfig& config, std::string_view sample_source,
                                                const DeviceState& devices, const MetadataReader& read) {
  const std::filesystem::path sample = as_path(sample_source);
  if (!devices.drive_of_path(sample)) {
    return fail(
        fmt::format("Rejected preview for unknown device path: {}. Only detected removable drives can be previewed.",
                    sample_source));
  }
  auto lines = run_blocking_job(
      [sample, config, read]() -> Result<std::vector<std::string>> {
        // The scan reads no metadata: the preview reads it for its few sample shots only.
        const MetadataReader unread = [](const std::filesystem::path&) { return MediaMetadata{}; };
        auto groups = scan_card(sample, unread);
        if (!groups) return fail(groups.error());
        return build_preview(sample, *groups, config, read);
      },
      kPreviewFailed);
  if (!lines) return fail(lines.error());
  return nlohmann::ordered_json(*lines);
}

}  // namespace quarvelline::commands
