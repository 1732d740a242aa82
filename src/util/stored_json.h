// Field readers for the records this system stores (manifest lines, the registry): every
// required key present, an optional key missing or null, unknown keys skipped, and a key
// given twice or a value of the wrong JSON type makes the record invalid. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_text.h"
#include "util/result.h"

namespace quarvelline::stored_json {

// `value` must be an object in which no key occurs twice.
[[nodiscard]] Status expect_record(const json::Value& value, std::string_view what);

[[nodiscard]] Result<const json::Value*> required(const json::Value& record, std::string_view key);
[[nodiscard]] Result<std::string> required_string(const json::Value& record, std::string_view key);
[[nodiscard]] Result<std::uint64_t> required_u64(const json::Value& record, std::string_view key);
[[nodiscard]] Result<std::uint32_t> required_u32(const json::Value& record, std::string_view key);
[[nodiscard]] Result<double> required_number(const json::Value& record, std::string_view key);
[[nodiscard]] Result<bool> required_bool(const json::Value& record, std::string_view key);
// Missing or null gives nullopt.
[[nodiscard]] Result<std::optional<std::string>> optional_string(const json::Value& record, std::string_view key);
[[nodiscard]] Result<std::optional<bool>> optional_bool(const json::Value& record, std::string_view key);
[[nodiscard]] Result<std::optional<std::uint64_t>> optional_u64(const json::Value& record, std::string_view key);

// A key added to a stored record after its first release whose value cannot be read: the
// record keeps the rest and reads the key as absent, so an older or a damaged value never
// costs the whole record.
struct IgnoredKey {
  std::string key;  // where in the record, e.g. "files[3].source_raw"
  std::string error;
};
using IgnoredKeys = std::vector<IgnoredKey>;

// The value `read` of such a key, or absent, noted in `ignored` (when given), when it failed.
template <class T>
std::optional<T> or_absent(Result<std::optional<T>> read, std::string key, IgnoredKeys* ignored) {
  if (read) return std::move(*read);
  if (ignored != nullptr) ignored->push_back({std::move(key), std::move(read.error())});
  return std::nullopt;
}

}  // namespace quarvelline::stored_json
