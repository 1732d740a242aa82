/*
 * Checks how an import summary is written as JSON and read back. One sample value and its exact
 * text anchor both directions; the reading test makes its variants by swapping one piece of that
 * text, so a refusal can be traced to that piece. Reading is strict about most counts but lenient
 * about unknown keys and files_not_imported.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pipeline/summary.h"
#include "util/json_text.h"

namespace quarvelline {
namespace {

// The byte count is 2^64 - 1, so a detour through a double or a signed integer would alter it.
ImportSummary sample_summary() {
  return ImportSummary{
      .status = "complete",
      .files_scanned = 12,
      .files_copied = 10,
      .files_skipped = 2,
      .files_verified = 22,
      .verification_failures = 0,
      .files_unverified = 0,
      .files_deleted = 12,
      .files_moved = 0,
      .files_not_imported = 3,
      .total_bytes_copied = 18446744073709551615ull,
      .duration_secs = 2.5,
      .failure_reason = std::nullopt,
  };
}

constexpr const char* kSampleJson =
    R"({"status":"complete","files_scanned":12,"files_copied":10,"files_skipped":2,)"
    R"("files_verified":22,"verification_failures":0,"files_unverified":0,"files_deleted":12,)"
    R"("files_moved":0,"files_not_imported":3,"total_bytes_copied":18446744073709551615,"duration_secs":2.5})";

// Joins both stages so that a syntax error and a refused record reach the test as the same kind of
// failure.
Result<ImportSummary> read(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return fail(value.error());
  return import_summary_from_json(*value);
}

TEST(ImportSummaryJson, WritesKeysInOrderAndLeavesOutAnAbsentReason) {
  EXPECT_EQ(import_summary_to_json(sample_summary()).dump(), kSampleJson);

  ImportSummary with_reason = sample_summary();
  with_reason.failure_reason = "gone";
  const std::string text = import_summary_to_json(with_reason).dump();
  EXPECT_TRUE(text.ends_with(R"("duration_secs":2.5,"failure_reason":"gone"})")) << text;
  EXPECT_EQ(read(text), with_reason);
  EXPECT_EQ(read(kSampleJson), sample_summary());
}

TEST(ImportSummaryJson, ReadsByTheStoredRecordRules) {
  const std::string base = kSampleJson;
  // Swaps the first occurrence of a piece. The piece must occur in the sample: find would
  // otherwise return npos and string::replace would throw out_of_range.
  auto replace = [&](std::string_view from, std::string_view to) {
    std::string text = base;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Case {
    std::string text;
    bool valid;
  };
  // A strict count such as files_moved must appear once, as a whole number from 0 to 2^64 - 1, so
  // 1.0, -1 and 18446744073709551616 are refused, while duration_secs also takes an integer. The
  // status text is not checked against known names. The piece 2.5} includes the closing brace so
  // that failure_reason lands inside the object.
  const Case cases[] = {
      {replace(R"(,"files_moved":0)", ""), false},                                   // missing count
      {replace(R"("files_moved":0)", R"("files_moved":0,"files_moved":0)"), false},  // key twice
      {replace(R"("files_moved":0)", R"("files_moved":0,"extra":{"a":[1,2]})"), true},
      {replace(R"("duration_secs":2.5)", R"("duration_secs":3)"), true},
      {replace(R"("duration_secs":2.5)", R"("duration_secs":"3")"), false},
      {replace(R"("files_moved":0)", R"("files_moved":-1)"), false},
      {replace(R"("files_moved":0)", R"("files_moved":1.0)"), false},
      {replace(R"("files_moved":0)", R"("files_moved":18446744073709551616)"), false},
      {replace(R"("files_moved":0)", R"("files_moved":null)"), false},
      {replace(R"("status":"complete")", R"("status":"whatever")"), true},
      {replace(R"("status":"complete")", R"("status":1)"), false},
      {replace(R"(,"files_not_imported":3)", ""), true},  // written before the key existed
      {replace(R"("files_not_imported":3)", R"("files_not_imported":null)"), true},
      {replace(R"("files_not_imported":3)", R"("files_not_imported":-3)"), true},  // unreadable: as absent
      {replace("2.5}", R"(2.5,"failure_reason":null})"), true},
      {replace("2.5}", R"(2.5,"failure_reason":7})"), false},
      {"[]", false},
  };
  for (const auto& c : cases) {
    auto summary = read(c.text);
    EXPECT_EQ(summary.has_value(), c.valid) << c.text << (summary ? "" : " -> " + summary.error());
  }
  // Acceptance alone does not show what was stored: 3 becomes 3.0, a null reason becomes no
  // reason, and a missing or negative files_not_imported becomes 0.
  EXPECT_EQ(read(replace(R"("duration_secs":2.5)", R"("duration_secs":3)"))->duration_secs, 3.0);
  EXPECT_FALSE(read(replace("2.5}", R"(2.5,"failure_reason":null})"))->failure_reason.has_value());
  EXPECT_EQ(read(replace(R"(,"files_not_imported":3)", ""))->files_not_imported, 0u);
  EXPECT_EQ(read(replace(R"("files_not_imported":3)", R"("files_not_imported":-3)"))->files_not_imported, 0u);
  EXPECT_EQ(read(replace(R"(,"files_moved":0)", "")).error(), "missing field `files_moved`");
  EXPECT_EQ(read(replace(R"("files_moved":0)", R"("files_moved":0,"files_moved":0)")).error(),
            "duplicate field `files_moved`");
}

}  // namespace
}  // namespace quarvelline
