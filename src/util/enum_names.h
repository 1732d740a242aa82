// Names of enumerators that are written and read back (configuration values, RAW formats by
// extension): each value is listed once with its name in a specialisation of EnumNames, and
// both directions are looked up in that one list. A name that is only ever written (log
// levels, run states, activity categories) stays a switch instead, where the compiler reports
// a missing case. Pure; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace quarvelline {

template <class E>
struct EnumName {
  E value;
  std::string_view name;
};

// Specialised beside the enumeration's readers and writers:
//   template <> struct EnumNames<Colour> {
//     static constexpr std::array<EnumName<Colour>, 2> table{{{Colour::Red, "Red"}, {Colour::Blue, "Blue"}}};
//   };
template <class E>
struct EnumNames;

// The name of `value`; "?" for a value that is not listed.
template <class E>
constexpr std::string_view enum_name(E value) {
  for (const EnumName<E>& entry : EnumNames<E>::table) {
    if (entry.value == value) return entry.name;
  }
  return "?";
}

// The value named exactly `name` (letter case counts); nothing for an unknown name.
template <class E>
constexpr std::optional<E> enum_named(std::string_view name) {
  for (const EnumName<E>& entry : EnumNames<E>::table) {
    if (entry.name == name) return entry.value;
  }
  return std::nullopt;
}

// Every name, in the order of the list.
template <class E>
constexpr auto enum_names() {
  constexpr auto& table = EnumNames<E>::table;
  std::array<std::string_view, table.size()> names{};
  for (std::size_t i = 0; i < table.size(); ++i) names[i] = table[i].name;
  return names;
}

// For a static_assert beside each list: no value and no name is listed twice, so the two
// directions are inverses of each other.
template <class E>
constexpr bool enum_names_are_unique() {
  constexpr auto& table = EnumNames<E>::table;
  for (std::size_t i = 0; i < table.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (table[i].value == table[j].value || table[i].name == table[j].name) return false;
    }
  }
  return true;
}

}  // namespace quarvelline
