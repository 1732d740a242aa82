/*
 * Checks the two ways a file reaches its destination, a copy that hashes as it goes and a rename
 * followed by a hash, both through their outcomes and through what is left on disk. A copy writes
 * to a temporary sibling and commits it at the end, so the failure tests look for an intact old
 * file and no leftovers. Scoped faults choose which file operation fails and stay active until
 * their scope ends.
 */
#include "pipeline/hashed_copy.h"

#include <gtest/gtest.h>

#include "pipeline/status.h"
#include "platform/fault.h"
#include "support/bytes.h"
#include "support/recording_reporter.h"
#include "support/temp_dir.h"

namespace quarvelline {
namespace {

using platform::FsOp;
using platform::ScopedFault;
using testing::b3sum;
using testing::bytes_of;
using testing::partial_files;
using testing::read_file;
using testing::RecordingReporter;
using testing::TempDir;
using testing::write_file;

constexpr std::uint64_t kMiB = 1024 * 1024;

TEST(CopyFileHashed, CopiesAndHashesLikeB3sum) {
  TempDir dir;
  const auto source = dir / "src" / "IMG.CR3";
  const auto destination = dir / "dst" / "2024" / "IMG.CR3";
  // Two and a half chunks and 3 bytes, so the last chunk is a short one.
  const auto data = bytes_of(5 * kMiB / 2 + 3, 1);
  write_file(source, data);
  auto outcome = copy_file_hashed(source, destination, CommitMode::NoReplace);
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(outcome->hash, b3sum(source));
  EXPECT_EQ(outcome->bytes, data.size());
  EXPECT_EQ(outcome->file_id, 0u);
  EXPECT_EQ(read_file(destination), data);
  // The temporary sibling must be gone after a success too, not only after a failure.
  EXPECT_TRUE(partial_files(dir / "dst").empty());
}

TEST(CopyFileHashed, MissingSourceCreatesNothing) {
  TempDir dir;
  const auto destination = dir / "dst" / "sub" / "a.jpg";
  auto outcome = copy_file_hashed(dir / "missing.jpg", destination, CommitMode::Replace);
  ASSERT_FALSE(outcome);
  // Only the source is at fault, so no destination is reported.
  EXPECT_EQ(outcome.error(), (CopyFailure{CopyErrorKind::SourceNotFound, dir / "missing.jpg", std::nullopt,
                                          "No such file or directory"}));
  // Neither "dst" nor "sub" may appear, so the source has to be opened before directories are
  // created.
  EXPECT_FALSE(std::filesystem::exists(dir / "dst"));
}

TEST(CopyFileHashed, EveryFailureKeepsTheOldDestinationAndLeavesNoTemporary) {
  struct Case {
    const char* name;
    FsOp op;
    int error;
    // Chooses where the fault applies: the source file, or the whole tree below "dst".
    bool on_source;
    CopyErrorKind kind;
    // Whether the failure names the destination; it does in each row but the read error.
    bool has_destination;
    const char* message;
  };
  const Case cases[] = {
      {"read halfway", FsOp::Read, EIO, true, CopyErrorKind::ReadError, false, "Input/output error"},
      {"disk full", FsOp::Write, ENOSPC, false, CopyErrorKind::WriteError, true, "No space left on device"},
      {"flush", FsOp::Sync, EIO, false, CopyErrorKind::WriteError, true, "commit: Input/output error"},
      {"rename", FsOp::Rename, EXDEV, false, CopyErrorKind::WriteError, true, "commit: Invalid cross-device link"},
      {"temporary create", FsOp::Create, EIO, false, CopyErrorKind::DestinationCreateFailed, true,
       "Input/output error"},
      {"directory create", FsOp::MakeDir, EIO, false, CopyErrorKind::DestinationCreateFailed, true,
       "Input/output error"},
  };
  for (const auto& c : cases) {
    // A new directory for each case, so nothing left by one failure can hide or cause another.
    TempDir dir;
    const auto source = dir / "src.bin";
    const auto destination = dir / "dst" / "deep" / "out.bin";
    write_file(source, bytes_of(3 * kMiB + 5, 1));
    // Writing the old file also creates "dst/deep". The directory case must go without it, or
    // there would be no directory to make and no fault.
    if (c.op != FsOp::MakeDir) write_file(destination, "old destination");
    // The source is a little over 3 MiB, so skipping 1.5 MiB makes reads and writes fail halfway
    // through.
    ScopedFault fault(
        {.op = c.op, .path = c.on_source ? source : dir / "dst", .error = c.error, .skip_bytes = 3 * kMiB / 2});
    auto outcome = copy_file_hashed(source, destination, CommitMode::Replace);
    ASSERT_FALSE(outcome) << c.name;
    // Guards against a case passing for some other reason, and against a silent second try.
    EXPECT_EQ(fault.fired(), 1u) << c.name;
    EXPECT_EQ(outcome.error().kind, c.kind) << c.name;
    EXPECT_EQ(outcome.error().source, source) << c.name;
    EXPECT_EQ(outcome.error().destination.has_value(), c.has_destination) << c.name;
    EXPECT_EQ(outcome.error().message, c.message) << c.name;
    if (c.op != FsOp::MakeDir) {
      EXPECT_EQ(read_file(destination), "old destination") << c.name;
    }
    EXPECT_TRUE(partial_files(dir.path()).empty()) << c.name;
  }
}

TEST(CopyFileHashed, TakenTemporaryNameIsDestinationLocked) {
  // The name is drawn inside create(); taking every name is impossible, so the kind mapping
  // is checked through a create that fails with EEXIST on the temporary file itself.
  TempDir dir;
  write_file(dir / "src", "x");
  ScopedFault fault({.op = FsOp::Create, .path = dir / "dst", .error = EEXIST});
  auto outcome = copy_file_hashed(dir / "src", dir / "dst" / "a", CommitMode::Replace);
  ASSERT_FALSE(outcome);
  // The same operation failing with EIO gives DestinationCreateFailed; only EEXIST means that
  // another file holds the name.
  EXPECT_EQ(outcome.error().kind, CopyErrorKind::DestinationLocked);
  EXPECT_EQ(outcome.error().message, "partial sibling already exists: File exists");
  EXPECT_EQ(outcome.error().destination, dir / "dst" / "a");
}

TEST(CopyFileHashed, ReplaceOverwritesWhileNoReplaceReportsTheTakenTarget) {
  TempDir dir;
  write_file(dir / "src", "fresh");
  write_file(dir / "dst", "old");
  // The copy runs up to its commit and is refused there, as the message below shows.
  auto refused = copy_file_hashed(dir / "src", dir / "dst", CommitMode::NoReplace);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is_target_taken(refused.error()));
  EXPECT_EQ(refused.error().message, "commit: File exists");
  EXPECT_EQ(read_file(dir / "dst"), "old");

  // The refused try left the source in place, so the same copy can be repeated in the other mode.
  auto replaced = copy_file_hashed(dir / "src", dir / "dst", CommitMode::Replace);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(read_file(dir / "dst"), "fresh");
  EXPECT_TRUE(partial_files(dir.path()).empty());
}

TEST(CopyFileHashed, ProgressFormCountsEveryChunkTwiceAndReportsEachChunk) {
  TempDir dir;
  write_file(dir / "src", bytes_of(2 * kMiB + 10, 1));
  PipelineStatus status;
  // Nonzero starting values: an import of several files passes one status along, so a copy must
  // add to it.
  status.copied_bytes = 100;
  status.transferred_bytes = 1;
  RecordingReporter reporter;
  auto outcome = copy_file_hashed(dir / "src", dir / "dst", CommitMode::Replace, status, reporter);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(status.copied_bytes, 100 + 2 * kMiB + 10);
  EXPECT_EQ(status.transferred_bytes, 1 + 2 * kMiB + 10);
  // 2 MiB + 10 bytes arrive as two full chunks and one of 10 bytes, and there is no extra report
  // at the end.
  ASSERT_EQ(reporter.reports.size(), 3u);
  EXPECT_EQ(reporter.reports[0].transferred_bytes, 1 + kMiB);
  // The last report already holds the final counters, so the caller need not send another.
  EXPECT_EQ(reporter.reports[2], status);
}

TEST(RenameAndHash, MovesOverAnExistingFileAndHashesIt) {
  TempDir dir;
  const auto data = bytes_of(kMiB + 1, 1);
  write_file(dir / "card" / "a.jpg", data);
  // Creates the target directory and a file of other content, which the move has to replace.
  write_file(dir / "dst" / "new" / "a.jpg", "old");
  auto outcome = rename_and_hash(dir / "card" / "a.jpg", dir / "dst" / "new" / "a.jpg", CommitMode::Replace);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->bytes, data.size());
  EXPECT_EQ(outcome->hash, b3sum(dir / "dst" / "new" / "a.jpg"));
  EXPECT_EQ(read_file(dir / "dst" / "new" / "a.jpg"), data);
  EXPECT_FALSE(std::filesystem::exists(dir / "card" / "a.jpg"));
}

TEST(RenameAndHash, UnreadableMovedFileStillSucceedsWithAnEmptyHash) {
  TempDir dir;
  write_file(dir / "a.jpg", "abc");
  // Only opens below "moved" fail. The rename does not open the file, so the error meets the
  // hashing step alone.
  ScopedFault fault({.op = FsOp::Open, .path = dir / "moved", .error = EIO});
  auto outcome = rename_and_hash(dir / "a.jpg", dir / "moved" / "a.jpg", CommitMode::NoReplace);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->hash, "");
  // The size is known even though the content could not be read.
  EXPECT_EQ(outcome->bytes, 3u);
  EXPECT_EQ(read_file(dir / "moved" / "a.jpg"), "abc");
}

TEST(RenameAndHash, FailuresCarryBothPathsAndTheirTexts) {
  TempDir dir;
  write_file(dir / "a.jpg", "abc");
  write_file(dir / "taken.jpg", "theirs");
  // A file in the place of a directory: creating the parent then fails with "Not a directory".
  write_file(dir / "blocker", "x");

  auto missing = rename_and_hash(dir / "none.jpg", dir / "out.jpg", CommitMode::Replace);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), (CopyFailure{CopyErrorKind::SourceNotFound, dir / "none.jpg", dir / "out.jpg",
                                          "No such file or directory"}));

  auto no_dir = rename_and_hash(dir / "a.jpg", dir / "blocker" / "a.jpg", CommitMode::Replace);
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().kind, CopyErrorKind::DestinationCreateFailed);
  EXPECT_EQ(no_dir.error().message, "Failed to create directory " + (dir / "blocker").string() + ": Not a directory");
  EXPECT_EQ(no_dir.error().destination, dir / "blocker" / "a.jpg");

  auto taken = rename_and_hash(dir / "a.jpg", dir / "taken.jpg", CommitMode::NoReplace);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().kind, CopyErrorKind::WriteError);
  EXPECT_EQ(taken.error().message, "Rename failed: File exists");
  // A taken target is recognized here too, although the message differs from the one a copy gives.
  EXPECT_TRUE(is_target_taken(taken.error()));
  EXPECT_EQ(read_file(dir / "taken.jpg"), "theirs");
  // The source keeps its content, so the caller can try another name.
  EXPECT_EQ(read_file(dir / "a.jpg"), "abc");
}

}  // namespace
}  // namespace quarvelline
