#include <fmt/format.h>

#include "config/config.h"
#include "platform/file.h"
#include "util/text.h"

namespace quarvelline {
namespace {

bool blank(std::string_view text) {
  if (text::is_valid_utf8(text)) return text::is_blank(text);
  return text::is_blank(text::lossy_utf8(text));
}

constexpr std::string_view kReprocess =
    "This would cause files to be re-processed. Choose a different source or destination.";
constexpr std::string_view kRescan =
    "The recursive scan would pick up already-organized files. Choose a different source or destination.";

// Rebuilds a path as text: "." dropped, ".." removing a preceding name (and dropped at the
// root or at the start of a relative path).
std::filesystem::path rebuild(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> names;
  for (const std::filesystem::path& part : path.relative_path()) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!names.empty()) names.pop_back();
      continue;
    }
    names.push_back(part);
  }
  std::filesystem::path out = path.root_path();
  for (const auto& name : names) out /= name;
  return out;
}

}  // namespace

void push_destination_roots(const std::vector<PipelineStep>& steps, std::vector<std::filesystem::path>& roots,
                            std::set<PathKey>& seen) {
  for (const PipelineStep& step : steps) {
    const auto* copy = std::get_if<CopyToDirectory>(&step);
    if (!copy || blank(copy->destination_root)) continue;
    if (!seen.insert(PathKey(std::string_view(copy->destination_root))).second) continue;
    roots.emplace_back(copy->destination_root);
  }
}

std::vector<std::filesystem::path> AppConfig::destination_roots() const {
  std::vector<std::filesystem::path> roots;
  std::set<PathKey> seen;
  push_destination_roots(auto_import.steps, roots, seen);
  push_destination_roots(organize.steps, roots, seen);
  for (const Profile& profile : profiles) push_destination_roots(profile.config.steps, roots, seen);
  return roots;
}

std::filesystem::path normalize_path(const std::filesystem::path& path) {
  if (auto canonical = platform::canonical(path)) return std::move(*canonical);
  std::filesystem::path start = path;
  if (!path.empty()) {
    if (auto absolute = platform::absolute(path)) start = std::move(*absolute);
  }
  return rebuild(start);
}

Status check_organize_source(const PipelineConfig& pipeline, const std::filesystem::path& source) {
  const std::filesystem::path src = normalize_path(source);
  for (const PipelineStep& step : pipeline.steps) {
    const auto* copy = std::get_if<CopyToDirectory>(&step);
    if (!copy || !copy->enabled || blank(copy->destination_root)) continue;
    const std::filesystem::path dst = normalize_path(copy->destination_root);
    const std::string& dest = copy->destination_root;
    if (paths_equal(src, dst)) {
      return fail(fmt::format("The source directory is the same as a destination ({}).\n{}", dest, kReprocess));
    }
    if (path_starts_with(src, dst)) {
      return fail(fmt::format("The source directory is inside a destination ({}).\n{}", dest, kReprocess));
    }
    if (path_starts_with(dst, src)) {
      return fail(fmt::format("A destination ({}) is inside the source directory.\n{}", dest, kRescan));
    }
  }
  return {};
}

}  // namespace quarvelline
