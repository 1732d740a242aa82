// Release versions as the update manifest names them: semantic versions
// (MAJOR.MINOR.PATCH, an optional pre-release such as "-beta.2" and optional build metadata
// such as "+linux"), ordered by semantic-version precedence. Pure functions; any thread.
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/app_context.h"

namespace quarvelline {

struct ReleaseVersion {
  SemanticVersion core;
  std::vector<std::string> prerelease;  // empty for a release
  std::string build;                    // without its "+"; no part in the ordering

  friend bool operator==(const ReleaseVersion&, const ReleaseVersion&) = default;
};

std::optional<ReleaseVersion> parse_release_version(std::string_view text);

// Precedence: the three numbers in turn; then a pre-release comes before its release, and two
// pre-releases compare identifier by identifier (numbers numerically and below words, words
// by their bytes, a shorter list first when all else is equal). Build metadata is ignored.
std::strong_ordering compare_precedence(const ReleaseVersion& a, const ReleaseVersion& b);

// The version a Debian package of this release carries: the pre-release separator "-"
// becomes "~", which Debian orders before the release as well.
std::string debian_version_text(std::string_view release_text);

}  // namespace quarvelline
