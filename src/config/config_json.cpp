// The JSON form of the configuration. One record reader, written once over two kinds of
// input: the project's own parse tree of a file's text (document order, repeated keys,
// positions, a partial tree after a syntax error) and an nlohmann value that the command
// bridge has already parsed (byte-ordered keys, no repeats, no positions).
#include "config/config_json.h"

#include <algorithm>
#include <array>
#include <functional>
#include <span>

#include <fmt/format.h>

#include "config/internal/debug_escape.h"
#include "config/internal/enum_names.h"
#include "util/json_text.h"

namespace quarvelline {
namespace {

using json::Kind;
using json::Position;

// Carries a failure up to the entry points. `at` is empty when the input has no positions, and may
// be empty inside a step or file filter, where the function that took the value whole sets the
// position afterwards.
struct ReadError {
  std::string message;
  std::optional<Position> at;
};

template <class T>
using Read = tl::expected<T, ReadError>;

tl::unexpected<ReadError> error(std::string message, std::optional<Position> at) {
  return tl::unexpected<ReadError>(ReadError{std::move(message), at});
}

// ---- The two kinds of input -------------------------------------------------------------

struct TextInput {
  using Node = json::Value;
  static constexpr bool kText = true;

  static Kind kind(const Node& n) { return n.kind; }
  static bool complete(const Node& n) { return n.complete; }
  // Where the reader stands when it judges the node: past a scalar, on a container's
  // opening bracket.
  static std::optional<Position> at(const Node& n) {
    // For `"log_retention_days": "x"` the error stands at the end of the string, while a wrong
    // object or array is reported at its opening bracket, before its content.
    return n.kind == Kind::Array || n.kind == Kind::Object ? n.begin : n.end;
  }
  static std::optional<Position> end(const Node& n) { return n.end; }
  static bool boolean(const Node& n) { return n.boolean; }
  static std::uint64_t uint(const Node& n) { return n.uint; }
  static std::int64_t sint(const Node& n) { return n.sint; }
  static double real(const Node& n) { return n.real; }
  static const std::string& string(const Node& n) { return n.string; }
  static std::size_t size(const Node& n) { return n.items.size(); }
  static const Node& item(const Node& n, std::size_t i) { return n.items[i]; }
  static std::size_t member_count(const Node& n) { return n.members.size(); }

  // Calls f(key, key_position, value) for each member in document order until f fails.
  template <class F>
  static Read<void> each_member(const Node& n, F&& f) {
    for (const json::Member& m : n.members) {
      auto r = f(std::string_view(m.key), std::optional<Position>(m.key_end), m.value);
      if (!r) return r;
    }
    return {};
  }
};

// Gives Reader the same static functions as TextInput over an nlohmann value. Since complete() is
// always true here, Reader never reaches syntax(), which would dereference the null pointer these
// readers are built with.
struct ValueInput {
  using Node = nlohmann::json;
  static constexpr bool kText = false;

  static Kind kind(const Node& n) {
    switch (n.type()) {
      case nlohmann::json::value_t::boolean: return Kind::Bool;
      case nlohmann::json::value_t::number_unsigned: return Kind::UInt;
      // nlohmann can hold a non-negative number as a signed integer, for instance one built from
      // an int. Mapping 5 to UInt and -5 to Int makes the kind depend on the value, not on how it
      // was stored.
      case nlohmann::json::value_t::number_integer: return n.get<std::int64_t>() < 0 ? Kind::Int : Kind::UInt;
      case nlohmann::json::value_t::number_float: return Kind::Double;
      case nlohmann::json::value_t::string: return Kind::String;
      case nlohmann::json::value_t::array: return Kind::Array;
      case nlohmann::json::value_t::object: return Kind::Object;
      default: return Kind::Null;
    }
  }
  static bool complete(const Node&) { return true; }
  static std::optional<Position> at(const Node&) { return std::nullopt; }
  static std::optional<Position> end(const Node&) { return std::nullopt; }
  static bool boolean(const Node& n) { return n.get<bool>(); }
  static std::uint64_t uint(const Node& n) { return n.get<std::uint64_t>(); }
  static std::int64_t sint(const Node& n) { return n.get<std::int64_t>(); }
  static double real(const Node& n) { return n.get<double>(); }
  static const std::string& string(const Node& n) { return n.get_ref<const std::string&>(); }
  static std::size_t size(const Node& n) { return n.size(); }
  static const Node& item(const Node& n, std::size_t i) { return n[i]; }
  static std::size_t member_count(const Node& n) { return n.size(); }

  template <class F>
  static Read<void> each_member(const Node& n, F&& f) {
    // Objects are walked in nlohmann's key order, so with two faulty fields the one reported first
    // may differ from the text reader's choice.
    for (auto it = n.begin(); it != n.end(); ++it) {
      auto r = f(std::string_view(it.key()), std::optional<Position>(), it.value());
      if (!r) return r;
    }
    return {};
  }
};

// ---- Names of values in messages --------------------------------------------------------

std::string float_text(double value) {
  std::string text = fmt::format("{}", value);
  // A whole number can print without a fraction, which would look like an integer in the message:
  // "3" becomes "3.0", while "0.5" and "1e+30" contain another character and stay as they are.
  if (text.find_first_not_of("-0123456789") == std::string::npos) text += ".0";
  return text;
}

// Scalars are shown with their value and containers by kind alone, so a refused array or object
// never spills its content into the message.
template <class A>
std::string found(const typename A::Node& n) {
  switch (A::kind(n)) {
    case Kind::Null: return "null";
    case Kind::Bool: return fmt::format("boolean `{}`", A::boolean(n) ? "true" : "false");
    case Kind::UInt: return fmt::format("integer `{}`", A::uint(n));
    case Kind::Int: return fmt::format("integer `{}`", A::sint(n));
    case Kind::Double: return fmt::format("floating point `{}`", float_text(A::real(n)));
    case Kind::String: return "string " + internal::debug_quoted(A::string(n));
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "value";
}

// One name gives "`Blake3`", two give "`Serial` or `Parallel`", and three give "one of `Never`,
// `AnyCard`, `AllowList`". An empty list would leave just "one of ".
std::string expected_names(std::span<const std::string_view> names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

template <class E>
std::string unknown_variant(std::string_view text) {
  return fmt::format("unknown variant `{}`, expected {}", text, expected_names(enum_names<E>()));
}

// ---- The reader -------------------------------------------------------------------------

template <class A>
class Reader {
 public:
  using Node = typename A::Node;

  // A field of a record: its key, whether it is required, and how its value is read.
  template <class T>
  struct Field {
    // The place of a Field in its table is also its position when the record is given as an array,
    // so reordering a table changes which element fills which member.
    std::string_view key;
    // An absent field that is not required keeps the default that the record's own member
    // initializer gave it.
    bool required;
    // Takes the reader as a parameter rather than capturing it, so the tables can be built by
    // static functions.
    std::function<Read<void>(Reader&, const Node&, T&)> read;
  };

  // The pointer is kept, so the parse result must outlive the reader. It is null for ValueInput.
  explicit Reader(const std::optional<json::ParseError>* syntax) : syntax_(syntax) {}

  Read<AppConfig> app_config(const Node& n) { return record<AppConfig>(n, "AppConfig", app_fields()); }
  Read<PipelineConfig> pipeline(const Node& n) {
    return record<PipelineConfig>(n, "PipelineConfig", pipeline_fields());
  }

  // The syntax error that ends the partial tree; met when the reader reaches an open container.
  tl::unexpected<ReadError> syntax() const {
    // The first dereference needs a non-null pointer and the second an error present. Callers meet
    // both by coming here after complete() was false for a node of the text tree.
    const json::ParseError& e = **syntax_;
    return error(e.message, e.position);
  }

 private:
  tl::unexpected<ReadError> invalid_type(const Node& n, std::string_view wanted) const {
    return error(fmt::format("invalid type: {}, expected {}", found<A>(n), wanted), A::at(n));
  }

  // Records in object or sequence form.
  template <class T>
  Read<T> record(const Node& n, std::string_view type_name, const std::vector<Field<T>>& fields) {
    if (A::kind(n) == Kind::Object) return record_object<T>(n, fields);
    if (A::kind(n) == Kind::Array) return record_sequence<T>(n, type_name, fields);
    return invalid_type(n, fmt::format("struct {}", type_name));
  }

  // Reads the members in input order and then looks for gaps. Unknown keys are skipped, a repeated
  // known key fails, and a missing key fails when required. `skip_key` is a key the caller has
  // already dealt with; empty means none.
  template <class T>
  Read<T> record_object(const Node& n, const std::vector<Field<T>>& fields, std::string_view skip_key = {}) {
    T out{};
    std::vector<bool> seen(fields.size(), false);
    auto r =
        A::each_member(n, [&](std::string_view key, std::optional<Position> key_at, const Node& value) -> Read<void> {
          if (!skip_key.empty() && key == skip_key) return {};
          const auto it = std::find_if(fields.begin(), fields.end(), [&](const Field<T>& f) { return f.key == key; });
          if (it == fields.end()) {
            // An ignored value still has to be whole: if the syntax error lies inside it, the
            // reader reports that error here instead of passing over it.
            if (!A::complete(value)) return syntax();
            return {};
          }
          const std::size_t index = static_cast<std::size_t>(it - fields.begin());
          if (seen[index]) return error(fmt::format("duplicate field `{}`", key), key_at);
          seen[index] = true;
          return it->read(*this, value, out);
        });
    if (!r) return tl::unexpected(r.error());
    // Tested before the search for missing fields: a text cut off after "auto_import" then reports
    // its syntax error and not a missing `organize`, which might have followed.
    if (!A::complete(n)) return syntax();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!seen[i] && fields[i].required) return error(fmt::format("missing field `{}`", fields[i].key), A::end(n));
    }
    return out;
  }

  template <class T>
  Read<T> record_sequence(const Node& n, std::string_view type_name, const std::vector<Field<T>>& fields) {
    T out{};
    const std::size_t count = A::size(n);
    for (std::size_t i = 0; i < std::min(count, fields.size()); ++i) {
      auto r = fields[i].read(*this, A::item(n, i), out);
      if (!r) return tl::unexpected(r.error());
    }
    if (count > fields.size()) {
      // The choice has to be made at compile time: `begin` is a position in a text node, and for
      // an nlohmann value the same expression would not compile.
      if constexpr (A::kText) {
        return error("trailing characters", A::item(n, fields.size()).begin);
      } else {
        return error(fmt::format("invalid length {}, expected fewer elements in array", count), std::nullopt);
      }
    }
    if (!A::complete(n)) return syntax();
    // `count` is at most fields.size() here, so the start iterator is in range. A short array
    // passes when the rest is optional: of AppConfig's 8 fields the first 3 are required, so 3
    // elements are enough and 2 give "invalid length 2, expected struct AppConfig with 8
    // elements".
    const bool required_left = std::any_of(fields.begin() + static_cast<std::ptrdiff_t>(count), fields.end(),
                                           [](const Field<T>& f) { return f.required; });
    if (required_left) {
      return error(
          fmt::format("invalid length {}, expected struct {} with {} elements", count, type_name, fields.size()),
          A::end(n));
    }
    return out;
  }

  // ---- Field values ----

  Read<bool> boolean(const Node& n) {
    if (A::kind(n) != Kind::Bool) return invalid_type(n, "a boolean");
    return A::boolean(n);
  }

  Read<std::uint32_t> u32(const Node& n) {
    const Kind kind = A::kind(n);
    if (kind == Kind::UInt) {
      // 4294967295 is the largest value taken; 4294967296 is refused here instead of wrapping to 0
      // in the cast.
      if (A::uint(n) > UINT32_MAX)
        return error(fmt::format("invalid value: integer `{}`, expected u32", A::uint(n)), A::at(n));
      return static_cast<std::uint32_t>(A::uint(n));
    }
    if (kind == Kind::Int) {
      if (A::sint(n) < 0) return error(fmt::format("invalid value: integer `{}`, expected u32", A::sint(n)), A::at(n));
      return static_cast<std::uint32_t>(A::sint(n));
    }
    return invalid_type(n, "u32");
  }

  Read<std::string> string(const Node& n) {
    if (A::kind(n) != Kind::String) return invalid_type(n, "a string");
    return A::string(n);
  }

  Read<std::optional<std::string>> optional_string(const Node& n) {
    // Null and an absent field both come out as no selection, and optional_text writes no
    // selection as null.
    if (A::kind(n) == Kind::Null) return std::optional<std::string>();
    auto s = string(n);
    if (!s) return tl::unexpected(s.error());
    return std::optional<std::string>(std::move(*s));
  }

  // `generic` is false only for the text reader outside a step, where the value is read
  // as it streams by rather than from a buffered value.
  template <class E>
  Read<E> enumeration(const Node& n, bool generic) {
    const Kind kind = A::kind(n);
    // Two forms are accepted: the name as a string, "Serial", or an object with that name as its
    // key and null as its value, {"Serial": null}.
    if (kind == Kind::String) {
      if (auto v = enum_named<E>(A::string(n))) return *v;
      return error(unknown_variant<E>(A::string(n)), A::at(n));
    }
    if (kind != Kind::Object) {
      if (generic) return invalid_type(n, "string or map");
      return error("expected value", A::at(n));
    }
    if (!A::complete(n)) return syntax();
    const std::size_t count = A::member_count(n);
    if (generic && count != 1) return error("invalid value: map, expected map with a single key", A::at(n));
    if (count == 0) return error("expected value", A::end(n));
    std::optional<E> result;
    std::size_t index = 0;
    auto r =
        A::each_member(n, [&](std::string_view key, std::optional<Position> key_at, const Node& value) -> Read<void> {
          // The streamed form checks a second key as it arrives, so a bad first name or value is
          // reported before the surplus key.
          if (index++ > 0) return error("expected value", key_at);
          result = enum_named<E>(key);
          if (!result) return error(unknown_variant<E>(key), key_at);
          if (A::kind(value) != Kind::Null) return invalid_type(value, "unit");
          return {};
        });
    if (!r) return tl::unexpected(r.error());
    // Always set here: the object had at least one member, and the callback returned an error for
    // a name it could not resolve.
    return *result;
  }

  template <class T, class F>
  Read<std::vector<T>> list(const Node& n, F&& read_item) {
    if (A::kind(n) != Kind::Array) return invalid_type(n, "a sequence");
    std::vector<T> out;
    // Elements are read before completeness is tested, so a fault in an earlier element takes
    // precedence over the syntax error that cut the list short.
    for (std::size_t i = 0; i < A::size(n); ++i) {
      auto item = read_item(A::item(n, i));
      if (!item) return tl::unexpected(item.error());
      out.push_back(std::move(*item));
    }
    if (!A::complete(n)) return syntax();
    return out;
  }

  // A file filter is taken whole as a generic value: repeated keys are resolved to the
  // last one, and errors stand at the end of the value.
  Read<FileFilter> file_filter(const Node& n) {
    if (!A::complete(n)) return syntax();
    auto r = file_filter_value(n);
    // Replaces any position the inner error carried. A syntax error has already left above with
    // its own position.
    if (!r && A::kText) r.error().at = A::end(n);
    return r;
  }

  Read<FileFilter> file_filter_value(const Node& n) {
    if (A::kind(n) == Kind::String) {
      const std::string& s = A::string(n);
      // Relies on all four defaults of FileFilter being true. The shorthands after it list jpeg,
      // raw, sidecar, video in that order, so "RawOnly" also turns video off.
      if (s == "All") return FileFilter{};
      if (s == "JpegOnly") return FileFilter{true, false, false, false};
      if (s == "RawOnly") return FileFilter{false, true, false, false};
      if (s == "SidecarsOnly") return FileFilter{false, false, true, false};
      return error(fmt::format("unknown FileFilter variant: {}", s), std::nullopt);
    }
    if (A::kind(n) != Kind::Object) return error("expected object or string for FileFilter", std::nullopt);
    // The index in this array ties together `last`, `flags` and the member order of FileFilter, so
    // these orders must stay equal.
    constexpr std::array<std::string_view, 4> keys{"jpeg", "raw", "sidecar", "video"};
    std::array<const Node*, 4> last{};
    (void)A::each_member(n, [&](std::string_view key, std::optional<Position>, const Node& value) -> Read<void> {
      for (std::size_t i = 0; i < keys.size(); ++i) {
        // Overwriting the pointer makes the last repeat win. An earlier value is never
        // type-checked: with "jpeg" given as 1 and then as true, the flag reads as true.
        if (key == keys[i]) last[i] = &value;
      }
      return {};
    });
    std::array<bool, 4> flags{true, true, true, true};
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (!last[i]) continue;
      if (A::kind(*last[i]) != Kind::Bool) return invalid_type(*last[i], "a boolean");
      flags[i] = A::boolean(*last[i]);
    }
    // The first three keys are required and "video" is not; without it the flag stays true. A
    // wrong type has already been reported by now, ahead of a missing key.
    for (std::size_t i = 0; i < 3; ++i) {
      if (!last[i]) return error(fmt::format("missing field `{}`", keys[i]), std::nullopt);
    }
    return FileFilter{flags[0], flags[1], flags[2], flags[3]};
  }

  // A step is taken whole before it is interpreted, so "type" may stand anywhere; its
  // errors stand at the end of the step.
  Read<PipelineStep> step(const Node& n) {
    if (!A::complete(n)) return syntax();
    // enum_field consults this while the step's fields are read. It must be cleared again before
    // the pipeline's own time_priority is read, so no return may stand between the two
    // assignments. A plain bool is enough because a step holds no other step.
    in_step_ = true;
    auto r = step_value(n);
    in_step_ = false;
    if (!r && A::kText) r.error().at = A::end(n);
    return r;
  }

  Read<PipelineStep> step_value(const Node& n) {
    if (A::kind(n) == Kind::Object) {
      // The members are walked twice: this pass finds "type" wherever it stands, and record_object
      // reads the rest once the variant is known.
      const Node* tag = nullptr;
      auto r = A::each_member(n, [&](std::string_view key, std::optional<Position>, const Node& value) -> Read<void> {
        if (key != "type") return {};
        if (tag) return error("duplicate field `type`", std::nullopt);
        tag = &value;
        return {};
      });
      if (!r) return tl::unexpected(r.error());
      if (!tag) return error("missing field `type`", std::nullopt);
      auto variant = step_variant(*tag);
      if (!variant) return tl::unexpected(variant.error());
      if (!*variant) return PipelineStep(DeleteFromSource{});
      auto copy = record_object<CopyToDirectory>(n, copy_fields(), "type");
      if (!copy) return tl::unexpected(copy.error());
      return PipelineStep(std::move(*copy));
    }
    if (A::kind(n) == Kind::Array) {
      // In the array form the tag is element 0 and the copy fields follow in table order.
      if (A::size(n) == 0) return error("missing field `type`", std::nullopt);
      auto variant = step_variant(A::item(n, 0));
      if (!variant) return tl::unexpected(variant.error());
      if (!*variant) return PipelineStep(DeleteFromSource{});
      const std::size_t given = A::size(n) - 1;
      // Two is the number of required copy fields. ["CopyToDirectory", "/photos"] has `given` = 1
      // and is refused; with two, the remaining five fields keep their defaults.
      if (given < 2) {
        return error(
            fmt::format("invalid length {}, expected struct variant PipelineStep::CopyToDirectory with 7 elements",
                        given),
            std::nullopt);
      }
      // Seven is the size of copy_fields, and this test is what keeps fields[i] below in range, so
      // a field added to or taken from the table must be matched here.
      if (given > 7)
        return error(fmt::format("invalid length {}, expected 7 elements in sequence", given), std::nullopt);
      CopyToDirectory copy;
      const auto fields = copy_fields();
      for (std::size_t i = 0; i < given; ++i) {
        auto r = fields[i].read(*this, A::item(n, i + 1), copy);
        if (!r) return tl::unexpected(r.error());
      }
      return PipelineStep(std::move(copy));
    }
    return invalid_type(n, "internally tagged enum PipelineStep");
  }

  // True for CopyToDirectory, false for DeleteFromSource.
  Read<bool> step_variant(const Node& tag) {
    if (A::kind(tag) != Kind::String) return invalid_type(tag, "variant identifier");
    const std::string& s = A::string(tag);
    if (s == "CopyToDirectory") return true;
    if (s == "DeleteFromSource") return false;
    return error(fmt::format("unknown variant `{}`, expected `CopyToDirectory` or `DeleteFromSource`", s),
                 std::nullopt);
  }

  // ---- Field tables ----

  template <class T, class V>
  static Field<T> field(std::string_view key, bool required, V T::*member, Read<V> (Reader::*read)(const Node&)) {
    // Captures the two member pointers by value, so the Field stays usable after this function
    // returns. When the read fails, the record's member is left as it was.
    return {key, required, [member, read](Reader& r, const Node& n, T& out) -> Read<void> {
              auto v = (r.*read)(n);
              if (!v) return tl::unexpected(v.error());
              out.*member = std::move(*v);
              return {};
            }};
  }

  template <class T, class E>
  static Field<T> enum_field(std::string_view key, bool required, E T::*member) {
    return {key, required, [member](Reader& r, const Node& n, T& out) -> Read<void> {
              // in_step_ is looked up when the value is read, not when the table is built.
              // nlohmann input always takes the generic path, its values being parsed already.
              auto v = r.enumeration<E>(n, !A::kText || r.in_step_);
              if (!v) return tl::unexpected(v.error());
              out.*member = *v;
              return {};
            }};
  }

  template <class T, class Item, class F>
  static Field<T> list_field(std::string_view key, bool required, std::vector<Item> T::*member, F read_item) {
    return {key, required, [member, read_item](Reader& r, const Node& n, T& out) -> Read<void> {
              auto v = r.list<Item>(n, [&](const Node& item) { return read_item(r, item); });
              if (!v) return tl::unexpected(v.error());
              out.*member = std::move(*v);
              return {};
            }};
  }

  // The two required fields must come first: step_value accepts an array once two values follow
  // the tag.
  static std::vector<Field<CopyToDirectory>> copy_fields() {
    using C = CopyToDirectory;
    return {
        field<C, std::string>("destination_root", true, &C::destination_root, &Reader::string),
        field<C, std::string>("path_template", true, &C::path_template, &Reader::string),
        field<C, FileFilter>("file_filter", false, &C::file_filter, &Reader::file_filter),
        enum_field<C>("copy_priority", false, &C::copy_priority),
        enum_field<C>("duplicate_strategy", false, &C::duplicate_strategy),
        enum_field<C>("transfer_mode", false, &C::transfer_mode),
        field<C, bool>("enabled", false, &C::enabled, &Reader::boolean),
    };
  }

  // `time_priority` is optional by key, but the last field is required, so an array must give all
  // seven elements.
  static std::vector<Field<PipelineConfig>> pipeline_fields() {
    using P = PipelineConfig;
    return {
        list_field<P, PipelineStep>("steps", true, &P::steps, [](Reader& r, const Node& n) { return r.step(n); }),
        field<P, bool>("enabled", true, &P::enabled, &Reader::boolean),
        enum_field<P>("time_priority", false, &P::time_priority),
        field<P, bool>("auto_delete_after_verify", true, &P::auto_delete_after_verify, &Reader::boolean),
        field<P, bool>("notify_on_start", true, &P::notify_on_start, &Reader::boolean),
        field<P, bool>("notify_on_complete", true, &P::notify_on_complete, &Reader::boolean),
        field<P, bool>("notify_on_error", true, &P::notify_on_error, &Reader::boolean),
    };
  }

  // The last required field is the fourth, so an array of 4 to 7 elements is accepted. As an
  // object, a record without "log_max_size_mb" gets 100.
  static std::vector<Field<GeneralConfig>> general_fields() {
    using G = GeneralConfig;
    return {
        enum_field<G>("checksum_algorithm", true, &G::checksum_algorithm),
        field<G, std::uint32_t>("log_retention_days", true, &G::log_retention_days, &Reader::u32),
        field<G, std::uint32_t>("log_max_size_mb", false, &G::log_max_size_mb, &Reader::u32),
        field<G, bool>("confirm_before_delete", true, &G::confirm_before_delete, &Reader::boolean),
        field<G, bool>("start_on_boot", false, &G::start_on_boot, &Reader::boolean),
        field<G, bool>("onboarding_completed", false, &G::onboarding_completed, &Reader::boolean),
        enum_field<G>("import_mode", false, &G::import_mode),
    };
  }

  Read<GeneralConfig> general(const Node& n) { return record<GeneralConfig>(n, "GeneralConfig", general_fields()); }

  Read<Profile> profile(const Node& n) {
    return record<Profile>(n, "Profile",
                           {
                               field<Profile, std::string>("name", true, &Profile::name, &Reader::string),
                               field<Profile, PipelineConfig>("config", true, &Profile::config, &Reader::pipeline),
                           });
  }

  Read<AllowedCard> allowed_card(const Node& n) {
    using C = AllowedCard;
    return record<C>(n, "AllowedCard",
                     {
                         field<C, std::string>("volume_serial", true, &C::volume_serial, &Reader::string),
                         field<C, std::string>("label", true, &C::label, &Reader::string),
                     });
  }

  // An object with just the first three keys is accepted: the mode is then Never, both lists are
  // empty and no profile is selected.
  static std::vector<Field<AppConfig>> app_fields() {
    using C = AppConfig;
    return {
        field<C, PipelineConfig>("auto_import", true, &C::auto_import, &Reader::pipeline),
        field<C, PipelineConfig>("organize", true, &C::organize, &Reader::pipeline),
        field<C, GeneralConfig>("general", true, &C::general, &Reader::general),
        enum_field<C>("auto_import_mode", false, &C::auto_import_mode),
        list_field<C, AllowedCard>("allowed_cards", false, &C::allowed_cards,
                                   [](Reader& r, const Node& n) { return r.allowed_card(n); }),
        list_field<C, Profile>("profiles", false, &C::profiles, [](Reader& r, const Node& n) { return r.profile(n); }),
        field<C, std::optional<std::string>>("auto_import_profile", false, &C::auto_import_profile,
                                             &Reader::optional_string),
        field<C, std::optional<std::string>>("organize_profile", false, &C::organize_profile, &Reader::optional_string),
    };
  }

  const std::optional<json::ParseError>* syntax_;
  bool in_step_ = false;
};

std::string message_of(const ReadError& e) {
  if (!e.at) return e.message;
  return fmt::format("{} at line {} column {}", e.message, e.at->line, e.at->column);
}

// ---- Writers ----------------------------------------------------------------------------

nlohmann::ordered_json filter_json(const FileFilter& f) {
  return {{"jpeg", f.jpeg}, {"raw", f.raw}, {"sidecar", f.sidecar}, {"video", f.video}};
}

nlohmann::ordered_json step_json(const PipelineStep& step) {
  // nlohmann makes an object of a list whose elements are all pairs starting with a string, so
  // this one pair becomes {"type": "DeleteFromSource"}.
  if (std::holds_alternative<DeleteFromSource>(step)) return {{"type", "DeleteFromSource"}};
  const auto& c = std::get<CopyToDirectory>(step);
  return {
      {"type", "CopyToDirectory"},
      {"destination_root", c.destination_root},
      {"path_template", c.path_template},
      {"file_filter", filter_json(c.file_filter)},
      {"copy_priority", name(c.copy_priority)},
      {"duplicate_strategy", name(c.duplicate_strategy)},
      {"transfer_mode", name(c.transfer_mode)},
      {"enabled", c.enabled},
  };
}

nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
  // The key is written with null instead of being left out.
  if (!text) return nullptr;
  return *text;
}

// Invalid UTF-8 in a text becomes U+FFFD, so writing never fails.
std::string dump(const nlohmann::ordered_json& value, int indent) {
  // The `false` keeps non-ASCII letters as UTF-8 instead of escaping them, and the replace handler
  // takes the place of the default one, which throws on invalid UTF-8. An indent of -1 puts
  // everything on one line.
  return value.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

nlohmann::ordered_json to_json_value(const PipelineConfig& p) {
  // Made an array explicitly: a default value is null and would stay null with no steps, and the
  // list reader refuses null.
  auto steps = nlohmann::ordered_json::array();
  for (const PipelineStep& step : p.steps) steps.push_back(step_json(step));
  return {
      {"steps", std::move(steps)},
      {"enabled", p.enabled},
      {"time_priority", name(p.time_priority)},
      {"auto_delete_after_verify", p.auto_delete_after_verify},
      {"notify_on_start", p.notify_on_start},
      {"notify_on_complete", p.notify_on_complete},
      {"notify_on_error", p.notify_on_error},
  };
}

nlohmann::ordered_json to_json_value(const AppConfig& c) {
  auto cards = nlohmann::ordered_json::array();
  for (const AllowedCard& card : c.allowed_cards) {
    cards.push_back({{"volume_serial", card.volume_serial}, {"label", card.label}});
  }
  auto profiles = nlohmann::ordered_json::array();
  for (const Profile& profile : c.profiles) {
    profiles.push_back({{"name", profile.name}, {"config", to_json_value(profile.config)}});
  }
  const GeneralConfig& g = c.general;
  // ordered_json keeps the insertion order, so the keys are written in the order listed here,
  // which is also that of app_fields.
  return {
      {"auto_import", to_json_value(c.auto_import)},
      {"organize", to_json_value(c.organize)},
      {"general",
       {
           {"checksum_algorithm", name(g.checksum_algorithm)},
           {"log_retention_days", g.log_retention_days},
           {"log_max_size_mb", g.log_max_size_mb},
           {"confirm_before_delete", g.confirm_before_delete},
           {"start_on_boot", g.start_on_boot},
           {"onboarding_completed", g.onboarding_completed},
           {"import_mode", name(g.import_mode)},
       }},
      {"auto_import_mode", name(c.auto_import_mode)},
      {"allowed_cards", std::move(cards)},
      {"profiles", std::move(profiles)},
      {"auto_import_profile", optional_text(c.auto_import_profile)},
      {"organize_profile", optional_text(c.organize_profile)},
  };
}

std::string AppConfig::to_pretty_json() const { return dump(to_json_value(*this), 2); }

std::string AppConfig::to_json() const { return dump(to_json_value(*this), -1); }

Result<AppConfig> AppConfig::from_text(std::string_view text) {
  const json::Document doc = json::parse_document(text);
  Reader<TextInput> reader(&doc.error);
  const bool root_is_container = doc.root.kind == Kind::Array || doc.root.kind == Kind::Object;
  // An incomplete scalar root would be judged as a value and could give a misleading type error,
  // so the syntax error is returned directly. A cut-off container goes on to the reader, which may
  // find an earlier fault in the part that was parsed.
  if (!doc.root.complete && !root_is_container) return fail(doc.error->to_string());
  auto config = reader.app_config(doc.root);
  if (!config) return fail(message_of(config.error()));
  // Left over when the root itself is whole, such as for text after its closing brace. The content
  // is judged first, so a bad field wins over this error.
  if (doc.error) return fail(doc.error->to_string());
  return std::move(*config);
}

Result<AppConfig> AppConfig::from_command_arg(const nlohmann::json& value) {
  Reader<ValueInput> reader(nullptr);
  auto config = reader.app_config(value);
  if (!config) return fail(config.error().message);
  return std::move(*config);
}

// Steps are returned as given: DeleteFromSource and Move steps are not migrated here, and nothing
// is validated.
Result<PipelineConfig> PipelineConfig::from_command_arg(const nlohmann::json& value) {
  Reader<ValueInput> reader(nullptr);
  auto pipeline = reader.pipeline(value);
  if (!pipeline) return fail(pipeline.error().message);
  return std::move(*pipeline);
}

}  // namespace quarvelline
