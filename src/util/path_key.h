// Path comparison by components: how two path texts are found equal, ordered or one under
// the other (a destination under its root, a source a run moved, a reserved path): "/"
// separates, "." and empty components do not count, each component is compared by its
// bytes. A "\\" is an ordinary byte of a Linux file name, never a separator. These are pure
// functions over the path text; file system calls use the real path unchanged.
#pragma once

#include <compare>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quarvelline {

struct PathComponent {
  // Declaration order is the ordering of kinds: a root sorts before "..", ".." before a
  // normal name.
  enum class Kind { RootDir, ParentDir, Normal };
  Kind kind;
  std::string text;  // Normal: the name bytes; else empty

  friend bool operator==(const PathComponent&, const PathComponent&) = default;
  friend std::strong_ordering operator<=>(const PathComponent&, const PathComponent&) = default;
};

// The comparable form of a path. Runs keep one per file in several sets, so the components
// are held in one string whose bytes compare as the component lists do: each component is
// its kind's byte, its name with 0x00 and 0x01 escaped (order kept), and a 0x00 that ends it.
class PathKey {
 public:
  PathKey() = default;
  explicit PathKey(std::string_view path);
  explicit PathKey(const std::filesystem::path& path) : PathKey(std::string_view(path.native())) {}

  std::vector<PathComponent> components() const;

  // True when `base`'s components are the first components of this key (equal keys too).
  bool starts_with(const PathKey& base) const { return std::string_view(encoded_).starts_with(base.encoded_); }

  friend bool operator==(const PathKey&, const PathKey&) = default;
  friend std::strong_ordering operator<=>(const PathKey&, const PathKey&) = default;

 private:
  friend struct PathKeyHash;

  std::string encoded_;
};

struct PathKeyHash {
  std::size_t operator()(const PathKey& key) const;
};

bool paths_equal(const std::filesystem::path& a, const std::filesystem::path& b);
std::strong_ordering compare_paths(const std::filesystem::path& a, const std::filesystem::path& b);
// True when `path` is `base` or lies below it, by components.
bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& base);

// The path as UTF-8 text, each invalid byte sequence replaced by U+FFFD.
std::string path_to_string(const std::filesystem::path& path);

}  // namespace quarvelline
