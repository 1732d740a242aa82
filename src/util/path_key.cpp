/*
 * Encodes a path as one byte string, so that equality, order, hashing and the "lies below" test
 * become plain string operations. The constructor splits the text at "/" and append_component
 * writes each component; components() reads the same encoding back. Both sides must agree on the
 * kind bytes, the escape and the end byte.
 */
#include "util/path_key.h"

#include <functional>

#include "util/text.h"

namespace quarvelline {
namespace {

bool is_separator(char c) { return c == '/'; }

// The bytes that open a component of each kind; above the end byte, in the kinds' order.
constexpr char kKindByte[] = {'\x01', '\x02', '\x03'};
// Sorts below every byte a component can hold, so a name comes before a longer one that it begins:
// "a" before "ab".
constexpr char kEnd = '\x00';
// A name byte 0x00 or 0x01 is written as 0x01 followed by 0x01 or 0x02: the order of names
// is kept and a name never holds the end byte.
constexpr char kEscape = '\x01';

void append_component(std::string& out, PathComponent::Kind kind, std::string_view name) {
  out += kKindByte[static_cast<int>(kind)];
  for (const char c : name) {
    if (c == '\x00' || c == '\x01') {
      out += kEscape;
      out += static_cast<char>(c + 1);
      continue;
    }
    out += c;
  }
  out += kEnd;
}

}  // namespace

PathKey::PathKey(std::string_view path) {
  encoded_.reserve(path.size() + 16);
  std::size_t pos = 0;
  // pos stays on the first separator and the loop skips the whole run, so "//a" gets one root, as
  // "/a" does.
  if (pos < path.size() && is_separator(path[pos])) append_component(encoded_, PathComponent::Kind::RootDir, {});
  while (pos < path.size()) {
    while (pos < path.size() && is_separator(path[pos])) ++pos;
    const std::size_t start = pos;
    while (pos < path.size() && !is_separator(path[pos])) ++pos;
    const std::string_view name = path.substr(start, pos - start);
    // The name is empty only when separators run to the end of the path, as in "a/".
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      // ".." is kept and not resolved against the name before it: "a/../b" and "b" have different
      // keys.
      append_component(encoded_, PathComponent::Kind::ParentDir, {});
      continue;
    }
    append_component(encoded_, PathComponent::Kind::Normal, name);
  }
  encoded_.shrink_to_fit();
}

std::vector<PathComponent> PathKey::components() const {
  std::vector<PathComponent> components;
  // Each turn starts on a kind byte and leaves pos on the end byte. The inner loop has no bounds
  // check: it relies on append_component closing each component.
  for (std::size_t pos = 0; pos < encoded_.size(); ++pos) {
    PathComponent component{static_cast<PathComponent::Kind>(encoded_[pos] - kKindByte[0]), {}};
    for (++pos; encoded_[pos] != kEnd; ++pos) {
      if (encoded_[pos] == kEscape) {
        component.text += static_cast<char>(encoded_[++pos] - 1);
        continue;
      }
      component.text += encoded_[pos];
    }
    components.push_back(std::move(component));
  }
  return components;
}

std::size_t PathKeyHash::operator()(const PathKey& key) const { return std::hash<std::string>{}(key.encoded_); }

bool paths_equal(const std::filesystem::path& a, const std::filesystem::path& b) { return PathKey(a) == PathKey(b); }

std::strong_ordering compare_paths(const std::filesystem::path& a, const std::filesystem::path& b) {
  return PathKey(a) <=> PathKey(b);
}

bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& base) {
  // The end byte keeps "a/b" from matching "a/bc". A base without components, such as "" or ".",
  // matches every path.
  return PathKey(path).starts_with(PathKey(base));
}

std::string path_to_string(const std::filesystem::path& path) { return text::lossy_utf8(path.native()); }

}  // namespace quarvelline
