#include "util/path_key.h"

#include <functional>

#include "util/text.h"

namespace quarvelline {
namespace {

bool is_separator(char c) { return c == '/'; }

}  // namespace

PathKey::PathKey(std::string_view path) {
  std::size_t pos = 0;
  if (pos < path.size() && is_separator(path[pos])) {
    components_.push_back({PathComponent::Kind::RootDir, {}});
  }
  while (pos < path.size()) {
    while (pos < path.size() && is_separator(path[pos])) ++pos;
    const std::size_t start = pos;
    while (pos < path.size() && !is_separator(path[pos])) ++pos;
    const std::string_view name = path.substr(start, pos - start);
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      components_.push_back({PathComponent::Kind::ParentDir, {}});
      continue;
    }
    components_.push_back({PathComponent::Kind::Normal, std::string(name)});
  }
}

bool PathKey::starts_with(const PathKey& base) const {
  if (base.components_.size() > components_.size()) return false;
  for (std::size_t i = 0; i < base.components_.size(); ++i) {
    if (components_[i] != base.components_[i]) return false;
  }
  return true;
}

std::size_t PathKeyHash::operator()(const PathKey& key) const {
  std::size_t h = 0;
  for (const auto& c : key.components()) {
    const std::size_t part = std::hash<std::string>{}(c.text) ^ (static_cast<std::size_t>(c.kind) << 1);
    h ^= part + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  }
  return h;
}

bool paths_equal(const std::filesystem::path& a, const std::filesystem::path& b) { return PathKey(a) == PathKey(b); }

std::strong_ordering compare_paths(const std::filesystem::path& a, const std::filesystem::path& b) {
  return PathKey(a) <=> PathKey(b);
}

bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& base) {
  return PathKey(path).starts_with(PathKey(base));
}

std::string path_to_string(const std::filesystem::path& path) { return text::lossy_utf8(path.native()); }

}  // namespace quarvelline
