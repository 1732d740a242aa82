/*
 * Pins the JSON form of the configuration: what the writers emit, what the readers accept, and the
 * message for refused input. Most reader tests start from config_text, a valid document with
 * replaceable slots, and change it before reading. AppConfig::from_text works on raw text and
 * reports positions, while from_command_arg takes a value that nlohmann has already parsed, so
 * duplicate keys and positions are gone by then. That difference explains why some faults have two
 * wordings. The remaining tests cover profile selection, debug text and damaged input.
 */
#include <random>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "config/config_json.h"

namespace quarvelline {
namespace {

// A small valid configuration with three slots: the import pipeline's one step, the body of
// "general" and extra top-level members.
std::string config_text(
    std::string_view step = R"({"type": "CopyToDirectory", "destination_root": "/d", "path_template": "{year}"})",
    std::string_view general =
        R"("checksum_algorithm": "Blake3", "log_retention_days": 30, "confirm_before_delete": true)",
    std::string_view extra = "") {
  // Doubled braces are fmt escapes for single ones, so the `general` slot sits between one pair of
  // braces. Arguments are inserted untouched and need no doubling. `extra` follows the closing
  // brace of `general`, so it has to bring its own leading comma. The result spans three lines,
  // which the position tests rely on.
  return fmt::format(
      R"({{"auto_import": {{"steps": [{}], "enabled": true, "auto_delete_after_verify": false, "notify_on_start": true, "notify_on_complete": true, "notify_on_error": true}},
"organize": {{"steps": [], "enabled": false, "auto_delete_after_verify": false, "notify_on_start": false, "notify_on_complete": true, "notify_on_error": true}},
"general": {{{}}}{}}})",
      step, general, extra);
}

std::string without_position(const std::string& message) {
  // Searching from the end removes only the position suffix, even if the message quotes similar
  // words. A message without a position is returned whole.
  const auto at = message.rfind(" at line ");
  return at == std::string::npos ? message : message.substr(0, at);
}

TEST(ConfigJson, BuiltInConfigRoundTripsThroughBothWriters) {
  const AppConfig config = AppConfig::built_in();
  const std::string pretty = config.to_pretty_json();
  // Fixes the two-space indent and the key order, with `type` leading each step.
  EXPECT_TRUE(pretty.starts_with(
      "{\n  \"auto_import\": {\n    \"steps\": [\n      {\n        \"type\": \"CopyToDirectory\",\n"));
  EXPECT_TRUE(pretty.ends_with("\n  \"organize_profile\": null\n}"));
  // Empty lists stay on one line, and unset profiles are written as null instead of being left
  // out.
  EXPECT_NE(pretty.find("\n  \"allowed_cards\": [],\n  \"profiles\": [],\n  \"auto_import_profile\": null,"),
            std::string::npos);

  auto back = AppConfig::from_text(pretty);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, config);
  // Writing the value again has to give the same bytes, so loading and saving does not alter the
  // file.
  EXPECT_EQ(back->to_pretty_json(), pretty);

  const std::string compact = config.to_json();
  // The built-in strings contain no whitespace, so anything found here would be formatting.
  EXPECT_EQ(compact.find_first_of(" \n\t\r"), std::string::npos);
  EXPECT_TRUE(compact.starts_with(R"({"auto_import":{"steps":[{"type":"CopyToDirectory","destination_root":"",)"));
  EXPECT_EQ(*AppConfig::from_text(compact), config);
}

TEST(ConfigJson, BuiltInPipelinesDifferOnlyInEnabledAndStartNotice) {
  const AppConfig config = AppConfig::built_in();
  PipelineConfig organize = config.organize;
  EXPECT_FALSE(organize.enabled);
  EXPECT_FALSE(organize.notify_on_start);
  // Levelling the two known differences and comparing the whole structs makes any further
  // difference between the pipelines fail the test.
  organize.enabled = true;
  organize.notify_on_start = true;
  EXPECT_EQ(organize, config.auto_import);
  // The template is `{year}/{month}/{day}/{original_filename}.{original_extension}`:
  // 6+1+7+1+5+1+19+1+20 = 61 characters.
  EXPECT_EQ(std::get<CopyToDirectory>(config.auto_import.steps[0]).path_template.size(), 61u);
  EXPECT_TRUE(config.general.start_on_boot);
  EXPECT_FALSE(config.general.onboarding_completed);
}

TEST(ConfigJson, MissingOptionalKeysTakeTheirDefaults) {
  auto config = AppConfig::from_text(config_text());
  ASSERT_TRUE(config) << config.error();
  // The text supplies the algorithm, the 30 days and the confirmation, and the rest are defaults.
  // An absent `start_on_boot` reads as false although the built-in configuration has it true, so a
  // missing key does not mean the built-in value.
  EXPECT_EQ(config->general,
            (GeneralConfig{ChecksumAlgorithm::Blake3, 30, 100, true, false, false, ImportMode::Serial}));
  // Only the two required fields are set, so the reader's defaults for a step have to agree with
  // the struct's own initial values.
  CopyToDirectory step;
  step.destination_root = "/d";
  step.path_template = "{year}";
  EXPECT_EQ(config->auto_import.steps, std::vector<PipelineStep>{step});
  EXPECT_EQ(config->auto_import.time_priority, TimePriority::NewestFirst);
  EXPECT_EQ(config->auto_import_mode, AutoImportMode::Never);
  EXPECT_TRUE(config->allowed_cards.empty());
  EXPECT_FALSE(config->auto_import_profile);
}

// Being accepted is not enough: each text comes with a check of the value it has to produce. The
// table shows that the `type` tag may come last, that DeleteFromSource ignores surplus keys even
// with odd values, and that unknown keys under `general` are skipped with all their nesting.
TEST(ConfigJson, TextReaderAcceptsTheAlternativeForms) {
  struct Case {
    std::string text;
    std::function<void(const AppConfig&)> check;
  };
  const auto step_of = [](const AppConfig& c) { return std::get<CopyToDirectory>(c.auto_import.steps.at(0)); };
  const Case cases[] = {
      {config_text(R"({"destination_root": "/d", "path_template": "t", "type": "CopyToDirectory"})"),
       [&](const AppConfig& c) { EXPECT_EQ(step_of(c).path_template, "t"); }},
      {config_text(R"({"type": "DeleteFromSource", "destination_root": 5, "x": [1]})"),
       [](const AppConfig& c) { EXPECT_TRUE(std::holds_alternative<DeleteFromSource>(c.auto_import.steps.at(0))); }},
      {config_text(R"(["CopyToDirectory", "/d", "t", "JpegOnly", "RawFirst"])"),
       [&](const AppConfig& c) {
         // In the array form the tag comes first and the fields follow in order: destination,
         // template, filter, priority. The word `JpegOnly` stands for a filter with the other
         // three kinds off.
         EXPECT_EQ(step_of(c).file_filter, (FileFilter{true, false, false, false}));
         EXPECT_EQ(step_of(c).copy_priority, CopyPriority::RawFirst);
         // The array ended before this field, so it takes its default.
         EXPECT_EQ(step_of(c).transfer_mode, TransferMode::Copy);
       }},
      {config_text(
           R"({"type": "CopyToDirectory", "destination_root": "/d", "path_template": "t", "file_filter": "RawOnly", "transfer_mode": {"Move": null}})"),
       [&](const AppConfig& c) {
         EXPECT_EQ(step_of(c).file_filter, (FileFilter{false, true, false, false}));
         // An object with the variant name as its single key and null as the value means the same
         // as the plain string.
         EXPECT_EQ(step_of(c).transfer_mode, TransferMode::Move);
       }},
      {config_text(
           R"({"type": "CopyToDirectory", "destination_root": "/d", "path_template": "t", "file_filter": {"jpeg": true, "raw": false, "sidecar": false, "jpeg": false}})"),
       [&](const AppConfig& c) {
         // Within a filter object a repeated key is allowed and the later one wins, so jpeg ends
         // up false. Elsewhere a repeated field is an error. The absent `video` key defaults to
         // true.
         EXPECT_EQ(step_of(c).file_filter, (FileFilter{false, false, false, true}));
       }},
      {config_text(
           R"({"type": "CopyToDirectory", "destination_root": "/d", "path_template": "t", "file_filter": "SidecarsOnly"})"),
       [&](const AppConfig& c) {
         EXPECT_EQ(step_of(c).file_filter, (FileFilter{false, false, true, false}));
       }},
      {config_text(
           R"({"type": "CopyToDirectory", "destination_root": "/d", "path_template": "t", "file_filter": "All"})"),
       [&](const AppConfig& c) { EXPECT_EQ(step_of(c).file_filter, FileFilter{}); }},
      {config_text(
           R"({"type": "CopyToDirectory", "destination_root": "/d", "path_template": "t"})",
           R"("checksum_algorithm": "Blake3", "log_retention_days": 4294967295, "log_max_size_mb": 4294967295, "confirm_before_delete": true)",
           R"(, "auto_import_mode": {"AnyCard": null}, "allowed_cards": [["0000-3C4D", "Card"], {"label": "B", "volume_serial": "1"}], "auto_import_profile": null, "organize_profile": "")"),
       [](const AppConfig& c) {
         // 4294967295 is the largest 32-bit unsigned value. The next number, 4294967296, is
         // refused in the message table.
         EXPECT_EQ(c.general.log_retention_days, 4294967295u);
         EXPECT_EQ(c.general.log_max_size_mb, 4294967295u);
         EXPECT_EQ(c.auto_import_mode, AutoImportMode::AnyCard);
         // A card may be an array of serial and label, or an object with its keys in either order.
         // Both end up with the serial first.
         EXPECT_EQ(c.allowed_cards, (std::vector<AllowedCard>{{"0000-3C4D", "Card"}, {"1", "B"}}));
         EXPECT_FALSE(c.auto_import_profile);
         // An empty string is a profile name and is kept, whereas null means that no profile is
         // chosen.
         EXPECT_EQ(c.organize_profile, std::optional<std::string>(""));
       }},
      {config_text(
           R"({"type": "CopyToDirectory", "destination_root": "/d", "path_template": "t"})",
           R"("checksum_algorithm": "Blake3", "log_retention_days": 1, "confirm_before_delete": false, "unknown": {"deep": [[[1]]]})"),
       [](const AppConfig& c) { EXPECT_FALSE(c.general.confirm_before_delete); }},
  };
  for (const Case& c : cases) {
    auto config = AppConfig::from_text(c.text);
    ASSERT_TRUE(config) << c.text << "\n" << config.error();
    c.check(*config);
  }
}

TEST(ConfigJson, TextReaderMessages) {
  // The closing brace is left off so that with_step can append keys inside the object. Other users
  // add the brace themselves.
  const std::string step = R"({"type": "CopyToDirectory", "destination_root": "/d", "path_template": "t")";
  const std::string general =
      R"("checksum_algorithm": "Blake3", "log_retention_days": 30, "confirm_before_delete": true)";
  // Appended keys come after the three already there, so repeating one of those makes a duplicate.
  const auto with_step = [&](std::string_view extra_step_keys) {
    return config_text(step + std::string(extra_step_keys) + "}");
  };
  // Replaces the whole body of `general`, so a case that tests one field has to repeat the other
  // required ones.
  const auto with_general = [&](std::string_view g) { return config_text(step + "}", g); };
  const auto with_extra = [&](std::string_view extra) { return config_text(step + "}", general, extra); };
  // Wording depends on where a value sits. A top-level enumeration given 5 says `expected value`,
  // while one inside a step says `expected string or map`. A step's tag may come last, so its
  // fields cannot be judged until the whole object has been read. A repeated key is reported
  // before its value is looked at: a second `destination_root` of 5 is a duplicate, not a type
  // error.
  struct Case {
    std::string text;
    std::string message;
  };
  // Some cases depend on exact counts. `"general": {}` is 13 characters long, the length passed to
  // replace. Array steps are counted without their tag, so a tag plus `/d` has length 1. 127
  // brackets inside the top-level object make 128 levels, which is one case of the recursion
  // limit. The first six characters of the valid text are `{"auto`, which end inside a string.
  // Numbers are strict: 30.0 is refused for an integer field although it has no fraction.
  const Case cases[] = {
      // Fields.
      {with_extra(R"(, "auto_import": {})"), "duplicate field `auto_import`"},
      {with_general(R"("checksum_algorithm": "Blake3", "confirm_before_delete": true)"),
       "missing field `log_retention_days`"},
      {config_text(step + "}", general, R"(, "profiles": [{"name": "A"}])"), "missing field `config`"},
      {with_extra(R"(, "allowed_cards": [{"volume_serial": "1"}])"), "missing field `label`"},
      {with_step(R"(, "destination_root": "/e")"), "duplicate field `destination_root`"},
      {config_text(R"({"type": "CopyToDirectory", "path_template": "t"})"), "missing field `destination_root`"},
      // Enumerations.
      {with_extra(R"(, "auto_import_mode": "anycard")"),
       "unknown variant `anycard`, expected one of `Never`, `AnyCard`, `AllowList`"},
      {with_general(general + R"(, "import_mode": "serial")"),
       "unknown variant `serial`, expected `Serial` or `Parallel`"},
      {with_general(R"("checksum_algorithm": "Sha256", "log_retention_days": 30, "confirm_before_delete": true)"),
       "unknown variant `Sha256`, expected `Blake3`"},
      {with_step(R"(, "transfer_mode": "move")"), "unknown variant `move`, expected `Copy` or `Move`"},
      {with_extra(R"(, "auto_import_mode": 5)"), "expected value"},
      {with_extra(R"(, "auto_import_mode": {})"), "expected value"},
      {with_extra(R"(, "auto_import_mode": {"Never": null, "AnyCard": null})"), "expected value"},
      {with_extra(R"(, "auto_import_mode": {"AnyCard": 1})"), "invalid type: integer `1`, expected unit"},
      {with_extra(R"(, "auto_import_mode": {"Any": null})"),
       "unknown variant `Any`, expected one of `Never`, `AnyCard`, `AllowList`"},
      {with_step(R"(, "copy_priority": 5)"), "invalid type: integer `5`, expected string or map"},
      {with_step(R"(, "copy_priority": {})"), "invalid value: map, expected map with a single key"},
      {with_step(R"(, "duplicate_strategy": {"PreserveBoth": false})"), "invalid type: boolean `false`, expected unit"},
      // Wrong JSON types.
      {with_step(R"(, "enabled": null)"), "invalid type: null, expected a boolean"},
      {with_step(R"(, "enabled": "yes\"\\")"), R"(invalid type: string "yes\"\\", expected a boolean)"},
      {with_step(R"(, "enabled": [1])"), "invalid type: sequence, expected a boolean"},
      {with_step(R"(, "destination_root": 5)"), "duplicate field `destination_root`"},
      {config_text(R"({"type": "CopyToDirectory", "destination_root": {}, "path_template": "t"})"),
       "invalid type: map, expected a string"},
      {config_text(R"({"type": "CopyToDirectory", "destination_root": 5, "path_template": "t"})"),
       "invalid type: integer `5`, expected a string"},
      {with_general(R"("checksum_algorithm": "Blake3", "log_retention_days": 1.5, "confirm_before_delete": true)"),
       "invalid type: floating point `1.5`, expected u32"},
      {with_general(R"("checksum_algorithm": "Blake3", "log_retention_days": 30.0, "confirm_before_delete": true)"),
       "invalid type: floating point `30.0`, expected u32"},
      {with_general(
           R"("checksum_algorithm": "Blake3", "log_retention_days": 4294967296, "confirm_before_delete": true)"),
       "invalid value: integer `4294967296`, expected u32"},
      {with_general(R"("checksum_algorithm": "Blake3", "log_retention_days": -1, "confirm_before_delete": true)"),
       "invalid value: integer `-1`, expected u32"},
      {with_general(R"("checksum_algorithm": "Blake3", "log_retention_days": "30", "confirm_before_delete": true)"),
       R"(invalid type: string "30", expected u32)"},
      {with_extra(R"(, "auto_import_profile": 5)"), "invalid type: integer `5`, expected a string"},
      {with_extra(R"(, "profiles": [{"name": null, "config": {}}])"), "invalid type: null, expected a string"},
      {with_extra(R"(, "profiles": {})"), "invalid type: map, expected a sequence"},
      {with_extra(R"(, "allowed_cards": [true])"), "invalid type: boolean `true`, expected struct AllowedCard"},
      {config_text(step + "}", "").replace(config_text(step + "}", "").find("\"general\": {}"), 13, "\"general\": 7"),
       "invalid type: integer `7`, expected struct GeneralConfig"},
      // Sequence forms.
      {with_extra(R"(, "allowed_cards": [["0000-0001"]])"),
       "invalid length 1, expected struct AllowedCard with 2 elements"},
      {with_extra(R"(, "allowed_cards": [["a", "b", "c"]])"), "trailing characters"},
      {with_extra(R"(, "profiles": [[]])"), "invalid length 0, expected struct Profile with 2 elements"},
      {config_text(step + "}", "")
           .replace(config_text(step + "}", "").find("\"general\": {}"), 13, R"("general": ["Blake3", 30])"),
       "invalid length 2, expected struct GeneralConfig with 7 elements"},
      // Filters.
      {with_step(R"(, "file_filter": "rawonly")"), "unknown FileFilter variant: rawonly"},
      {with_step(R"(, "file_filter": true)"), "expected object or string for FileFilter"},
      {with_step(R"(, "file_filter": [true, true, true])"), "expected object or string for FileFilter"},
      {with_step(R"(, "file_filter": {"jpeg": true, "raw": false})"), "missing field `sidecar`"},
      {with_step(R"(, "file_filter": {"raw": false})"), "missing field `jpeg`"},
      {with_step(R"(, "file_filter": {"jpeg": 1, "raw": false, "sidecar": true})"),
       "invalid type: integer `1`, expected a boolean"},
      // Steps.
      {config_text(R"({"destination_root": "/d", "path_template": "t"})"), "missing field `type`"},
      {config_text(R"({"type": "Copy", "destination_root": "/d", "path_template": "t"})"),
       "unknown variant `Copy`, expected `CopyToDirectory` or `DeleteFromSource`"},
      {config_text(R"({"type": "DeleteFromSource", "type": "DeleteFromSource"})"), "duplicate field `type`"},
      {config_text(R"({"type": 3})"), "invalid type: integer `3`, expected variant identifier"},
      {config_text(R"("CopyToDirectory")"),
       R"(invalid type: string "CopyToDirectory", expected internally tagged enum PipelineStep)"},
      {config_text("null"), "invalid type: null, expected internally tagged enum PipelineStep"},
      {config_text("[]"), "missing field `type`"},
      {config_text(R"(["CopyToDirectory", "/d"])"),
       "invalid length 1, expected struct variant PipelineStep::CopyToDirectory with 7 elements"},
      {config_text(R"(["CopyToDirectory", "/d", "t", "All", "NoPriority", "PreserveBoth", "Copy", true, 1])"),
       "invalid length 8, expected 7 elements in sequence"},
      // Syntax.
      {config_text() + " x", "trailing characters"},
      {config_text() + "{}", "trailing characters"},
      {"\xEF\xBB\xBF" + config_text(), "expected value"},
      {"", "EOF while parsing a value"},
      {with_extra(R"(, "x": [1,])"), "trailing comma"},
      {with_extra(R"(, "x": )" + std::string(127, '[') + std::string(127, ']')), "recursion limit exceeded"},
      {R"({"auto_import": {"steps": [)", "EOF while parsing a list"},
      {R"({"auto_import": {"steps": [])", "EOF while parsing an object"},
      {config_text().substr(0, 6), "EOF while parsing a string"},
      {R"({"auto_import" 1})", "expected `:`"},
      {R"({"auto_import": {"steps": [] "enabled": true}})", "expected `,` or `}`"},
      {R"({"auto_import": {"steps": [{"type": "DeleteFromSource"} 1]}})", "expected `,` or `]`"},
      {R"({"auto_import": tru})", "expected ident"},
      {R"({"auto_import": "\q"})", "invalid escape"},
      {R"({"auto_import": -x})", "invalid number"},
      {R"({"auto_import": 1e400})", "number out of range"},
      {"{\"auto_import\": \"\xFF\"}", "invalid unicode code point"},
      {"{\"auto_import\": \"\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string"},
      {R"({"auto_import": {1: 2}})", "key must be a string"},
      {R"({"x": "\udc00"})", "lone leading surrogate in hex escape"},
      {R"({"x": "\ud800x"})", "unexpected end of hex escape"},
  };
  for (const Case& c : cases) {
    auto config = AppConfig::from_text(c.text);
    // ASSERT stops here if a text is accepted, because error() is read next.
    ASSERT_FALSE(config) << c.text;
    // Only the wording is compared, so cases can be edited without recounting columns. Exact
    // positions are checked in TextReaderPositions.
    EXPECT_EQ(without_position(config.error()), c.message) << c.text;
    EXPECT_NE(config.error().find(" at line "), std::string::npos) << config.error();
  }
}

TEST(ConfigJson, TextReaderPositions) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::string no_general = R"({"auto_import": {"steps": [], "enabled": true, "auto_delete_after_verify": false,
 "notify_on_start": true, "notify_on_complete": true, "notify_on_error": true},
 "organize": {"steps": [], "enabled": false, "auto_delete_after_verify": false, "notify_on_start": false, "notify_on_complete": true, "notify_on_error": true}
})";
  // Lines and columns count from 1, and column 0 means nothing was read. Reading stops at the
  // first error: in `{"auto_import": 1,` the 1 is at column 17, and the duplicate on the next line
  // is never reached. An unknown step type is reported at the brace that closes the step, column
  // 18 in the `Copy` case. If the text ends before that brace, the end of input is reported
  // instead, at column 42, the last character read.
  const Case cases[] = {
      {no_general, "missing field `general` at line 4 column 1"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {config_text() + "\n  x", "trailing characters at line 4 column 3"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"auto_import\": 1,\n\"auto_import\": 2}",
       "invalid type: integer `1`, expected struct PipelineConfig at line 1 column 17"},
      {"{\"organize\": {}, \"organize\": 2}", "missing field `steps` at line 1 column 15"},
      {"{\"auto_import\": {\"steps\": [\n  {\"type\": \"Copy\"}\n]",
       "unknown variant `Copy`, expected `CopyToDirectory` or `DeleteFromSource` at line 2 column 18"},
      // A record error met before a later syntax error wins, as in a streaming read.
      {"{\"auto_import\": {\"enabled\": 5, \"steps\": [,]}}",
       "invalid type: integer `5`, expected a boolean at line 1 column 29"},
      {"{\"auto_import\": {\"steps\": [{\"type\": \"Copy\"", "EOF while parsing an object at line 1 column 42"},
  };
  for (const Case& c : cases) {
    auto config = AppConfig::from_text(c.text);
    ASSERT_FALSE(config) << c.text;
    // The full message is compared here, position included.
    EXPECT_EQ(config.error(), c.message) << c.text;
  }
}

TEST(ConfigJson, ValueReaderDiffersOnlyWhereTheBridgeParsedFirst) {
  nlohmann::json doubled = nlohmann::json::parse(R"({"a": 1, "a": 2})");
  ASSERT_EQ(doubled["a"], 2);  // the bridge keeps the later key

  std::string text = config_text();
  // The insertion point is just before the final brace, so the document gets a second
  // `auto_import` member that differs from the first.
  text.insert(
      text.size() - 1,
      R"(, "auto_import": {"steps": [], "enabled": false, "auto_delete_after_verify": true, "notify_on_start": false, "notify_on_complete": false, "notify_on_error": false})");
  auto config = AppConfig::from_command_arg(nlohmann::json::parse(text));
  ASSERT_TRUE(config) << config.error();
  // The empty step list shows that the second member was used. The first one had a step.
  EXPECT_TRUE(config->auto_import.steps.empty());
  EXPECT_TRUE(config->auto_import.auto_delete_after_verify);
  // The text reader sees both members and refuses the same document as a duplicate.
  EXPECT_FALSE(AppConfig::from_text(text));

  struct Case {
    std::string text;
    std::string message;
  };
  // These messages carry no position, since a parsed value has none. Two faults are worded
  // differently from the text reader. A number for `auto_import_mode` gives `expected string or
  // map` instead of `expected value`. An array of three for a card gives its length, 3, instead of
  // `trailing characters`.
  const Case cases[] = {
      {R"({"auto_import": {}, "organize": {}})", "missing field `steps`"},
      {config_text(R"({"type": "CopyToDirectory", "destination_root": "/d", "path_template": "t"})",
                   R"("checksum_algorithm": "Blake3", "log_retention_days": 30, "confirm_before_delete": true)",
                   R"(, "auto_import_mode": 5)"),
       "invalid type: integer `5`, expected string or map"},
      {config_text(R"({"type": "CopyToDirectory", "destination_root": "/d", "path_template": "t"})",
                   R"("checksum_algorithm": "Blake3", "log_retention_days": 30, "confirm_before_delete": true)",
                   R"(, "auto_import_mode": {})"),
       "invalid value: map, expected map with a single key"},
      {config_text(R"({"type": "CopyToDirectory", "destination_root": "/d", "path_template": "t"})",
                   R"("checksum_algorithm": "Blake3", "log_retention_days": 30, "confirm_before_delete": true)",
                   R"(, "allowed_cards": [["a", "b", "c"]])"),
       "invalid length 3, expected fewer elements in array"},
      {config_text(R"({"type": "Copy"})"), "unknown variant `Copy`, expected `CopyToDirectory` or `DeleteFromSource`"},
      {config_text(
           R"({"type": "CopyToDirectory", "destination_root": "/d", "path_template": "t", "file_filter": "rawonly"})"),
       "unknown FileFilter variant: rawonly"},
  };
  for (const Case& c : cases) {
    auto result = AppConfig::from_command_arg(nlohmann::json::parse(c.text));
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error(), c.message) << c.text;
  }

  // Ignored values are never converted, however deep.
  std::string deep = config_text();
  // The text reader gives up at 128 levels, but here 20000 are accepted because the unknown key
  // `x` is skipped without descending into its value.
  deep.insert(deep.size() - 1, ", \"x\": " + std::string(20000, '[') + std::string(20000, ']'));
  EXPECT_TRUE(AppConfig::from_command_arg(nlohmann::json::parse(deep)));

  // A pipeline can be read on its own as well. Several required keys are absent, and the error
  // names only the first. The optional `time_priority` is absent too and causes no error.
  auto pipeline = PipelineConfig::from_command_arg(nlohmann::json::parse(R"({"steps": [], "enabled": true})"));
  ASSERT_FALSE(pipeline);
  EXPECT_EQ(pipeline.error(), "missing field `auto_delete_after_verify`");
}

TEST(ConfigJson, CommandArgumentMessagesAreWrapped) {
  // The argument object is empty, so the key itself is missing. The message then names both the
  // command and the key.
  auto missing = read_command_arg<AppConfig>(nlohmann::json::object(), "save_config", "newConfig");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "invalid args `newConfig` for command `save_config`: command save_config missing required key newConfig");
  // Here the key exists but its content is wrong, so the reader's own message follows the same
  // prefix. A null pipeline counts as a wrong type, not as a missing field.
  auto bad = read_command_arg<AppConfig>(nlohmann::json{{"newConfig", {{"auto_import", nullptr}}}}, "save_config",
                                         "newConfig");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(),
            "invalid args `newConfig` for command `save_config`: invalid type: null, expected struct PipelineConfig");
  // A pipeline turned into a value by to_json_value has to come back equal, which ties the value
  // writer to the argument reader.
  auto good = read_command_arg<PipelineConfig>(
      nlohmann::json{{"config", to_json_value(AppConfig::built_in().organize)}}, "preview_pipeline", "config");
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(*good, AppConfig::built_in().organize);
}

TEST(ConfigJson, WriterEscapesOnlyQuoteBackslashAndControls) {
  AppConfig config = AppConfig::built_in();
  // One string covers each kind of character: a quote, a backslash, a tab with its short escape, a
  // control byte without one, a two-byte UTF-8 letter and a slash.
  std::get<CopyToDirectory>(config.auto_import.steps[0]).destination_root = "a\"b\\c\td\x01\xC3\xA9/";
  const std::string expected = R"("destination_root": "a\"b\\c\td\u0001é/")";
  EXPECT_NE(config.to_pretty_json().find(expected), std::string::npos) << config.to_pretty_json();
  EXPECT_NE(config.to_json().find(R"("destination_root":"a\"b\\c\td\u0001é/")"), std::string::npos);
  // Reading has to undo each escape, so the original string comes back byte for byte.
  EXPECT_EQ(*AppConfig::from_text(config.to_pretty_json()), config);
}

TEST(ConfigJson, DebugTextOfThePipeline) {
  // Strings are quoted even when empty, enumeration values are bare names, and every field
  // appears, including those at their defaults.
  EXPECT_EQ(
      debug_text(AppConfig::built_in().auto_import),
      "PipelineConfig { steps: [CopyToDirectory { destination_root: \"\", path_template: "
      "\"{year}/{month}/{day}/{original_filename}.{original_extension}\", file_filter: FileFilter { jpeg: true, "
      "raw: true, sidecar: true, video: true }, copy_priority: NoPriority, duplicate_strategy: "
      "OverwriteIfTimeMatches, transfer_mode: Copy, enabled: true }], enabled: true, time_priority: NewestFirst, "
      "auto_delete_after_verify: false, notify_on_start: true, notify_on_complete: true, notify_on_error: true }");
  // A step without fields prints as its bare name, with no braces.
  EXPECT_EQ(debug_text(PipelineStep(DeleteFromSource{})), "DeleteFromSource");
}

TEST(ConfigJson, ProfileLookupIsByteExactAndFallsBack) {
  AppConfig config = AppConfig::built_in();
  Profile a{"A", config.auto_import};
  a.config.time_priority = TimePriority::OldestFirst;
  // A profile may have an empty name, which lets the test tell an empty selection from no
  // selection.
  Profile empty{"", config.auto_import};
  empty.config.time_priority = TimePriority::NoPreference;
  config.profiles = {a, empty};
  config.auto_import_profile = "a";
  // `a` does not match the profile `A`, so the pipeline held directly in the configuration is
  // used. Addresses are compared because the result has to refer into `config` and not to a copy.
  EXPECT_EQ(&config.import_pipeline(), &config.auto_import);
  config.auto_import_profile = "A";
  EXPECT_EQ(&config.import_pipeline(), &config.profiles[0].config);
  // The empty name is looked up like any other and finds the second profile. Only after reset()
  // does the organize pipeline itself apply.
  config.organize_profile = "";
  EXPECT_EQ(&config.organize_pipeline(), &config.profiles[1].config);
  config.organize_profile.reset();
  EXPECT_EQ(&config.organize_pipeline(), &config.organize);
}

// Truncated and mutated configuration texts give a configuration or an error, never a
// crash (run under the sanitizers).
TEST(ConfigJson, TruncatedAndMutatedTextsNeverCrash) {
  AppConfig config = AppConfig::built_in();
  // The built-in lists are empty, so a profile, a card and a delete step are added to bring their
  // readers into the damaged texts.
  config.profiles = {Profile{"P", config.organize}};
  config.allowed_cards = {AllowedCard{"0000-0001", "Card"}};
  config.auto_import.steps.push_back(DeleteFromSource{});
  const std::string seed = config.to_pretty_json();
  // The text ends with the brace that closes the document, so every shorter prefix is incomplete
  // and has to be refused. The loop stops before the full length, which would be valid.
  for (std::size_t n = 0; n < seed.size(); ++n) EXPECT_FALSE(AppConfig::from_text(seed.substr(0, n)));
  // The fixed seed gives the same sequence of edits on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  // Mostly characters with a meaning in JSON, so that edits often reach deep into the reader. The
  // last three bytes are a control character and the two halves of a UTF-8 letter, which are
  // invalid when placed alone.
  const std::string alphabet = "{}[]\":,\\0123456789.-etfnul \nABCDE\x01\xC3\xA9";
  for (int round = 0; round < 3000; ++round) {
    // Each round starts again from the intact text, so damage does not build up beyond three
    // edits.
    std::string text = seed;
    for (int k = 0; k < 3; ++k) {
      const std::size_t pos = rng() % text.size();
      if (rng() % 2) {
        text[pos] = alphabet[rng() % alphabet.size()];
      } else {
        // Removes 1 to 8 characters, and erase stops at the end of the string if fewer remain.
        // Three edits take at most 24, so the text never becomes empty and the modulo above never
        // divides by zero.
        text.erase(pos, 1 + rng() % 8);
      }
    }
    auto result = AppConfig::from_text(text);
    // A mutated text may still be valid, so both outcomes are accepted, but a refusal has to carry
    // a message.
    if (!result) {
      EXPECT_FALSE(result.error().empty());
    }
    // nlohmann throws on text it cannot parse, which is expected here. Only its own exceptions are
    // caught, so one of another type would still fail the test.
    try {
      (void)AppConfig::from_command_arg(nlohmann::json::parse(text));
    } catch (const nlohmann::json::exception&) {
    }
  }
}

}  // namespace
}  // namespace quarvelline
