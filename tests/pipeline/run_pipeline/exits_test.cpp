// Every way a run can end early: its final state, its error entries, whether the summary
// counts unproven copies as failures (verification finished) or as unverified, and whether
// the destinations got their manifest line. Nothing is ever deleted from the card on an
// early end.
#include <cerrno>

#include <gtest/gtest.h>

#include "platform/fault.h"
#include "platform/file.h"
#include "run_test_helpers.h"
#include "support/temp_dir.h"

namespace quarvelline {
namespace {

namespace fs = std::filesystem;
using platform::FsOp;
using testing::TempDir;

using testing::system_text;

bool has_manifest(const fs::path& root) { return fs::exists(root / kManifestFileName); }

// Tallied from the run's records rather than from its summary, so that the summary's own counters
// can be checked against it.
std::size_t unverified(const PipelineRunResult& result) {
  std::size_t n = 0;
  for (const auto& record : result.records) n += record.verified ? 0 : 1;
  return n;
}

// The summary's split of unproven copies follows whether the verification phase finished.
void expect_verification_finished(const PipelineRunResult& result, bool finished) {
  // With one open record, a finished phase must give verification_failures 1 and files_unverified
  // 0, an unfinished one 0 and 1. With no open record both counters must be 0 whichever flag is
  // passed, so a test that depends on the count also asserts it directly.
  const auto open = unverified(result);
  EXPECT_EQ(result.summary.verification_failures, finished ? open : 0u);
  EXPECT_EQ(result.summary.files_unverified, finished ? 0u : open);
  // Ties this helper to exits that come before the first deletion; a run that already removed a
  // shot cannot use it.
  EXPECT_EQ(result.summary.files_deleted, 0u);
}

// The last report is the exit's own, with the result's state and errors.
void expect_reported_exit(const PipelineRunResult& result, const testing::RecordingReporter& reporter) {
  // A fatal assertion leaves only this helper, not the calling test. It has to come first, because
  // the lines below read the last report.
  ASSERT_FALSE(reporter.reports.empty());
  EXPECT_EQ(reporter.last().state, result.state);
  EXPECT_EQ(reporter.last().errors, result.errors);
}

class RunExits : public ::testing::Test {
 protected:
  RunExits() : card(dir / "card") {}

  // The request allows the card's files to be deleted once they are verified, so an early end has
  // something to lose and an untouched card means something.
  PipelineRequest inputs(std::vector<CopyToDirectory> steps) {
    return testing::request_for(card, std::move(steps), testing::CardFiles::DeletedOnceVerified);
  }

  // Compares with card_before, which the test has to fill after its last card.add and before the
  // run; otherwise the card is compared with an empty snapshot.
  void expect_card_untouched() { EXPECT_EQ(testing::snapshot(card.root()), card_before); }

  // Has to stay the first member: card and dest are built from it, and members are initialised in
  // the order of their declaration.
  TempDir dir;
  testing::Card card;
  fs::path dest = dir / "dest";
  // Maps relative paths to content hashes, so a file that is renamed, changed, added or removed
  // makes the comparison fail.
  testing::Snapshot card_before;
};

TEST_F(RunExits, StepWithoutDestinationEndsBeforeTheScan) {
  card.add("100CANON/IMG_0001.JPG", testing::bytes_of(2000, 1));
  // A path of blanks and a tab counts as no destination at all.
  auto blank = testing::copy_step("  \t");
  // Switching the step off does not exempt it: the run still has to reject it.
  blank.enabled = false;
  testing::RecordingReporter reporter;
  std::atomic<bool> cancel{false};

  const auto result = testing::run(inputs({testing::copy_step(dest), blank}), reporter, cancel);

  EXPECT_EQ(result.state, PipelineState::Error);
  // The step number counts from one, so the second entry of the list is step 2. The file part is
  // empty because the error belongs to the configuration and not to a file.
  EXPECT_EQ(result.errors, (std::vector<PipelineErrorEntry>{{"", "Step 2 has no destination directory configured"}}));
  EXPECT_TRUE(result.records.empty());
  EXPECT_EQ(result.summary.status, "error");
  // The card does hold one file, so a zero here means it was not looked at.
  EXPECT_EQ(result.summary.files_scanned, 0u);
  EXPECT_EQ(reporter.count_in(PipelineState::Scanning), 0u) << "the scan must not start";
  // fs::is_empty throws for a path that does not exist, so dest has to be there as well as be
  // empty.
  EXPECT_TRUE(fs::is_empty(dest));
  expect_reported_exit(result, reporter);
}

TEST_F(RunExits, ScanErrorNamesTheSource) {
  const fs::path missing = dir / "no-card";
  auto in = inputs({testing::copy_step(dest)});
  // Only the source is swapped; the rest of the request is still the one built for the fixture's
  // card.
  in.source = missing;

  const auto result = testing::run(in);

  EXPECT_EQ(result.state, PipelineState::Error);
  EXPECT_EQ(result.errors,
            (std::vector<PipelineErrorEntry>{{missing.string(), "Not a directory: " + missing.string()}}));
  EXPECT_EQ(result.summary.files_scanned, 0u);
  EXPECT_EQ(result.summary.status, "error");
  EXPECT_TRUE(fs::is_empty(dest));
}

TEST_F(RunExits, CancelBeforePlanningStillScans) {
  card.add("100CANON/IMG_0001.JPG", testing::bytes_of(2000, 1));
  card.add("100CANON/IMG_0002.JPG", testing::bytes_of(2000, 2));
  card_before = testing::snapshot(card.root());
  testing::RecordingReporter reporter;
  // Set before the run starts, so the first place that honours the flag decides how far the run
  // gets.
  std::atomic<bool> cancel{true};

  const auto result = testing::run(inputs({testing::copy_step(dest)}), reporter, cancel);

  EXPECT_EQ(result.state, PipelineState::Cancelled);
  EXPECT_TRUE(result.errors.empty());
  EXPECT_TRUE(result.records.empty());
  EXPECT_EQ(result.summary.status, "cancelled");
  // Both files are counted although the flag was already up: the scan runs to its end and the
  // cancel takes effect after it.
  EXPECT_EQ(result.summary.files_scanned, 2u);
  EXPECT_EQ(reporter.count_in(PipelineState::Copying), 0u);
  EXPECT_FALSE(has_manifest(dest));
  EXPECT_TRUE(testing::snapshot(dest).empty());
  expect_card_untouched();
  expect_reported_exit(result, reporter);
}

TEST_F(RunExits, TemplateErrorEndsThePlanning) {
  card.add("100CANON/IMG_0001.JPG", testing::bytes_of(2000, 1));

  // The template opens a brace and never closes it. This shows up only when target names are
  // worked out, which is after the scan.
  const auto result = testing::run(inputs({testing::copy_step(dest, DuplicateStrategy::PreserveBoth, "{year")}));

  EXPECT_EQ(result.state, PipelineState::Error);
  EXPECT_EQ(result.errors, (std::vector<PipelineErrorEntry>{{"", "Unclosed '{' in template"}}));
  // One file scanned sets this exit apart from the missing destination, which ends with zero.
  EXPECT_EQ(result.summary.files_scanned, 1u);
  EXPECT_FALSE(has_manifest(dest));
  EXPECT_TRUE(testing::snapshot(dest).empty());
}

// The reporter sets the flag after the first chunk of the second file: that file is given
// up without a trace, the first one stays, recorded as not yet proven.
TEST_F(RunExits, CancelInsideACopy) {
  const fs::path first = card.add("100CANON/IMG_0001.JPG", testing::bytes_of(2000, 1));
  // Three full chunks and a tail of 10 bytes, so a cancel after the first chunk lands well inside
  // the copy.
  card.add("100CANON/IMG_0002.JPG", testing::bytes_of(3 * testing::kChunk + 10, 2));
  card_before = testing::snapshot(card.root());
  testing::RecordingReporter reporter;
  std::atomic<bool> cancel{false};
  std::uint64_t transferred_at_cancel = 0;
  reporter.on_report = [&](const PipelineStatus& status, std::size_t) {
    // Once the flag is up the hook does nothing more, which keeps transferred_at_cancel at its
    // first value. Reports without a current file are passed over too, since an empty optional
    // differs from any name.
    if (cancel || status.current_file != "IMG_0002.JPG") return;
    // The byte count runs over the whole run, so the 2000 bytes of the first file are added to the
    // one chunk awaited from the second.
    if (status.transferred_bytes < 2000 + testing::kChunk) return;
    transferred_at_cancel = status.transferred_bytes;
    cancel = true;
  };

  const auto result = testing::run(inputs({testing::copy_step(dest)}), reporter, cancel);

  ASSERT_TRUE(cancel) << "the second file was never copied in chunks";
  EXPECT_EQ(result.state, PipelineState::Cancelled) << testing::describe(result);
  EXPECT_TRUE(result.errors.empty());
  ASSERT_EQ(result.records.size(), 1u) << testing::describe(result);
  EXPECT_EQ(result.records[0].source, first);
  EXPECT_EQ(result.summary.status, "cancelled");
  expect_verification_finished(result, false);
  // The copy sits directly in dest, without the card's 100CANON folder. Comparing the whole
  // snapshot also rules out a shortened IMG_0002.JPG.
  EXPECT_EQ(testing::snapshot(dest), (testing::Snapshot{{"IMG_0001.JPG", testing::file_hash(first)}}));
  EXPECT_TRUE(testing::partial_files(dest).empty());
  // If the flag goes up at 2000 bytes plus one chunk, the last report may show 2000 plus two
  // chunks at the most, short of the 2000 plus three chunks and 10 bytes of a full run.
  EXPECT_LE(reporter.last().transferred_bytes, transferred_at_cancel + testing::kChunk)
      << "at most one more chunk after the flag";
  EXPECT_EQ(reporter.last().current_file, std::nullopt);
  EXPECT_EQ(reporter.last().current_shot, std::nullopt);
  EXPECT_EQ(reporter.count_in(PipelineState::Verifying), 0u);
  const auto sessions = testing::manifest_of(dest);
  // A cancelled run still leaves its line in the manifest, as one copy was finished; that line
  // lists this copy alone and carries the cancelled status.
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].files.size(), 1u);
  EXPECT_EQ(sessions[0].summary.status, "cancelled");
  expect_card_untouched();
  expect_reported_exit(result, reporter);
}

// The card goes away after chunk k of the middle file: reads of the card fail and its root
// can neither be stat'ed nor listed any more.
TEST_F(RunExits, CardPulledInsideACopy) {
  // Two points in the same copy: the faults are armed at 2000 bytes plus one chunk, then at 2000
  // plus two, with data still to be read both times.
  for (const std::uint64_t k : {1u, 2u}) {
    SCOPED_TRACE("card pulled after chunk " + std::to_string(k));
    // Each round gets its own directory, as files or a manifest line left by the first round would
    // upset the snapshot and the session count of the second.
    TempDir scratch;
    const testing::Card pulled(scratch / "card");
    const fs::path root = scratch / "dest";
    const fs::path first = pulled.add("100CANON/IMG_0001.JPG", testing::bytes_of(2000, 1));
    const fs::path middle = pulled.add("100CANON/IMG_0002.JPG", testing::bytes_of(3 * testing::kChunk + 10, 2));
    pulled.add("100CANON/IMG_0003.JPG", testing::bytes_of(1000, 3));
    const auto before = testing::snapshot(pulled.root());
    testing::LateFaults faults;
    testing::RecordingReporter reporter;
    std::atomic<bool> cancel{false};
    reporter.on_report = [&](const PipelineStatus& status, std::size_t) {
      // The faults are armed only once, however many reports follow.
      if (faults.armed() || status.current_file != "IMG_0002.JPG") return;
      if (status.transferred_bytes < 2000 + k * testing::kChunk) return;
      // Read fails with EIO for the file that is already open, while the three faults after it
      // answer ENOENT to whoever looks for the card again. The run needs both to tell a removed
      // card from a single bad file.
      faults.arm({.op = FsOp::Read, .path = pulled.root(), .error = EIO});
      faults.arm({.op = FsOp::Stat, .path = pulled.root(), .error = ENOENT});
      faults.arm({.op = FsOp::ReadDir, .path = pulled.root(), .error = ENOENT});
      faults.arm({.op = FsOp::Open, .path = pulled.root(), .error = ENOENT});
    };

    // Built by hand because inputs() is bound to the fixture's card and not to the one made for
    // this round.
    const auto result = testing::run({.source = pulled.root(),
                                      .config = testing::pipeline_of({testing::copy_step(root)}),
                                      .delete_policy = testing::auto_delete_policy(pulled.root()),
                                      .context = testing::fresh_context()},
                                     reporter, cancel);
    // Lifted before the checks, because the snapshot below has to read the card again.
    faults.clear();

    EXPECT_EQ(result.state, PipelineState::Error);
    // One entry for the file that failed and one for the lost card, in that order. IMG_0003.JPG
    // gets no entry of its own: the run stops and does not go on failing file by file.
    ASSERT_EQ(result.errors.size(), 2u) << testing::describe(result);
    EXPECT_EQ(result.errors[0].file, middle.string());
    EXPECT_EQ(result.errors[0].message, "read error: " + system_text(EIO));
    EXPECT_EQ(result.errors[1], (PipelineErrorEntry{pulled.root().string(), std::string(testing::kSourceRemoved)}));
    ASSERT_EQ(result.records.size(), 1u) << testing::describe(result);
    EXPECT_EQ(result.records[0].source, first);
    expect_verification_finished(result, false);
    // Fixes the count at the one finished copy, which the helper above compares only with the
    // records.
    EXPECT_EQ(result.summary.files_unverified, 1u);
    EXPECT_EQ(testing::snapshot(pulled.root()), before) << "nothing may be deleted";
    EXPECT_EQ(testing::snapshot(root), (testing::Snapshot{{"IMG_0001.JPG", testing::file_hash(first)}}));
    EXPECT_TRUE(testing::partial_files(root).empty());
    const auto sessions = testing::manifest_of(root);
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].summary.status, "error");
    expect_reported_exit(result, reporter);
  }
}

// The last operation needs no copy (same size: compared later); the flag set at its report
// ends the run before the verification phase.
TEST_F(RunExits, CancelAfterTheCopyLoop) {
  const fs::path first = card.add("100CANON/IMG_0001.JPG", testing::bytes_of(2000, 1));
  card.add("100CANON/IMG_0002.JPG", testing::bytes_of(2000, 2));
  // Same length as the card's IMG_0002.JPG but other content, so sizes cannot tell them apart and
  // the decision is put off to the verification phase.
  testing::write_file(dest / "IMG_0002.JPG", testing::bytes_of(2000, 9));
  card_before = testing::snapshot(card.root());
  const auto dest_before = testing::snapshot(dest);
  testing::RecordingReporter reporter;
  std::atomic<bool> cancel{false};
  reporter.on_report = [&](const PipelineStatus& status, std::size_t) {
    // Without the test for a total above zero, a report made before any work is counted would
    // match as 0 of 0 and cancel too early.
    if (status.state == PipelineState::Copying && status.total_files > 0 &&
        status.completed_files == status.total_files)
      cancel = true;
  };

  const auto result =
      testing::run(inputs({testing::copy_step(dest, DuplicateStrategy::PreserveBoth)}), reporter, cancel);

  ASSERT_TRUE(cancel);
  EXPECT_EQ(result.state, PipelineState::Cancelled) << testing::describe(result);
  EXPECT_TRUE(result.errors.empty());
  // Only the real copy has a record; the file whose comparison was put off has none yet.
  ASSERT_EQ(result.records.size(), 1u) << testing::describe(result);
  EXPECT_FALSE(result.records[0].verified);
  expect_verification_finished(result, false);
  EXPECT_EQ(result.summary.files_unverified, 1u);
  EXPECT_EQ(reporter.count_in(PipelineState::Verifying), 0u);
  // The earlier content plus the one new copy is all that may be there: an overwritten
  // IMG_0002.JPG or a second version beside it would break the equality.
  auto expected = dest_before;
  expected["IMG_0001.JPG"] = testing::file_hash(first);
  EXPECT_EQ(testing::snapshot(dest), expected) << "the deferred comparison must not run";
  EXPECT_EQ(testing::manifest_of(dest).size(), 1u);
  expect_card_untouched();
  expect_reported_exit(result, reporter);
}

// Cancelled while the deferred comparison hashes: it stops within a chunk, nothing is
// copied for it, and no destination gets a status.
TEST_F(RunExits, CancelDuringVerification) {
  card.add("100CANON/IMG_0001.JPG", testing::bytes_of(2000, 1));
  card.add("100CANON/IMG_0002.JPG", testing::bytes_of(3 * testing::kChunk, 2));
  // Equal size and different content again, this time three chunks long, so that hashing is still
  // under way when the flag goes up.
  testing::write_file(dest / "IMG_0002.JPG", testing::bytes_of(3 * testing::kChunk, 9));
  card_before = testing::snapshot(card.root());
  testing::RecordingReporter reporter;
  std::atomic<bool> cancel{false};
  std::uint64_t verified_at_cancel = 0;
  reporter.on_report = [&](const PipelineStatus& status, std::size_t) {
    // Reports of the phase with no bytes hashed yet are skipped: the cancel has to fall inside the
    // hashing, not at the start of the phase.
    if (cancel || status.state != PipelineState::Verifying || status.verified_bytes == 0) return;
    verified_at_cancel = status.verified_bytes;
    cancel = true;
  };

  const auto result =
      testing::run(inputs({testing::copy_step(dest, DuplicateStrategy::PreserveBoth)}), reporter, cancel);

  ASSERT_TRUE(cancel) << "no verification hashing was reported";
  EXPECT_EQ(result.state, PipelineState::Cancelled) << testing::describe(result);
  EXPECT_TRUE(result.errors.empty());
  // A phase that was started but not completed counts as unfinished, so open copies are unverified
  // and not failed.
  expect_verification_finished(result, false);
  EXPECT_LE(reporter.last().verified_bytes, verified_at_cancel + testing::kChunk);
  EXPECT_TRUE(reporter.last().destination_statuses.empty());
  // This is the name a second version would have been given next to the existing file, had the
  // comparison ended with a difference.
  EXPECT_FALSE(fs::exists(dest / "IMG_0002_dup01.JPG"));
  // The file that was there before the run keeps its own content.
  EXPECT_EQ(testing::file_hash(dest / "IMG_0002.JPG"), testing::hash_text(testing::bytes_of(3 * testing::kChunk, 9)));
  EXPECT_EQ(testing::manifest_of(dest).size(), 1u);
  expect_card_untouched();
  expect_reported_exit(result, reporter);
}

// Every copy is proven; the flag set at the destination's status stops the run before the
// card is touched.
TEST_F(RunExits, CancelBeforeTheDeletion) {
  card.add("100CANON/IMG_0001.JPG", testing::bytes_of(2000, 1));
  card.add("100CANON/IMG_0002.JPG", testing::bytes_of(2500, 2));
  card_before = testing::snapshot(card.root());
  testing::RecordingReporter reporter;
  std::atomic<bool> cancel{false};
  reporter.on_report = [&](const PipelineStatus& status, std::size_t) {
    // The list of statuses stays empty while verification is running, so its first entry marks the
    // moment after the proof and before the clean-up.
    if (!status.destination_statuses.empty()) cancel = true;
  };

  const auto result = testing::run(inputs({testing::copy_step(dest)}), reporter, cancel);

  EXPECT_EQ(result.state, PipelineState::Cancelled) << testing::describe(result);
  EXPECT_TRUE(result.errors.empty());
  EXPECT_EQ(result.summary.files_verified, 2u);
  // With both copies verified there is nothing open, so failures and unverified both have to be
  // zero.
  expect_verification_finished(result, true);
  EXPECT_EQ(reporter.count_in(PipelineState::Cleaning), 0u);
  EXPECT_EQ(testing::manifest_of(dest).size(), 1u);
  expect_card_untouched();
  expect_reported_exit(result, reporter);
}

// Cancelled while the card's shots are being deleted: the shot being deleted goes, the others
// stay, and the run ends cancelled with what it deleted counted.
TEST_F(RunExits, CancelBetweenTheDeletionsOfTwoShots) {
  const fs::path first = card.add("100CANON/IMG_0001.JPG", testing::bytes_of(2000, 1));
  const fs::path later = card.add("100CANON/IMG_0002.JPG", testing::bytes_of(2500, 2));
  testing::RecordingReporter reporter;
  std::atomic<bool> cancel{false};
  // The fault has no error code, only an action: the first unlink under the card raises the flag
  // and then goes ahead. It is declared after cancel, which the action refers to, and so is
  // destroyed before it.
  platform::ScopedFault meanwhile(
      {.op = FsOp::Unlink, .path = card.root(), .times = 1, .action = [&](const fs::path&) { cancel = true; }});

  const auto result = testing::run(inputs({testing::copy_step(dest)}), reporter, cancel);

  EXPECT_EQ(result.state, PipelineState::Cancelled) << testing::describe(result);
  EXPECT_EQ(result.summary.status, "cancelled");
  EXPECT_TRUE(result.errors.empty());
  // The deletion already under way is completed and counted. This is why
  // expect_verification_finished, which demands zero deletions, is not used here.
  EXPECT_EQ(result.summary.files_deleted, 1u);
  // True when just one of the two files is left; which of them goes first is deliberately left
  // open.
  EXPECT_NE(fs::exists(first), fs::exists(later));
  EXPECT_EQ(testing::hashes_of(testing::snapshot(dest)).size(), 2u);
  expect_reported_exit(result, reporter);
}

TEST_F(RunExits, CancelBeforeTheMoves) {
  card.add("100CANON/IMG_0001.JPG", testing::bytes_of(2000, 1));
  card_before = testing::snapshot(card.root());
  const fs::path moved_to = dir / "moved";
  testing::RecordingReporter reporter;
  std::atomic<bool> cancel{false};
  reporter.on_report = [&](const PipelineStatus& status, std::size_t) {
    // The same moment as in CancelBeforeTheDeletion, but here the next phase would have been the
    // moves.
    if (!status.destination_statuses.empty()) cancel = true;
  };

  const auto result = testing::run(inputs({testing::copy_step(dest), testing::move_step(moved_to)}), reporter, cancel);

  EXPECT_EQ(result.state, PipelineState::Cancelled) << testing::describe(result);
  EXPECT_TRUE(result.errors.empty());
  // The copy step was proven before the move step got its turn, so the flag is passed as finished.
  expect_verification_finished(result, true);
  EXPECT_EQ(result.summary.files_moved, 0u);
  EXPECT_EQ(reporter.count_in(PipelineState::Moving), 0u);
  EXPECT_TRUE(testing::snapshot(moved_to).empty());
  expect_card_untouched();
  expect_reported_exit(result, reporter);
}

// The card goes away when the moves start: the first rename fails, the root is gone.
TEST_F(RunExits, CardPulledAtAMove) {
  const fs::path first = card.add("100CANON/IMG_0001.JPG", testing::bytes_of(2000, 1));
  card.add("100CANON/IMG_0002.JPG", testing::bytes_of(2000, 2));
  card_before = testing::snapshot(card.root());
  const fs::path moved_to = dir / "moved";
  testing::LateFaults faults;
  testing::RecordingReporter reporter;
  std::atomic<bool> cancel{false};
  reporter.on_report = [&](const PipelineStatus& status, std::size_t) {
    // Until the first report of the moving phase the card works normally, so copying and
    // verification succeed and only the moves meet the faults.
    if (faults.armed() || status.state != PipelineState::Moving) return;
    faults.arm({.op = FsOp::Rename, .path = card.root(), .error = EIO});
    faults.arm({.op = FsOp::Stat, .path = card.root(), .error = ENOENT});
    faults.arm({.op = FsOp::ReadDir, .path = card.root(), .error = ENOENT});
    faults.arm({.op = FsOp::Open, .path = card.root(), .error = ENOENT});
    faults.arm({.op = FsOp::Read, .path = card.root(), .error = EIO});
  };

  const auto result = testing::run(inputs({testing::copy_step(dest), testing::move_step(moved_to)}), reporter, cancel);
  // Has to come before expect_card_untouched, which reads the card.
  faults.clear();

  EXPECT_EQ(result.state, PipelineState::Error);
  // As with a card pulled during a copy, the failed file comes first and the lost card second, and
  // IMG_0002.JPG is not tried and reported in its turn.
  ASSERT_EQ(result.errors.size(), 2u) << testing::describe(result);
  EXPECT_EQ(result.errors[0].file, first.string());
  // Only the start is compared; the reason that follows the prefix is left open.
  EXPECT_TRUE(result.errors[0].message.starts_with("Move (rename) failed: ")) << result.errors[0].message;
  EXPECT_EQ(result.errors[1], (PipelineErrorEntry{card.root().string(), std::string(testing::kSourceRemoved)}));
  expect_verification_finished(result, true);
  EXPECT_EQ(result.summary.files_moved, 0u);
  EXPECT_TRUE(testing::snapshot(moved_to).empty());
  // The proven copies still get their manifest line although the run ends in an error.
  EXPECT_EQ(testing::manifest_of(dest).size(), 1u);
  expect_card_untouched();
  expect_reported_exit(result, reporter);
}

// The normal end for comparison: every copy proven, the card emptied of what was copied,
// one manifest line counting the deletions.
TEST_F(RunExits, CompleteRunDeletesVerifiedSources) {
  const fs::path a = card.add("100CANON/IMG_0001.JPG", testing::bytes_of(2000, 1));
  // Five bytes over a chunk, so this copy needs a second, short chunk.
  const fs::path b = card.add("100CANON/IMG_0002.JPG", testing::bytes_of(testing::kChunk + 5, 2));
  // Taken before the run, since the sources will be gone afterwards. Only the hashes are kept, as
  // the paths differ: the card has the 100CANON folder and the destination does not.
  const auto hashes = testing::hashes_of(testing::snapshot(card.root()));
  testing::RecordingReporter reporter;
  std::atomic<bool> cancel{false};

  const auto result = testing::run(inputs({testing::copy_step(dest)}), reporter, cancel);

  ASSERT_EQ(result.state, PipelineState::Complete) << testing::describe(result);
  EXPECT_EQ(result.summary.status, "complete");
  EXPECT_EQ(result.summary.files_verified, 2u);
  EXPECT_EQ(result.summary.files_deleted, 2u);
  EXPECT_FALSE(fs::exists(a));
  EXPECT_FALSE(fs::exists(b));
  EXPECT_EQ(testing::hashes_of(testing::snapshot(dest)), hashes);
  ASSERT_EQ(reporter.last().destination_statuses.size(), 1u);
  EXPECT_EQ(reporter.last().destination_statuses[0],
            (DestinationStatus{.dest_index = 0, .state = DestinationState::Ready, .verified_files = 2}));
  const auto sessions = testing::manifest_of(dest);
  ASSERT_EQ(sessions.size(), 1u);
  // The line carries the final number of deletions, which is known only once the clean-up is over.
  EXPECT_EQ(sessions[0].summary.files_deleted, 2u);
  EXPECT_EQ(reporter.last().current_file, std::nullopt);
  expect_reported_exit(result, reporter);
}

// Who approves the deletion: nobody is asked when confirmation is off; when it is on, the
// callback is asked once for the whole batch, and a refusal keeps every file.
TEST_F(RunExits, DeletionAsksOnceWhenConfirmationIsOn) {
  struct Case {
    bool confirm;
    bool answer;
  };
  // In the first case the answer is no, yet the files are deleted: with confirmation off the
  // callback is not consulted.
  for (const Case c : {Case{false, false}, Case{true, true}, Case{true, false}}) {
    SCOPED_TRACE(std::string("confirm ") + (c.confirm ? "on" : "off") + ", answer " + (c.answer ? "yes" : "no"));
    TempDir scratch;
    const testing::Card asked_card(scratch / "card");
    asked_card.add("100CANON/IMG_0001.JPG", testing::bytes_of(2000, 1));
    asked_card.add("100CANON/IMG_0002.JPG", testing::bytes_of(3000, 2));
    const auto before = testing::snapshot(asked_card.root());
    auto policy = testing::auto_delete_policy(asked_card.root());
    policy.confirm_before_delete = c.confirm;
    // Collects every call with its arguments, so the check covers how often the question was put
    // as well as what it said.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> questions;
    policy.confirm_delete_callback = [&](std::uint64_t files, std::uint64_t bytes) {
      questions.emplace_back(files, bytes);
      return c.answer;
    };

    const auto result = testing::run({.source = asked_card.root(),
                                      .config = testing::pipeline_of({testing::copy_step(scratch / "dest")}),
                                      .delete_policy = policy,
                                      .context = testing::fresh_context()});

    // A refusal is a normal end of the run, neither an error nor a cancel.
    EXPECT_EQ(result.state, PipelineState::Complete) << testing::describe(result);
    EXPECT_TRUE(result.errors.empty());
    if (c.confirm) {
      // One question for the batch: 2 files with 2000 + 3000 = 5000 bytes. Asking per file would
      // give two entries.
      EXPECT_EQ(questions, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{2, 5000}}));
    } else {
      EXPECT_TRUE(questions.empty());
    }
    // Off gives true whatever the answer; on follows the answer, so only the third case keeps the
    // files.
    const bool deleted = !c.confirm || c.answer;
    EXPECT_EQ(result.summary.files_deleted, deleted ? 2u : 0u);
    EXPECT_EQ(testing::snapshot(asked_card.root()).empty(), deleted);
    if (!deleted) {
      EXPECT_EQ(testing::snapshot(asked_card.root()), before);
    }
  }
}

// An organize run has no delete policy: it never cleans up its source folder.
TEST_F(RunExits, OrganizeRunNeverDeletes) {
  const fs::path folder = dir / "folder";
  testing::write_file(folder / "IMG_0001.JPG", testing::bytes_of(2000, 1));
  // Lies one level down, so the hash comparison at the end also shows that subfolders are
  // included.
  testing::write_file(folder / "sub" / "IMG_0002.JPG", testing::bytes_of(2500, 2));
  const auto before = testing::snapshot(folder);
  testing::RecordingReporter reporter;
  std::atomic<bool> cancel{false};

  // The request leaves delete_policy unset; that, with the Folder source kind, is what differs
  // from the card runs.
  const auto result = testing::run({.source = folder,
                                    .config = testing::pipeline_of({testing::copy_step(dest)}),
                                    .context = testing::fresh_context(),
                                    .source_kind = SourceKind::Folder},
                                   reporter, cancel);

  EXPECT_EQ(result.state, PipelineState::Complete) << testing::describe(result);
  EXPECT_EQ(reporter.count_in(PipelineState::Cleaning), 0u);
  EXPECT_EQ(testing::snapshot(folder), before);
  EXPECT_EQ(testing::hashes_of(testing::snapshot(dest)), testing::hashes_of(before));
}

// Nothing to copy: no writer, no record, no clean-up, a complete run.
TEST_F(RunExits, EmptyCardCompletesWithoutRecords) {
  testing::RecordingReporter reporter;
  std::atomic<bool> cancel{false};

  // Deletion is allowed here too, but with no verified copy there is nothing to clean up. An empty
  // card is not an error, unlike a source directory that does not exist.
  const auto result = testing::run(inputs({testing::copy_step(dest)}), reporter, cancel);

  EXPECT_EQ(result.state, PipelineState::Complete) << testing::describe(result);
  EXPECT_TRUE(result.records.empty());
  EXPECT_EQ(reporter.count_in(PipelineState::Cleaning), 0u);
  // Without a record no manifest is created, whereas the runs above that ended early after a
  // finished copy do leave one.
  EXPECT_FALSE(has_manifest(dest));
}

}  // namespace
}  // namespace quarvelline
