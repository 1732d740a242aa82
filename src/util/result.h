// Result<T> is the return type of every operation that can fail with a user-facing text.
// Functions returning it are [[nodiscard]]; failures are built with fail().
#pragma once

#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace quarvelline {

template <class T>
using Result = tl::expected<T, std::string>;

// A success without a value.
using Status = Result<void>;

inline tl::unexpected<std::string> fail(std::string message) {
  return tl::unexpected<std::string>(std::move(message));
}

}  // namespace quarvelline
