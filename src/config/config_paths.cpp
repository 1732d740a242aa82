/*
 * Works out where pipelines copy to and whether a destination collides with the folder or card
 * being read. destination_roots gathers the distinct roots of the configured pipelines. The two
 * source checks share find_overlap, which compares normalized paths, and differ only in the
 * messages they build from its result. The remaining functions handle a destination as typed:
 * expand_home_folder resolves a leading "~", and destination_root_problem explains why a root is
 * unacceptable.
 */
#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "config/config.h"
#include "platform/file.h"
#include "util/text.h"

namespace quarvelline {
namespace {

// Text that is not valid UTF-8 is converted first, so is_blank is only given text that passed the
// check or came out of lossy_utf8.
bool blank(std::string_view text) {
  if (text::is_valid_utf8(text)) return text::is_blank(text);
  return text::is_blank(text::lossy_utf8(text));
}

constexpr std::string_view kReprocess =
    "This would cause files to be re-processed. Choose a different source or destination.";
constexpr std::string_view kRescan =
    "The recursive scan would pick up already-organized files. Choose a different source or destination.";
constexpr std::string_view kCardReprocess =
    "Its files would be copied onto the folders they come from. Choose a destination off the card.";
constexpr std::string_view kOnCard =
    "Copies on the card would leave with it, and the card's files are what the import deletes. Choose a "
    "destination off the card.";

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
  // Root and names are joined again here: "/a/./b/../c" gives "/a/c", and "../x" gives "x".
  std::filesystem::path out = path.root_path();
  for (const auto& name : names) out /= name;
  return out;
}

}  // namespace

// Appends to `roots` in step order. The caller passes the same `seen` to each call, which is what
// removes duplicates across pipelines. Disabled steps count here, unlike in find_overlap.
void push_destination_roots(const std::vector<PipelineStep>& steps, std::vector<std::filesystem::path>& roots,
                            std::set<PathKey>& seen) {
  for (const PipelineStep& step : steps) {
    const auto* copy = std::get_if<CopyToDirectory>(&step);
    if (!copy || blank(copy->destination_root)) continue;
    // The set compares PathKey values while the list keeps the text as written, so the first
    // spelling of a root wins.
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

// Falls back to a purely textual cleanup when the path cannot be canonicalized, for example
// because a destination folder has not been created yet. It does not fail: if the absolute form is
// unavailable too, the path is rebuilt as given, and an empty path stays empty.
std::filesystem::path normalize_path(const std::filesystem::path& path) {
  if (auto canonical = platform::canonical(path)) return std::move(*canonical);
  std::filesystem::path start = path;
  if (!path.empty()) {
    if (auto absolute = platform::absolute(path)) start = std::move(*absolute);
  }
  return rebuild(start);
}

namespace {

// Says how the source lies relative to the destination; the callers choose their wording by it.
enum class Overlap { Same, SourceInside, DestinationInside };

struct FoundOverlap {
  Overlap kind;
  std::string destination;  // as written
};

// The first enabled destination of `pipeline` that is, holds or lies inside `source`.
std::optional<FoundOverlap> find_overlap(const PipelineConfig& pipeline, const std::filesystem::path& source) {
  const std::filesystem::path src = normalize_path(source);
  for (const PipelineStep& step : pipeline.steps) {
    const auto* copy = std::get_if<CopyToDirectory>(&step);
    if (!copy || !copy->enabled || blank(copy->destination_root)) continue;
    const std::filesystem::path dst = normalize_path(copy->destination_root);
    // Equality is tested first so that identical paths are reported as Same, whatever the prefix
    // tests would say of them. With source "/photos/in", destination "/photos" gives SourceInside;
    // with source "/photos", destination "/photos/out" gives DestinationInside.
    if (paths_equal(src, dst)) return FoundOverlap{Overlap::Same, copy->destination_root};
    if (path_starts_with(src, dst)) return FoundOverlap{Overlap::SourceInside, copy->destination_root};
    if (path_starts_with(dst, src)) return FoundOverlap{Overlap::DestinationInside, copy->destination_root};
  }
  return std::nullopt;
}

}  // namespace

// An empty Status means no overlap. Otherwise the message quotes the destination as the user wrote
// it, not its normalized form, and names only the first conflict in step order.
Status check_organize_source(const PipelineConfig& pipeline, const std::filesystem::path& source) {
  const auto overlap = find_overlap(pipeline, source);
  if (!overlap) return {};
  const std::string& dest = overlap->destination;
  switch (overlap->kind) {
    case Overlap::Same:
      return fail(fmt::format("The source directory is the same as a destination ({}).\n{}", dest, kReprocess));
    case Overlap::SourceInside:
      return fail(fmt::format("The source directory is inside a destination ({}).\n{}", dest, kReprocess));
    case Overlap::DestinationInside:
      return fail(fmt::format("A destination ({}) is inside the source directory.\n{}", dest, kRescan));
  }
  return {};
}

Status check_card_source(const PipelineConfig& pipeline, const std::filesystem::path& card) {
  const auto overlap = find_overlap(pipeline, card);
  if (!overlap) return {};
  const std::string& dest = overlap->destination;
  switch (overlap->kind) {
    case Overlap::Same: return fail(fmt::format("The card is itself a destination ({}).\n{}", dest, kCardReprocess));
    case Overlap::SourceInside:
      return fail(fmt::format("The card lies inside a destination ({}).\n{}", dest, kCardReprocess));
    case Overlap::DestinationInside: return fail(fmt::format("A destination ({}) is on the card.\n{}", dest, kOnCard));
  }
  return {};
}

// Returns the reason a root is refused, or nullopt. A blank root is no problem here, in line with
// the other functions, which skip steps without a destination. "~/x" is refused for lacking the
// leading slash, so any home expansion has to come first.
std::optional<std::string> destination_root_problem(std::string_view root) {
  if (blank(root)) return std::nullopt;
  if (!root.starts_with('/')) return fmt::format("the folder must be a full path, starting with /: {}", root);
  const std::filesystem::path path{std::string(root)};
  // Iterating a path also yields the root "/" and an empty part for a trailing slash, so these
  // must not count as names: "/./" is refused, "/a/" is accepted because of "a".
  const bool names_a_folder = std::any_of(path.begin(), path.end(), [](const std::filesystem::path& part) {
    return !part.empty() && part != "/" && part != "." && part != "..";
  });
  if (!names_a_folder) return std::string("the root folder / cannot be a destination; choose a folder inside it");
  return std::nullopt;
}

// Only "~" alone or a leading "~/" is expanded; "~bob/x" comes back unchanged. With home
// "/home/u", "~/Pictures" becomes "/home/u/Pictures".
std::string expand_home_folder(std::string_view root, std::string_view home) {
  if (root == "~") return std::string(home);
  if (!root.starts_with("~/")) return std::string(root);
  std::string expanded(home);
  // Adds the separator only when it is missing, so home "/" gives "/Pictures" rather than
  // "//Pictures".
  if (!expanded.ends_with('/')) expanded += '/';
  expanded += root.substr(2);
  return expanded;
}

}  // namespace quarvelline
