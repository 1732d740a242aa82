// Field readers for the records this system stores (manifest lines, the registry): every
// required key present, an optional key missing or null, unknown keys skipped, and a key
// given twice or a value of the wrong JSON type makes the record invalid. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace quarvelline::stored_json
