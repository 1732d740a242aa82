// Result<T> is the return type of every operation that can fail with a user-facing text.
// The type itself is [[nodiscard]]: a dropped failure does not compile (with -Werror), and a
// call whose outcome truly does not matter says why beside a (void) cast. Failures are
// built with fail().
#pragma once

#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace quarvelline {

template <class T>
class [[nodiscard]] Result : public tl::expected<T, std::string> {
  using Base = tl::expected<T, std::string>;

 public:
  using Base::Base;
  using Base::operator=;
  Result() = default;
  // From the expected that tl's map() and friends return.
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}

  // Results compare as their expected; a template, so a plain value on one side compares
  // with the held value and is not converted into a Result first.
  template <class U>
  friend bool operator==(const Result& a, const Result<U>& b) {
    return static_cast<const Base&>(a) == static_cast<const tl::expected<U, std::string>&>(b);
  }
};

// A success without a value.
using Status = Result<void>;

inline tl::unexpected<std::string> fail(std::string message) { return tl::unexpected<std::string>(std::move(message)); }

}  // namespace quarvelline
