/*
 * Checks file hashing, hashed copying, moving with a hash, and the progress counting around them.
 * Digests are compared with those of the external b3sum tool, so that program must be on the path.
 * Test data is deterministic, and most files are a little over or under a multiple of 1 MiB, the
 * size in which the code reads and reports. Scoped faults make single file operations fail, or
 * only count them when their error is 0; each lasts until the end of its scope.
 */
#include "pipeline/checksum.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <memory>

#include <gtest/gtest.h>

#include "foundation_helpers.h"
#include "platform/fault.h"
#include "support/temp_dir.h"

// The BLAKE3 library keeps this function out of its public header, so it is declared here, with C
// linkage so that the name links.
extern "C" std::size_t blake3_simd_degree(void);

namespace quarvelline {
namespace {

using platform::FsOp;
using platform::ScopedFault;
using testing::partial_files_in;
using testing::pattern_bytes;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

constexpr std::uint64_t kMiB = 1024 * 1024;
// BLAKE3 of no input. A fixed value shows that the oracle and the code under test do not merely
// agree with each other.
constexpr const char* kEmptyDigest = "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262";

// The b3sum tool's digest of a file: the oracle for our hashing.
std::string b3sum(const std::filesystem::path& path) {
  // The single quotes carry spaces through the shell; a path that itself holds a single quote
  // would end them early.
  const std::string command = "b3sum --no-names '" + path.string() + "'";
  // Closing through the pointer's deleter reaps the child process on each way out.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  // Failures come back as text that is no digest, so the caller's comparison fails and prints the
  // reason.
  if (!pipe) return "popen failed";
  // Room for 64 hex digits, the line feed and the terminator.
  std::array<char, 128> line{};
  if (std::fgets(line.data(), line.size(), pipe.get()) == nullptr) return "no output";
  std::string text(line.data());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

class RecordingReporter : public ProgressReporter {
 public:
  // Stores a copy, since the caller goes on changing the same status object between reports.
  void emit_progress(const PipelineStatus& status) noexcept override { reports.push_back(status); }
  std::vector<PipelineStatus> reports;
};

// A build that leaves out a SIMD source file still hashes correctly, only slower, so no digest
// test would notice it. The number is how many inputs the library hashes side by side.
TEST(Blake3Build, UsesTheWidestSimdPathThisCpuHas) {
  __builtin_cpu_init();
  // Ordered from narrow to wide, each match replacing the last: a CPU with AVX2 but without
  // AVX512VL ends at 8.
  std::size_t expected = 1;
  if (__builtin_cpu_supports("sse2")) expected = 4;
  if (__builtin_cpu_supports("avx2")) expected = 8;
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl")) expected = 16;
  EXPECT_EQ(blake3_simd_degree(), expected);
}

TEST(HashFile, MatchesB3sumAcrossChunkBoundaries) {
  TempDir dir;
  // Empty, a single byte, one byte either side of a full chunk, the exact chunk, and two chunks
  // and a half.
  const std::uint64_t sizes[] = {0, 1, kMiB - 1, kMiB, kMiB + 1, 5 * kMiB / 2};
  for (std::uint64_t size : sizes) {
    const auto path = dir / ("f" + std::to_string(size));
    write_file(path, pattern_bytes(size, static_cast<std::uint32_t>(size)));
    std::uint64_t calls = 0;
    std::uint64_t seen = 0;
    auto hash = hash_file(path, [&](std::uint64_t chunk) {
      ++calls;
      seen += chunk;
      EXPECT_LE(chunk, kMiB);
      return true;
    });
    ASSERT_TRUE(hash) << size;
    EXPECT_EQ(*hash, b3sum(path)) << size;
    EXPECT_EQ(seen, size);
    // Division rounding up: 0 bytes give no call at all, 1 MiB gives one, 1 MiB + 1 gives two and
    // 2.5 MiB gives three.
    EXPECT_EQ(calls, (size + kMiB - 1) / kMiB) << size;
  }
  EXPECT_EQ(hash_file(dir / "f0").value(), kEmptyDigest);
}

TEST(HashFile, MatchesB3sumForASparseFileOver4GiB) {
  TempDir dir;
  const auto path = dir / "sparse.bin";
  // In 32 bits this size would wrap to 12345. The file is nearly all holes, so it needs little
  // disk space.
  const std::uint64_t size = (4ULL << 30) + 12345;
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const std::string mark = "data at an offset beyond 32 bits";
    ASSERT_EQ(::pwrite(fd, mark.data(), mark.size(), 17), static_cast<ssize_t>(mark.size()));
    // An offset cut to 32 bits would land at 5, near the first mark, and change the content.
    ASSERT_EQ(::pwrite(fd, mark.data(), mark.size(), (4LL << 30) + 5), static_cast<ssize_t>(mark.size()));
    // Extends the file past the second mark, so it ends in a hole.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
  }
  std::uint64_t seen = 0;
  auto hash = hash_file(path, [&](std::uint64_t chunk) {
    seen += chunk;
    return true;
  });
  ASSERT_TRUE(hash);
  EXPECT_EQ(seen, size);
  EXPECT_EQ(*hash, b3sum(path));
}

TEST(HashFile, StopAfterFirstChunkReadsOneChunkAndIsInterrupted) {
  TempDir dir;
  const auto path = dir / "three.bin";
  write_file(path, pattern_bytes(3 * kMiB));
  // Error 0 injects nothing; the fault only counts the reads of this file.
  ScopedFault reads({.op = FsOp::Read, .path = path, .error = 0});
  int calls = 0;
  auto hash = hash_file(path, [&](std::uint64_t) {
    ++calls;
    return false;
  });
  ASSERT_FALSE(hash);
  EXPECT_EQ(hash.error().kind, HashError::Kind::Interrupted);
  EXPECT_EQ(hash.error().message, "hash cancelled by caller");
  EXPECT_EQ(calls, 1);
  // The callback's false must take effect before the next read, although two chunks are left.
  EXPECT_EQ(reads.matched(), 1u);
}

TEST(HashFile, ReadErrorsAreIoKindWithTheSystemText) {
  TempDir dir;
  auto missing = hash_file(dir / "missing");
  ASSERT_FALSE(missing);
  // A file that is not there has no kind of its own here; only the message tells it from a failing
  // disk.
  EXPECT_EQ(missing.error().kind, HashError::Kind::Io);
  EXPECT_EQ(missing.error().message, "No such file or directory");

  const auto path = dir / "f";
  write_file(path, pattern_bytes(2 * kMiB));
  // Lets the first chunk through, so the error hits in the middle of the hashing and not at its
  // start.
  ScopedFault fault({.op = FsOp::Read, .path = path, .error = EIO, .skip_bytes = kMiB});
  auto broken = hash_file(path);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, HashError::Kind::Io);
  EXPECT_EQ(broken.error().message, "Input/output error");
}

TEST(CopyFileHashed, CopiesAndHashesLikeB3sum) {
  TempDir dir;
  const auto source = dir / "src" / "IMG.CR3";
  const auto destination = dir / "dst" / "2024" / "IMG.CR3";
  const auto data = pattern_bytes(5 * kMiB / 2 + 3);
  write_file(source, data);
  auto outcome = copy_file_hashed(source, destination, CommitMode::NoReplace);
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(outcome->hash, b3sum(source));
  EXPECT_EQ(outcome->bytes, data.size());
  // The call is given no file id, and the outcome leaves it at 0.
  EXPECT_EQ(outcome->file_id, 0u);
  EXPECT_EQ(read_file(destination), data);
  EXPECT_TRUE(partial_files_in(dir / "dst").empty());
}

TEST(CopyFileHashed, MissingSourceCreatesNothing) {
  TempDir dir;
  const auto destination = dir / "dst" / "sub" / "a.jpg";
  auto outcome = copy_file_hashed(dir / "missing.jpg", destination, CommitMode::Replace);
  ASSERT_FALSE(outcome);
  // The destination is empty because the failure concerns the source alone.
  EXPECT_EQ(outcome.error(), (CopyFailure{CopyErrorKind::SourceNotFound, dir / "missing.jpg", std::nullopt,
                                          "No such file or directory"}));
  // The source must be opened before any directory is made, or a failed copy would leave an empty
  // tree behind.
  EXPECT_FALSE(std::filesystem::exists(dir / "dst"));
}

TEST(CopyFileHashed, EveryFailureKeepsTheOldDestinationAndLeavesNoTemporary) {
  struct Case {
    const char* name;
    FsOp op;
    int error;
    bool on_source;
    CopyErrorKind kind;
    bool has_destination;
    const char* message;
  };
  // One row for each stage of a copy. A read error names only the source; errors after the last
  // byte was written, in the flush or the rename, carry the prefix "commit: ".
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
    TempDir dir;
    const auto source = dir / "src.bin";
    const auto destination = dir / "dst" / "deep" / "out.bin";
    write_file(source, pattern_bytes(3 * kMiB + 5));
    // The directory case needs a missing "dst", because with the directories in place none would
    // be made and the fault would not fire.
    if (c.op != FsOp::MakeDir) write_file(destination, "old destination");
    // For reads and writes the skipped 1.5 MiB puts the failure inside the file, when a partly
    // written temporary exists.
    ScopedFault fault({.op = c.op, .path = c.on_source ? source : dir / "dst", .error = c.error,
                       .skip_bytes = 3 * kMiB / 2});
    auto outcome = copy_file_hashed(source, destination, CommitMode::Replace);
    ASSERT_FALSE(outcome) << c.name;
    // Shows that the injected fault caused the failure, and that the operation was not tried
    // again.
    EXPECT_EQ(fault.fired(), 1u) << c.name;
    EXPECT_EQ(outcome.error().kind, c.kind) << c.name;
    EXPECT_EQ(outcome.error().source, source) << c.name;
    EXPECT_EQ(outcome.error().destination.has_value(), c.has_destination) << c.name;
    EXPECT_EQ(outcome.error().message, c.message) << c.name;
    if (c.op != FsOp::MakeDir) {
      EXPECT_EQ(read_file(destination), "old destination") << c.name;
    }
    EXPECT_TRUE(partial_files_in(dir.path()).empty()) << c.name;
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
  EXPECT_EQ(outcome.error().kind, CopyErrorKind::DestinationLocked);
  EXPECT_EQ(outcome.error().message, "partial sibling already exists: File exists");
  // The caller is told the final path, not the temporary name that was taken.
  EXPECT_EQ(outcome.error().destination, dir / "dst" / "a");
}

TEST(CopyFileHashed, ReplaceOverwritesWhileNoReplaceReportsTheTakenTarget) {
  TempDir dir;
  write_file(dir / "src", "fresh");
  write_file(dir / "dst", "old");
  auto refused = copy_file_hashed(dir / "src", dir / "dst", CommitMode::NoReplace);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is_target_taken(refused.error()));
  // The prefix shows that the taken target is found at the commit, not by a check before the copy.
  EXPECT_EQ(refused.error().message, "commit: File exists");
  EXPECT_EQ(read_file(dir / "dst"), "old");

  auto replaced = copy_file_hashed(dir / "src", dir / "dst", CommitMode::Replace);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(read_file(dir / "dst"), "fresh");
  EXPECT_TRUE(partial_files_in(dir.path()).empty());
}

TEST(CopyFileHashed, ProgressFormCountsEveryChunkTwiceAndReportsEachChunk) {
  TempDir dir;
  write_file(dir / "src", pattern_bytes(2 * kMiB + 10));
  PipelineStatus status;
  // Counters that do not start at 0 show that the copy adds to them instead of setting them.
  status.copied_bytes = 100;
  status.transferred_bytes = 1;
  RecordingReporter reporter;
  auto outcome = copy_file_hashed(dir / "src", dir / "dst", CommitMode::Replace, status, reporter);
  ASSERT_TRUE(outcome);
  // Each of the two counters takes the full 2 MiB + 10 bytes once.
  EXPECT_EQ(status.copied_bytes, 100 + 2 * kMiB + 10);
  EXPECT_EQ(status.transferred_bytes, 1 + 2 * kMiB + 10);
  // Two full chunks and the last 10 bytes.
  ASSERT_EQ(reporter.reports.size(), 3u);
  EXPECT_EQ(reporter.reports[0].transferred_bytes, 1 + kMiB);
  EXPECT_EQ(reporter.reports[2], status);
}

TEST(RenameAndHash, MovesOverAnExistingFileAndHashesIt) {
  TempDir dir;
  const auto data = pattern_bytes(kMiB + 1);
  write_file(dir / "card" / "a.jpg", data);
  write_file(dir / "dst" / "new" / "a.jpg", "old");
  auto outcome = rename_and_hash(dir / "card" / "a.jpg", dir / "dst" / "new" / "a.jpg", CommitMode::Replace);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->bytes, data.size());
  // The hash must be that of the file at its new place, since the source path is gone by then.
  EXPECT_EQ(outcome->hash, b3sum(dir / "dst" / "new" / "a.jpg"));
  EXPECT_EQ(read_file(dir / "dst" / "new" / "a.jpg"), data);
  EXPECT_FALSE(std::filesystem::exists(dir / "card" / "a.jpg"));
}

TEST(RenameAndHash, UnreadableMovedFileStillSucceedsWithAnEmptyHash) {
  TempDir dir;
  write_file(dir / "a.jpg", "abc");
  // The fault covers only opens below "moved", so the rename itself works and just the hashing
  // afterwards fails.
  ScopedFault fault({.op = FsOp::Open, .path = dir / "moved", .error = EIO});
  auto outcome = rename_and_hash(dir / "a.jpg", dir / "moved" / "a.jpg", CommitMode::NoReplace);
  ASSERT_TRUE(outcome);
  // The move cannot be called failed once the file is at its new place, so an empty hash is how
  // the caller learns that there is no digest.
  EXPECT_EQ(outcome->hash, "");
  EXPECT_EQ(outcome->bytes, 3u);
  EXPECT_EQ(read_file(dir / "moved" / "a.jpg"), "abc");
}

TEST(RenameAndHash, FailuresCarryBothPathsAndTheirTexts) {
  TempDir dir;
  write_file(dir / "a.jpg", "abc");
  write_file(dir / "taken.jpg", "theirs");
  // A plain file where a parent directory is needed, which makes creating that directory fail.
  write_file(dir / "blocker", "x");

  auto missing = rename_and_hash(dir / "none.jpg", dir / "out.jpg", CommitMode::Replace);
  ASSERT_FALSE(missing);
  // Unlike a copy of a missing source, a rename reports the destination as well.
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
  EXPECT_TRUE(is_target_taken(taken.error()));
  EXPECT_EQ(read_file(dir / "taken.jpg"), "theirs");
  // A refused move must leave the source where it was.
  EXPECT_EQ(read_file(dir / "a.jpg"), "abc");
}

TEST(ReportVerifyProgress, AccumulatesAcrossFilesAndStopsOnCancel) {
  TempDir dir;
  write_file(dir / "two", pattern_bytes(2 * kMiB));
  write_file(dir / "one", pattern_bytes(kMiB));
  PipelineStatus status;
  RecordingReporter reporter;
  std::atomic<bool> cancel{false};
  // Lives outside the callback, so the total goes on from one file to the next.
  std::uint64_t running = 0;
  const HashProgress progress = [&](std::uint64_t chunk) {
    return report_verify_progress(chunk, running, status, reporter, cancel);
  };
  ASSERT_TRUE(hash_file(dir / "two", progress));
  ASSERT_TRUE(hash_file(dir / "one", progress));
  // Exactly 3 MiB: two chunks of the first file and one of the second.
  EXPECT_EQ(status.verified_bytes, 3145728u);
  ASSERT_EQ(reporter.reports.size(), 3u);
  EXPECT_EQ(reporter.reports[0].verified_bytes, kMiB);

  cancel = true;
  auto stopped = hash_file(dir / "two", progress);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, HashError::Kind::Interrupted);
  // The chunk that was already read is still reported, and only then does the callback stop the
  // hashing: three earlier reports and one more.
  EXPECT_EQ(reporter.reports.size(), 4u);
}

TEST(SumSizesByIndex, AddsTheRecordsAtThePositions) {
  std::vector<CopyRecord> records(4);
  for (std::size_t i = 0; i < records.size(); ++i) records[i].size_bytes = (1ULL << 40) * (i + 1);
  // Position 3 is listed twice and counts twice: 4 + 2 + 4 = 10 units of 2^40 bytes, far beyond 32
  // bits.
  const std::size_t positions[] = {3, 1, 3};
  EXPECT_EQ(sum_sizes_by_index(records, positions), (1ULL << 40) * 10);
  EXPECT_EQ(sum_sizes_by_index(records, {}), 0u);
}

}  // namespace
}  // namespace quarvelline
