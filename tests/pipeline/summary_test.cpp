/*
 * Checks how the records and totals of a run are condensed into an import summary, and when a run
 * gets a failure reason. Files are counted per source but verification per copy, so one source
 * with two destinations gives one copied file and two verified ones. State, bytes and the scanned,
 * deleted, moved and not-imported counts are handed in, not worked out from the records.
 */
#include "pipeline/summary.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace quarvelline {
namespace {

// Size and dest_index are fixed, even for a second destination, so the expected counts rest on the
// paths, file_id and verified.
CopyRecord record(const char* source, const char* destination, std::uint64_t file_id, bool verified) {
  return CopyRecord{.source = source,
                    .destination = destination,
                    .hash = std::string(64, 'a'),
                    .size_bytes = 100,
                    .dest_index = 0,
                    .file_id = file_id,
                    .verified = verified};
}

// Filled by position, so the field order here, in counts_of and in the expected rows must stay the
// same.
struct Counts {
  std::string status;
  std::uint64_t scanned, copied, skipped, verified, failures, unverified, deleted, moved, bytes;
  friend bool operator==(const Counts&, const Counts&) = default;
};

Counts counts_of(const ImportSummary& s) {
  return {s.status,         s.files_scanned,         s.files_copied,     s.files_skipped,
          s.files_verified, s.verification_failures, s.files_unverified, s.files_deleted,
          s.files_moved,    s.total_bytes_copied};
}

TEST(BuildImportSummary, CountsTheRunsRecords) {
  struct Case {
    const char* name;
    PipelineState state;
    std::vector<CopyRecord> records;
    std::uint64_t scanned, deleted, moved, copied_bytes;
    bool verification_finished;
    Counts expected;
  };
  // A source counts as copied once one of its records has a non-zero file_id, else as skipped:
  // A.JPG with ids 1 and 0 gives copied 1, skipped 0. /c/B.JPG and /c//B.JPG are one source, so
  // three records give skipped 2 but verified 3. An unproven copy is a failure if verification
  // finished, and merely unverified if it did not. The mid-copy case holds 300 bytes of records
  // but expects the 250 from the status.
  const Case cases[] = {
      {"fails while scanning", PipelineState::Error, {}, 0, 0, 0, 0, false, {"error", 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"cancelled before copying",
       PipelineState::Cancelled,
       {},
       7,
       0,
       0,
       0,
       false,
       {"cancelled", 7, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"one source, two destinations",
       PipelineState::Complete,
       {record("/c/A.JPG", "/d1/A.JPG", 1, true), record("/c/A.JPG", "/d2/A.JPG", 1, true)},
       1,
       1,
       0,
       200,
       true,
       {"complete", 1, 1, 0, 2, 0, 0, 1, 0, 200}},
      {"copied to one, present at the other",
       PipelineState::Complete,
       {record("/c/A.JPG", "/d1/A.JPG", 1, true), record("/c/A.JPG", "/d2/A.JPG", 0, true)},
       1,
       0,
       0,
       200,
       true,
       {"complete", 1, 1, 0, 2, 0, 0, 0, 0, 200}},
      {"everything already present",
       PipelineState::Complete,
       {record("/c/A.JPG", "/d/A.JPG", 0, true), record("/c/B.JPG", "/d/B.JPG", 0, true),
        record("/c//B.JPG", "/e/B.JPG", 0, true)},
       2,
       0,
       0,
       300,
       true,
       {"complete", 2, 0, 2, 3, 0, 0, 0, 0, 300}},
      {"only moves",
       PipelineState::Complete,
       {record("/c/A.JPG", "/d/A.JPG", 0, true), record("/c/B.JPG", "/d/B.JPG", 0, false)},
       2,
       0,
       2,
       200,
       true,
       {"complete", 2, 0, 2, 1, 1, 0, 0, 2, 200}},
      {"cancelled mid-copy",
       PipelineState::Cancelled,
       {record("/c/A", "/d/A", 1, false), record("/c/B", "/d/B", 2, false), record("/c/C", "/d/C", 3, false)},
       9,
       0,
       0,
       250,
       false,
       {"cancelled", 9, 3, 0, 0, 0, 3, 0, 0, 250}},
      {"error after verification",
       PipelineState::Error,
       {record("/c/A", "/d/A", 1, false)},
       1,
       0,
       0,
       100,
       true,
       {"error", 1, 1, 0, 0, 1, 0, 0, 0, 100}},
      {"not final", PipelineState::Copying, {}, 3, 0, 0, 0, false, {"incomplete", 3, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"idle", PipelineState::Idle, {}, 0, 0, 0, 0, false, {"incomplete", 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    PipelineStatus status;
    status.state = c.state;
    status.copied_bytes = c.copied_bytes;
    // Starting 1.5 s in the past gives the duration a known lower bound without sleeping; the
    // loose upper bound still catches a result in milliseconds, 1500 instead of 1.5.
    const auto started = std::chrono::steady_clock::now() - std::chrono::milliseconds(1500);
    const ImportSummary summary = build_import_summary(
        c.records, status, started, c.scanned, c.deleted, c.moved,
        /*files_not_imported=*/4, c.verification_finished ? Verification::Finished : Verification::Unfinished);
    EXPECT_EQ(counts_of(summary), c.expected) << c.name;
    EXPECT_EQ(summary.files_not_imported, 4u) << c.name;
    EXPECT_GE(summary.duration_secs, 1.5) << c.name;
    EXPECT_LT(summary.duration_secs, 600.0) << c.name;
    EXPECT_FALSE(summary.failure_reason.has_value()) << c.name;
  }
}

TEST(FailureReasonFor, GivesTheReasonOnlyWhenTheSourceWentAway) {
  testing::TempDir dir;
  const auto present = dir.path();
  // Never created, so it looks like a card that was pulled out.
  const auto gone = dir / "unplugged";
  const std::vector<PipelineErrorEntry> removed = {
      {"/c/A.JPG", "Copy failed: Source device removed during transfer (EIO)"}};
  const std::vector<PipelineErrorEntry> other = {{"/c/A.JPG", "Checksum mismatch"}};
  struct Case {
    const char* status;
    const std::vector<PipelineErrorEntry>* errors;
    std::filesystem::path source;
    bool reason;
  };
  const std::vector<PipelineErrorEntry> none;
  // The completed run gets no reason even with both signs present. In the other rows one sign is
  // enough: an error message containing the removal text, or a source path that does not exist.
  const Case cases[] = {
      {"complete", &removed, gone, false}, {"error", &removed, present, true}, {"cancelled", &none, gone, true},
      {"error", &other, present, false},   {"incomplete", &other, gone, true}, {"cancelled", &none, present, false},
  };
  for (const auto& c : cases) {
    const auto reason = failure_reason_for(c.status, *c.errors, c.source);
    EXPECT_EQ(reason.has_value(), c.reason) << c.status << " " << c.source;
    if (reason) {
      EXPECT_EQ(*reason, kSourceRemovedReason);
    }
  }
  // Catches a rewording that alters the length, which comparing with the constant itself cannot.
  EXPECT_EQ(kSourceRemovedReason.size(), 258u);
}

}  // namespace
}  // namespace quarvelline
