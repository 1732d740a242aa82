// CompactPath holds a path as its bytes only. A std::filesystem::path also keeps every one of
// its components as a path of its own, about five times the memory of a photo's path; the
// records a run keeps for each file of a card hold this instead and give a
// std::filesystem::path where one is used. Compares as std::filesystem::path does. A value
// type; no shared state.
#pragma once

#include <compare>
#include <concepts>
#include <filesystem>
#include <ostream>
#include <string>
#include <utility>

namespace quarvelline {

class CompactPath {
 public:
  CompactPath() = default;
  // From anything a std::filesystem::path is made from, and from a path itself.
  template <class Source>
  requires(!std::same_as<std::remove_cvref_t<Source>, CompactPath> &&
           std::constructible_from<std::filesystem::path, const Source&>) CompactPath(const Source& source)
      : bytes_(std::filesystem::path(source).native()) {}
  CompactPath(std::string&& bytes) : bytes_(std::move(bytes)) {}

  std::filesystem::path path() const { return bytes_; }
  operator std::filesystem::path() const { return bytes_; }
  const std::string& native() const { return bytes_; }
  const std::string& string() const { return bytes_; }
  const char* c_str() const { return bytes_.c_str(); }
  bool empty() const { return bytes_.empty(); }

  // As std::filesystem::path compares: "/a//b" and "/a/b" are equal.
  template <class Other>
  requires std::constructible_from<std::filesystem::path, const Other&>
  friend bool operator==(const CompactPath& a, const Other& b) { return a.path() == std::filesystem::path(b); }
  friend std::strong_ordering operator<=>(const CompactPath& a, const CompactPath& b) {
    return a.path().compare(b.path()) <=> 0;
  }

  friend std::ostream& operator<<(std::ostream& out, const CompactPath& path) { return out << path.path(); }

 private:
  std::string bytes_;
};

}  // namespace quarvelline
