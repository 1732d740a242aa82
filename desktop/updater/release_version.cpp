/*
 * Splits a version text into core numbers, pre-release identifiers and build metadata, and orders
 * two such versions. Parsing peels the text from the right, build first and pre-release next, so
 * that the bare core is left for parse_semantic_version. Ordering relies on what parsing checked:
 * numeric pre-release identifiers carry no leading zeros, which lets them compare by length. The
 * functions share no state.
 */
#include "desktop/updater/release_version.h"

#include <algorithm>

namespace quarvelline {
namespace {

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool is_numeric(std::string_view id) {
  return std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Dot-separated, non-empty identifiers of [0-9A-Za-z-]; numeric ones without leading zeros
// when `numbers_strict` (pre-release identifiers).
std::optional<std::vector<std::string>> identifiers(std::string_view text, bool numbers_strict) {
  std::vector<std::string> ids;
  while (true) {
    const std::size_t dot = text.find('.');
    // With no dot left, `dot` is npos and substr takes the rest. An empty piece is refused, so
    // "beta..2" and a trailing dot both fail.
    const std::string_view id = text.substr(0, dot);
    if (id.empty() || !std::all_of(id.begin(), id.end(), is_identifier_char)) return std::nullopt;
    if (numbers_strict && id.size() > 1 && id[0] == '0' && is_numeric(id)) return std::nullopt;
    ids.emplace_back(id);
    if (dot == std::string_view::npos) return ids;
    text.remove_prefix(dot + 1);
  }
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool a_number = is_numeric(a);
  const bool b_number = is_numeric(b);
  if (a_number != b_number) return a_number ? std::strong_ordering::less : std::strong_ordering::greater;
  // Numbers have no leading zeros, so the longer one is the larger; this holds past 64 bits.
  if (a_number && a.size() != b.size()) return a.size() <=> b.size();
  return a <=> b;
}

}  // namespace

std::optional<ReleaseVersion> parse_release_version(std::string_view text) {
  ReleaseVersion version;
  // The build goes first because it may itself hold a "-": in "1.2.0+a-b" there is no pre-release.
  if (const std::size_t plus = text.find('+'); plus != std::string_view::npos) {
    if (!identifiers(text.substr(plus + 1), false)) return std::nullopt;
    version.build = std::string(text.substr(plus + 1));
    text = text.substr(0, plus);
  }
  if (const std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    auto prerelease = identifiers(text.substr(dash + 1), true);
    if (!prerelease) return std::nullopt;
    version.prerelease = std::move(*prerelease);
    text = text.substr(0, dash);
  }
  const auto core = parse_semantic_version(text);
  if (!core) return std::nullopt;
  version.core = *core;
  return version;
}

std::strong_ordering compare_precedence(const ReleaseVersion& a, const ReleaseVersion& b) {
  for (const auto& [x, y] : {std::pair{a.core.major, b.core.major}, std::pair{a.core.minor, b.core.minor},
                             std::pair{a.core.patch, b.core.patch}}) {
    if (x != y) return x <=> y;
  }
  if (a.prerelease.empty() || b.prerelease.empty()) {
    // true orders above false, so the side without identifiers, the release, is the greater: 1.2.0
    // beats 1.2.0-beta, and two releases are equal.
    return a.prerelease.empty() <=> b.prerelease.empty();
  }
  const std::size_t common = std::min(a.prerelease.size(), b.prerelease.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (const auto order = compare_identifier(a.prerelease[i], b.prerelease[i]); order != 0) return order;
  }
  return a.prerelease.size() <=> b.prerelease.size();
}

std::string debian_version_text(std::string_view release_text) {
  std::string text(release_text);
  const std::size_t plus = text.find('+');
  const std::size_t dash = text.find('-');
  // A "-" after the "+" belongs to the build and stays. With no "+", npos is above any dash
  // position, so 1.2.0-beta.2 gives 1.2.0~beta.2.
  if (dash != std::string::npos && dash < plus) text[dash] = '~';
  return text;
}

}  // namespace quarvelline
