// The strict JSON reader against nlohmann: what ours accepts, nlohmann accepts with equal
// values (where the text has no repeated keys, which nlohmann merges); where nlohmann finds a
// syntax error, ours finds one too.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_check.h"
#include "util/json_text.h"
#include "util/text.h"

namespace {

using quarvelline::json::Kind;
using quarvelline::json::Value;

bool has_repeated_keys(const Value& value) {
  if (value.is_object() && value.has_repeated_key()) return true;
  for (const auto& item : value.items) {
    if (has_repeated_keys(item)) return true;
  }
  for (const auto& member : value.members) {
    if (has_repeated_keys(member.value)) return true;
  }
  return false;
}

bool same(const Value& ours, const nlohmann::json& theirs) {
  switch (ours.kind) {
    case Kind::Null: return theirs.is_null();
    case Kind::Bool: return theirs.is_boolean() && theirs.get<bool>() == ours.boolean;
    case Kind::UInt: return theirs.is_number_unsigned() && theirs.get<std::uint64_t>() == ours.uint;
    case Kind::Int:
      return (theirs.is_number_integer() && theirs.get<std::int64_t>() == ours.sint) ||
             (ours.sint == 0 && theirs.is_number_unsigned() && theirs.get<std::uint64_t>() == 0);
    case Kind::Double: return theirs.is_number() && theirs.get<double>() == ours.real;
    case Kind::String: return theirs.is_string() && theirs.get<std::string>() == ours.string;
    case Kind::Array:
      if (!theirs.is_array() || theirs.size() != ours.items.size()) return false;
      for (std::size_t i = 0; i < ours.items.size(); ++i) {
        if (!same(ours.items[i], theirs[i])) return false;
      }
      return true;
    case Kind::Object:
      if (!theirs.is_object() || theirs.size() != ours.members.size()) return false;
      for (const auto& member : ours.members) {
        const auto it = theirs.find(member.key);
        if (it == theirs.end() || !same(member.value, *it)) return false;
      }
      return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto ours = quarvelline::json::parse(text);
  // nlohmann recurses without a limit; keep its input shallow enough for the stack.
  if (size > 4096) return 0;
  const nlohmann::json theirs = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  const bool bom = text.starts_with("\xEF\xBB\xBF");  // nlohmann skips it; ours refuses it
  if (!ours) {
    FUZZ_CHECK(!ours.error().empty());
    return 0;
  }
  FUZZ_CHECK(!bom);
  FUZZ_CHECK(!theirs.is_discarded());
  if (!has_repeated_keys(*ours)) FUZZ_CHECK(same(*ours, theirs));
  return 0;
}
