#include "pipeline/duplicate_path.h"

#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "platform/file.h"
#include "util/path_key.h"
#include "util/text.h"

namespace quarvelline {
namespace {

bool is_present(const std::filesystem::path& candidate) { return platform::lstat(candidate).has_value(); }

}  // namespace

Result<std::filesystem::path> find_free_duplicate_path(const std::filesystem::path& destination) {
  return find_free_duplicate_path(destination, [](const std::filesystem::path&) { return false; });
}

Result<std::filesystem::path> find_free_duplicate_path(
    const std::filesystem::path& destination, const std::function<bool(const std::filesystem::path&)>& also_taken) {
  const auto is_free = [&](const std::filesystem::path& candidate) {
    return !also_taken(candidate) && !is_present(candidate);
  };
  const std::string stem = text::lossy_utf8(destination.stem().native());
  const std::optional<std::string> extension =
      destination.has_extension() ? std::optional(text::lossy_utf8(destination.extension().native().substr(1)))
                                  : std::nullopt;
  const std::filesystem::path parent = destination.parent_path();
  const auto with_extension = [&](std::string name) {
    if (extension) name += "." + *extension;
    return parent / name;
  };

  for (int n = 1; n <= 999; ++n) {
    const auto candidate = with_extension(fmt::format("{}_dup{:02}", stem, n));
    if (is_free(candidate)) return candidate;
  }
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const long long nanos = since_epoch.count() < 0 ? 0 : std::chrono::nanoseconds(since_epoch).count();
  const auto fallback = with_extension(fmt::format("{}_dup_{}-{}", stem, ::getpid(), nanos));
  if (is_free(fallback)) return fallback;
  return fail(fmt::format(
      "Could not find a free duplicate filename for {} (999 _dupNN candidates exhausted and unique fallback collided)",
      path_to_string(destination)));
}

}  // namespace quarvelline
