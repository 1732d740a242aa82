/*
 * Checks the rules a configuration must meet and the exact message for the first one it breaks.
 * validate_path_template is tested on its own with bare strings, then AppConfig::validate on a
 * passing configuration that each case changes. As just one problem is reported, many cases break
 * two rules at once to pin down which is looked at first.
 */
#include <gtest/gtest.h>

#include "config/config.h"

namespace quarvelline {
namespace {

// The defaults describe an enabled copy step with a sound template, so a call spells out only what
// its case is about.
CopyToDirectory copy_step(std::string root, std::string path_template = "{year}",
                          TransferMode mode = TransferMode::Copy, bool enabled = true) {
  CopyToDirectory step;
  step.destination_root = std::move(root);
  step.path_template = std::move(path_template);
  step.transfer_mode = mode;
  step.enabled = enabled;
  return step;
}

// A configuration that passes; each case breaks it in one or more places.
AppConfig valid_config() {
  AppConfig config = AppConfig::built_in();
  // Replaces the built-in steps, whose first destination is empty and would fail.
  config.auto_import.steps = {copy_step("/photos")};
  return config;
}

// Only an entirely empty template is refused as empty; blanks and a stray '}' pass as ordinary
// text.
TEST(ConfigValidate, PathTemplates) {
  struct Case {
    std::string templ;
    std::string message;  // empty: passes
  };
  // Positions start at 0 and count characters, not bytes: "é" takes two bytes, yet the brace in
  // "é/{x" is at 2. A second '{' before the closing brace makes the first one unclosed. An
  // unclosed brace is reported ahead of unknown names, and those are listed in order with repeats,
  // so "{}" adds an empty name after the colon.
  const Case cases[] = {
      {"", "Path template cannot be empty"},
      {"   ", ""},
      {"}{year}", ""},
      {"{year}/{month}/{day}/{original_filename}.{original_extension}", ""},
      {"{year}/{month", "Unclosed '{' at position 7"},
      {"{year/{month}", "Unclosed '{' at position 0"},
      {"\xC3\xA9/{x", "Unclosed '{' at position 2"},
      {"{a{b}", "Unclosed '{' at position 0"},
      {"{foo}/{unclosed", "Unclosed '{' at position 6"},
      {"{foo}/{year}/{bar}/{foo}", "Unknown template variables: foo, bar, foo"},
      {"{}", "Unknown template variables: "},
      {"{Year}", "Unknown template variables: Year"},
      {"{a\\b}", "Unknown template variables: a\\b"},
  };
  for (const Case& c : cases) {
    auto r = validate_path_template(c.templ);
    if (c.message.empty()) {
      EXPECT_TRUE(r) << c.templ << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.templ;
      EXPECT_EQ(r.error(), c.message) << c.templ;
    }
  }
}

// Within a step the template is checked before the destination, and step 1 is finished before step
// 2. The number of Move steps is looked at after the steps themselves. The organize pipeline comes
// before log_max_size_mb, and that before the profiles.
TEST(ConfigValidate, FirstProblemWinsInOrder) {
  struct Case {
    std::string name;
    // Receives the passing configuration and may alter it or replace it entirely.
    std::function<void(AppConfig&)> change;
    std::string message;  // empty: passes
  };
  const Case cases[] = {
      {"valid", [](AppConfig&) {}, ""},
      {"built-in", [](AppConfig& c) { c = AppConfig::built_in(); },
       "Auto-import destination 1: pick a destination folder before saving"},
      {"delete step keeps its number",
       [](AppConfig& c) {
         // Numbers count every step in the list, so the copy step after a delete step is step 2.
         c.auto_import.steps = {DeleteFromSource{}, copy_step("/p", "")};
       },
       "Auto-import step 2: Path template cannot be empty"},
      {"template before destination", [](AppConfig& c) { c.auto_import.steps = {copy_step("", "{x")}; },
       "Auto-import step 1: Unclosed '{' at position 0"},
      {"step 1 before step 2",
       [](AppConfig& c) {
         c.auto_import.steps = {copy_step(""), copy_step("/p", "{nope}")};
       },
       "Auto-import destination 1: pick a destination folder before saving"},
      {"blank destination", [](AppConfig& c) { c.auto_import.steps = {copy_step("   ")}; },
       "Auto-import destination 1: pick a destination folder before saving"},
      {"relative destination",
       [](AppConfig& c) {
         c.organize.steps = {copy_step("Pictures")};
         c.organize.enabled = true;
       },
       "Organize destination 1: the folder must be a full path, starting with /: Pictures"},
      {"home not spelt out",
       [](AppConfig& c) {
         // Validation does not expand "~"; it has to be replaced before this point, or the path
         // counts as relative.
         c.auto_import.steps = {copy_step("/a"), copy_step("~/Pictures")};
       },
       "Auto-import destination 2: the folder must be a full path, starting with /: ~/Pictures"},
      {"the root", [](AppConfig& c) { c.auto_import.steps = {copy_step("/")}; },
       "Auto-import destination 1: the root folder / cannot be a destination; choose a folder inside it"},
      {"the root spelt long", [](AppConfig& c) { c.auto_import.steps = {copy_step("//./..")}; },
       "Auto-import destination 1: the root folder / cannot be a destination; choose a folder inside it"},
      {"a disabled step is not looked at",
       [](AppConfig& c) {
         c.auto_import.steps = {copy_step("/a"), copy_step("rel", "{year}", TransferMode::Copy, false)};
       },
       ""},
      {"disabled step may be empty",
       [](AppConfig& c) { c.auto_import.steps = {copy_step("", "{year}", TransferMode::Copy, false)}; }, ""},
      {"disabled pipeline may be empty",
       [](AppConfig& c) {
         // Switching off the whole pipeline lifts the need for a destination, just as switching
         // off one step does.
         c.auto_import.steps = {copy_step("")};
         c.auto_import.enabled = false;
       },
       ""},
      {"two moves, one disabled",
       [](AppConfig& c) {
         // A disabled Move step still counts towards the limit of one, although its empty
         // destination is ignored.
         c.organize.steps = {copy_step("/a", "{year}", TransferMode::Move),
                             copy_step("", "{year}", TransferMode::Move, false)};
       },
       "Organize: only one Move step is allowed per pipeline (found 2)"},
      {"one move", [](AppConfig& c) { c.organize.steps = {copy_step("/a", "{year}", TransferMode::Move)}; }, ""},
      {"move count after templates",
       [](AppConfig& c) {
         // Two Move steps would break the limit as well, but the unknown variable in step 3 is
         // reported first.
         c.organize.steps = {copy_step("/a", "{year}", TransferMode::Move),
                             copy_step("/a", "{year}", TransferMode::Move), copy_step("/a", "{x}")};
       },
       "Organize step 3: Unknown template variables: x"},
      {"log size", [](AppConfig& c) { c.general.log_max_size_mb = 0; }, "log_max_size_mb must be at least 1"},
      {"log size before profiles",
       [](AppConfig& c) {
         c.general.log_max_size_mb = 0;
         c.profiles = {Profile{" ", c.auto_import}};
       },
       "log_max_size_mb must be at least 1"},
      {"organize before log size",
       [](AppConfig& c) {
         c.general.log_max_size_mb = 0;
         c.organize.steps = {copy_step("/a", "")};
       },
       "Organize step 1: Path template cannot be empty"},
      {"blank profile name",
       [](AppConfig& c) {
         c.profiles = {Profile{" ", c.auto_import}};
       },
       "Profile 1 has an empty name"},
      {"names differing in space or case",
       [](AppConfig& c) {
         // Names are compared exactly: neither trailing spaces nor case are evened out, so these
         // three are distinct.
         c.profiles = {Profile{"A", c.auto_import}, Profile{"A ", c.auto_import}, Profile{"a", c.auto_import}};
       },
       ""},
      {"repeated name",
       [](AppConfig& c) {
         c.profiles = {Profile{"A", c.auto_import}, Profile{"A", c.auto_import}};
       },
       "Duplicate profile name: 'A'"},
      {"profile 1 complete before profile 2",
       [](AppConfig& c) {
         // The first profile's steps are checked before the second profile's name, and the message
         // quotes " A" with its leading space.
         PipelineConfig bad = c.auto_import;
         bad.steps = {copy_step(" ")};
         c.profiles = {Profile{" A", bad}, Profile{"", c.auto_import}};
       },
       "Profile ' A' destination 1: pick a destination folder before saving"},
      {"second profile blank",
       [](AppConfig& c) {
         // U+3000 is a wide space outside ASCII, so the test for a blank name must know Unicode
         // white space.
         c.profiles = {Profile{"A", c.auto_import}, Profile{"\u3000", c.auto_import}};
       },
       "Profile 2 has an empty name"},
  };
  for (const Case& c : cases) {
    AppConfig config = valid_config();
    c.change(config);
    // Copied after the change, for the comparison at the end of the loop: validate() must only
    // judge, not trim names or rewrite paths.
    const AppConfig before = config;
    auto r = config.validate();
    if (c.message.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.message) << c.name;
    }
    EXPECT_EQ(config, before);
  }
}

}  // namespace
}  // namespace quarvelline
