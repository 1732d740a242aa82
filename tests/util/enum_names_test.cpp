/*
 * Checks the lookups between enum values and names, which both read a table supplied by
 * specializing EnumNames, and the compile-time test for repeated names in such a table.
 */
#include "util/enum_names.h"

#include <gtest/gtest.h>

namespace quarvelline {

enum class Shade { Light, Dark, Unlisted };
enum class Twice { A, B };

template <>
struct EnumNames<Shade> {
  static constexpr std::array<EnumName<Shade>, 2> table{{{Shade::Light, "Light"}, {Shade::Dark, "Dark"}}};
};
template <>
struct EnumNames<Twice> {
  // Both values carry the name "A" on purpose, so that the uniqueness check has something to
  // reject.
  static constexpr std::array<EnumName<Twice>, 2> table{{{Twice::A, "A"}, {Twice::B, "A"}}};
};

namespace {

static_assert(enum_names_are_unique<Shade>());
static_assert(!enum_names_are_unique<Twice>());

TEST(EnumNames, NamesAndValuesComeFromOneList) {
  EXPECT_EQ(enum_name(Shade::Dark), "Dark");
  EXPECT_EQ(enum_name(Shade::Unlisted), "?");
  EXPECT_EQ(enum_named<Shade>("Light"), Shade::Light);
  // Matching is exact in case and spaces, and the "?" given for an unlisted value does not convert
  // back.
  for (const auto& name : {"light", "Dark ", "", "?"}) {
    EXPECT_EQ(enum_named<Shade>(name), std::nullopt) << name;
  }
  EXPECT_EQ(enum_names<Shade>(), (std::array<std::string_view, 2>{"Light", "Dark"}));
}

}  // namespace
}  // namespace quarvelline
