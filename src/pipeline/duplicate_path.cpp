/*
 * Searches sibling names of a taken destination in a fixed order until one can be used. Both
 * find_free_duplicate_path forms lead to find_duplicate_slot, which tries the numbered names, then
 * one unique name, and fails if that is taken too.
 */
#include "pipeline/duplicate_path.h"

#include <chrono>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "platform/process.h"
#include "util/path_key.h"
#include "util/text.h"

namespace quarvelline {

Result<std::filesystem::path> find_free_duplicate_path(const std::filesystem::path& destination) {
  return find_free_duplicate_path(destination, [](const std::filesystem::path&) { return false; });
}

Result<std::filesystem::path> find_free_duplicate_path(
    const std::filesystem::path& destination, const std::function<bool(const std::filesystem::path&)>& also_taken) {
  // The null predicate means that an existing file is passed over without its content being looked
  // at.
  return find_duplicate_slot(destination, also_taken, nullptr).map([](DuplicateSlot&& slot) {
    return std::move(slot.path);
  });
}

Result<DuplicateSlot> find_duplicate_slot(const std::filesystem::path& destination,
                                          const std::function<bool(const std::filesystem::path&)>& also_taken,
                                          const HoldsContent& holds_content) {
  // A free candidate gives a slot; a taken one gives a slot only when it holds the content.
  const auto slot_at = [&](const std::filesystem::path& candidate) -> std::optional<DuplicateSlot> {
    // Asked first, so a name the caller has taken is passed over even if the file there holds the
    // content.
    if (also_taken(candidate)) return std::nullopt;
    // lstat does not follow links, so a dangling symbolic link still occupies its name.
    const auto present = platform::lstat(candidate);
    if (!present) return DuplicateSlot{candidate, std::nullopt};
    if (!holds_content) return std::nullopt;
    auto proven = holds_content(candidate, *present);
    if (!proven) return std::nullopt;
    return DuplicateSlot{candidate, std::move(proven)};
  };
  const std::string stem = text::lossy_utf8(destination.stem().native());
  // Kept optional to tell "IMG_1" from "IMG_1.", whose extension is empty: the latter becomes
  // "IMG_1_dup01.", with its dot.
  const std::optional<std::string> extension =
      destination.has_extension() ? std::optional(text::lossy_utf8(destination.extension().native().substr(1)))
                                  : std::nullopt;
  const std::filesystem::path parent = destination.parent_path();
  const auto with_extension = [&](std::string name) {
    if (extension) name += "." + *extension;
    return parent / name;
  };

  // The width is a minimum: _dup01, _dup10, then _dup100.
  for (int n = 1; n <= 999; ++n) {
    if (auto slot = slot_at(with_extension(fmt::format("{}_dup{:02}", stem, n)))) return std::move(*slot);
  }
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before the epoch gives 0, which keeps a minus sign out of the name.
  const long long nanos = since_epoch.count() < 0 ? 0 : std::chrono::nanoseconds(since_epoch).count();
  if (auto slot = slot_at(with_extension(fmt::format("{}_dup_{}-{}", stem, platform::process_id(), nanos)))) {
    return std::move(*slot);
  }
  return fail(fmt::format(
      "Could not find a free duplicate filename for {} (999 _dupNN candidates exhausted and unique fallback collided)",
      path_to_string(destination)));
}

}  // namespace quarvelline
