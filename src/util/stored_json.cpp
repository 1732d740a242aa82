/*
 * Reads typed fields out of parsed JSON records and turns a missing key or a wrong type into an
 * error text that names the field. The required readers go through required(), which fails only
 * when the key is absent; the optional ones go through present(), which treats absent and null
 * alike. None of them reports a repeated key, so expect_record has to run on a record before its
 * fields are read.
 */
#include "util/stored_json.h"

#include <limits>

#include <fmt/format.h>

namespace quarvelline::stored_json {
namespace {

// Returns the bare unexpected, which converts to whatever Result<T> the calling reader returns.
tl::unexpected<std::string> wrong_type(std::string_view key, std::string_view expected) {
  return fail(fmt::format("invalid type for `{}`, expected {}", key, expected));
}

// The member named `key`, or null when it is missing or JSON null.
const json::Value* present(const json::Value& record, std::string_view key) {
  const json::Value* value = record.find(key);
  if (value == nullptr || value->kind == json::Kind::Null) return nullptr;
  return value;
}

}  // namespace

Status expect_record(const json::Value& value, std::string_view what) {
  if (!value.is_object()) return fail(fmt::format("invalid type: expected {} as an object", what));
  // The pairwise search below, quadratic in the number of members, runs only when there is a
  // repeated key to name.
  if (!value.has_repeated_key()) return {};
  for (std::size_t i = 0; i < value.members.size(); ++i) {
    // Looks only at earlier members, so the key reported is the first that repeats one before it:
    // for a, b, b, a that is b.
    for (std::size_t j = 0; j < i; ++j) {
      if (value.members[j].key == value.members[i].key) {
        return fail(fmt::format("duplicate field `{}`", value.members[i].key));
      }
    }
  }
  return {};
}

// A null value counts as present here, so the typed readers refuse it as a wrong type, not as a
// missing field. The result is a pointer, not a copy: `record` must outlive its use.
Result<const json::Value*> required(const json::Value& record, std::string_view key) {
  const json::Value* value = record.find(key);
  if (value == nullptr) return fail(fmt::format("missing field `{}`", key));
  return value;
}

Result<std::string> required_string(const json::Value& record, std::string_view key) {
  auto value = required(record, key);
  // The error is wrapped again because it comes from a Result with another value type; its text is
  // unchanged.
  if (!value) return fail(value.error());
  if ((*value)->kind != json::Kind::String) return wrong_type(key, "a string");
  return (*value)->string;
}

Result<std::uint64_t> required_u64(const json::Value& record, std::string_view key) {
  auto value = required(record, key);
  if (!value) return fail(value.error());
  // Only the UInt kind is accepted; there is no conversion from Int or Double.
  if ((*value)->kind != json::Kind::UInt) return wrong_type(key, "an unsigned 64-bit integer");
  return (*value)->uint;
}

Result<std::uint32_t> required_u32(const json::Value& record, std::string_view key) {
  auto value = required(record, key);
  if (!value) return fail(value.error());
  // The range check keeps the cast below from wrapping: 4294967296 would become 0.
  if ((*value)->kind != json::Kind::UInt || (*value)->uint > std::numeric_limits<std::uint32_t>::max()) {
    return wrong_type(key, "an unsigned 32-bit integer");
  }
  return static_cast<std::uint32_t>((*value)->uint);
}

Result<double> required_number(const json::Value& record, std::string_view key) {
  auto value = required(record, key);
  if (!value) return fail(value.error());
  switch ((*value)->kind) {
    // A double holds integers exactly only up to 2^53; 9007199254740993 is read as
    // 9007199254740992.
    case json::Kind::UInt: return static_cast<double>((*value)->uint);
    case json::Kind::Int: return static_cast<double>((*value)->sint);
    case json::Kind::Double: return (*value)->real;
    default: return wrong_type(key, "a number");
  }
}

Result<bool> required_bool(const json::Value& record, std::string_view key) {
  auto value = required(record, key);
  if (!value) return fail(value.error());
  if ((*value)->kind != json::Kind::Bool) return wrong_type(key, "a boolean");
  return (*value)->boolean;
}

Result<std::optional<std::string>> optional_string(const json::Value& record, std::string_view key) {
  const json::Value* value = present(record, key);
  // A success that holds an empty optional: callers test the Result for failure first, then the
  // optional for a value.
  if (value == nullptr) return std::optional<std::string>();
  if (value->kind != json::Kind::String) return wrong_type(key, "a string");
  return std::optional<std::string>(value->string);
}

Result<std::optional<bool>> optional_bool(const json::Value& record, std::string_view key) {
  const json::Value* value = present(record, key);
  if (value == nullptr) return std::optional<bool>();
  if (value->kind != json::Kind::Bool) return wrong_type(key, "a boolean");
  return std::optional<bool>(value->boolean);
}

Result<std::optional<std::uint64_t>> optional_u64(const json::Value& record, std::string_view key) {
  const json::Value* value = present(record, key);
  if (value == nullptr) return std::optional<std::uint64_t>();
  if (value->kind != json::Kind::UInt) return wrong_type(key, "an unsigned 64-bit integer");
  return std::optional<std::uint64_t>(value->uint);
}

}  // namespace quarvelline::stored_json
