/*
 * Runs the writer pool with real threads and files. copy_to_targets() reads a source once, in
 * chunks of at most 1 MiB, and sends them to one writer per destination; each writer commits its
 * own copy and announces it on a shared channel. Its return therefore says nothing yet about the
 * destinations: their failures come out of finish(), as one report per writer. Tests that need
 * many messages queued before the writer starts skip the pool and call run_writer() directly. A
 * Watchdog with a time limit stands in each test, because a mistake in this hand-over tends to
 * show as a hang.
 */
#include "pipeline/copier/writer_pool.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine_test_helpers.h"
#include "pipeline/copier/inline_verifier.h"
#include "platform/fault.h"
#include "support/bytes.h"
#include "support/temp_dir.h"

namespace quarvelline {
namespace {

using namespace std::chrono_literals;
using platform::FsOp;
using platform::ScopedFault;
using testing::bytes_of;
using testing::hash_text;
using testing::kMiB;
using testing::partial_files;
using testing::read_file;
using testing::RecordingReporter;
using testing::TempDir;
using testing::Watchdog;
using testing::write_file;

// A pool with n writers whose announcements are collected on a thread of their own.
struct Engine {
  // The collector takes over the receiving end and loops until the channel closes. It stores
  // through `this`, so an Engine has to stay where it was built.
  explicit Engine(std::uint64_t n) : pool(std::move(*WriterPool::spawn(n))) {
    collector = std::jthread([this, rx = pool.take_file_written_rx()]() mutable {
      while (auto file = rx.recv()) written.push_back(std::move(*file));
    });
  }

  tl::expected<CopyOutcome, CopyFailure> copy(const std::filesystem::path& source, std::vector<WriteTarget> targets) {
    return pool.copy_to_targets(source, targets, status, reporter, cancel);
  }

  // Ends the pool and waits for the last announcement.
  std::map<std::uint64_t, std::optional<CopyFailure>> finish() {
    std::map<std::uint64_t, std::optional<CopyFailure>> by_dest;
    for (auto& report : std::move(pool).finish()) {
      EXPECT_FALSE(by_dest.contains(report.dest_index)) << "two reports from writer " << report.dest_index;
      by_dest[report.dest_index] = report.failure;
    }
    // The join must follow the pool's finish(): only when the writers are gone does the channel
    // close and the collector's loop end. After it, `written` can be read without a lock.
    collector.join();
    return by_dest;
  }

  // Status, reporter and cancel flag are shared by the copies made through one Engine, so their
  // figures run on from file to file.
  WriterPool pool;
  PipelineStatus status;
  RecordingReporter reporter;
  std::atomic<bool> cancel{false};
  std::vector<WrittenFile> written;  // written by the collector; read after finish()
  std::jthread collector;
};

// The position of a root is also the index of its writer, so the roots must be given in the order
// of the pool's destinations. The `2024` folder is not made here; the writer has to create it.
std::vector<WriteTarget> targets_in(const std::vector<std::filesystem::path>& roots, const std::string& name) {
  std::vector<WriteTarget> targets;
  for (std::uint64_t i = 0; i < roots.size(); ++i)
    targets.push_back({i, roots[i] / "2024" / name, CommitMode::Replace});
  return targets;
}

TEST(WriterPool, CopiesEachFileToEveryDestinationWithItsHash) {
  Watchdog watchdog("copy to every destination", 120s);
  for (std::uint64_t n : {2u, 3u}) {
    TempDir dir;
    std::vector<std::filesystem::path> roots;
    for (std::uint64_t i = 0; i < n; ++i) roots.push_back(dir / ("dest" + std::to_string(i)));
    // The sizes sit at the chunk limits: no chunk, one short chunk, two full ones and a half, and
    // exactly one full chunk with no empty one after it.
    const std::vector<std::pair<std::string, std::size_t>> files{
        {"empty.jpg", 0}, {"one.jpg", 1}, {"big.cr3", 5 * kMiB / 2}, {"exact.mov", kMiB}};

    Engine engine(n);
    std::uint64_t expected_id = 1;
    for (const auto& [name, size] : files) {
      const std::string content = bytes_of(size, static_cast<unsigned>(size));
      write_file(dir / "card" / name, content);
      // Reports and byte counts add up over the whole run, so this file's share is the difference
      // to these starting values.
      const std::size_t reports_before = engine.reporter.reports.size();
      const std::uint64_t copied_before = engine.status.copied_bytes;

      auto outcome = engine.copy(dir / "card" / name, targets_in(roots, name));
      ASSERT_TRUE(outcome) << outcome.error().display();
      EXPECT_EQ(outcome->hash, hash_text(content)) << name;
      EXPECT_EQ(outcome->bytes, size) << name;
      EXPECT_EQ(outcome->file_id, expected_id++) << name;
      // The source as it was read, for the check before it is ever deleted.
      ASSERT_TRUE(outcome->source_read_as) << name;
      EXPECT_EQ(outcome->source_read_as->size, size) << name;
      EXPECT_EQ(outcome->source_read_as->inode, platform::stat(dir / "card" / name)->inode) << name;
      // One report per chunk of at most 1 MiB; none for an empty file.
      EXPECT_EQ(engine.reporter.reports.size() - reports_before, (size + kMiB - 1) / kMiB) << name;
      // Counts bytes of the source, not of the copies: with three destinations a 1 MiB file still
      // adds 1 MiB.
      EXPECT_EQ(engine.status.copied_bytes - copied_before, size);
      EXPECT_EQ(engine.status.transferred_bytes, engine.status.copied_bytes);
    }
    // The last copies may still be waiting for their commit when copy() returns, so destinations
    // and announcements are looked at only after this.
    const auto reports = engine.finish();

    ASSERT_EQ(reports.size(), n);
    for (const auto& [dest, failure] : reports) EXPECT_FALSE(failure) << dest;
    for (const auto& [name, size] : files) {
      for (const auto& root : roots) EXPECT_EQ(read_file(root / "2024" / name), bytes_of(size, unsigned(size)));
    }
    // One announcement per file and destination: 12 for three destinations and four files.
    EXPECT_EQ(engine.written.size(), n * files.size());
    EXPECT_TRUE(partial_files(dir.path()).empty());
  }
}

TEST(WriterPool, TwoAndAHalfMebibytesAreThreeChunksWithAReportAfterEach) {
  Watchdog watchdog("chunking", 60s);
  TempDir dir;
  write_file(dir / "card/a.cr3", bytes_of(5 * kMiB / 2, 7));
  Engine engine(1);
  ASSERT_TRUE(engine.copy(dir / "card/a.cr3", {{0, dir / "d/a.cr3", CommitMode::Replace}}));
  ASSERT_EQ(engine.reporter.reports.size(), 3u);
  // The reports carry running totals, not chunk sizes: 1 MiB, 2 MiB and, after the half chunk at
  // the end, 2.5 MiB.
  EXPECT_EQ(engine.reporter.reports[0].copied_bytes, kMiB);
  EXPECT_EQ(engine.reporter.reports[1].copied_bytes, 2 * kMiB);
  EXPECT_EQ(engine.reporter.reports[2].copied_bytes, 5 * kMiB / 2);
  EXPECT_EQ(engine.reporter.reports[2].transferred_bytes, 5 * kMiB / 2);
  engine.finish();
}

TEST(WriterPool, SourceFailuresUseUpTheirFileIdAndLeaveTheWritersReady) {
  Watchdog watchdog("source failures", 60s);
  TempDir dir;
  const std::vector<std::filesystem::path> roots{dir / "d0", dir / "d1"};
  write_file(dir / "card/1.jpg", "first");
  write_file(dir / "card/3.jpg", bytes_of(2 * kMiB, 3));
  write_file(dir / "card/4.jpg", "fourth");

  Engine engine(2);
  auto first = engine.copy(dir / "card/1.jpg", targets_in(roots, "1.jpg"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->file_id, 1u);

  // The missing source still takes file id 2, and the unreadable one below takes 3, which is why
  // the last copy must get 4.
  auto vanished = engine.copy(dir / "card/2.jpg", targets_in(roots, "2.jpg"));
  ASSERT_FALSE(vanished);
  EXPECT_EQ(vanished.error().kind, CopyErrorKind::SourceNotFound);
  EXPECT_EQ(vanished.error().display(), "source not found: No such file or directory");
  EXPECT_EQ(vanished.error().source, dir / "card/2.jpg");
  EXPECT_FALSE(vanished.error().destination);

  {
    // The first MiB is read normally and the second read fails, so the writers have already begun
    // a temporary file that they must drop without counting it as a failure of their own.
    ScopedFault unreadable({.op = FsOp::Read, .path = dir / "card/3.jpg", .error = EIO, .skip_bytes = kMiB});
    auto broken = engine.copy(dir / "card/3.jpg", targets_in(roots, "3.jpg"));
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind, CopyErrorKind::ReadError);
    EXPECT_EQ(broken.error().display(), "read error: Input/output error");
  }

  auto fourth = engine.copy(dir / "card/4.jpg", targets_in(roots, "4.jpg"));
  ASSERT_TRUE(fourth);
  EXPECT_EQ(fourth->file_id, 4u);

  const auto reports = engine.finish();
  for (const auto& [dest, failure] : reports) EXPECT_FALSE(failure) << dest;
  for (const auto& root : roots) {
    EXPECT_TRUE(std::filesystem::exists(root / "2024/1.jpg"));
    EXPECT_FALSE(std::filesystem::exists(root / "2024/2.jpg"));
    EXPECT_FALSE(std::filesystem::exists(root / "2024/3.jpg"));
    EXPECT_EQ(read_file(root / "2024/4.jpg"), "fourth");
  }
  std::vector<std::uint64_t> announced;
  for (const auto& file : engine.written) announced.push_back(file.file_id);
  // The two writers announce independently, so the order between them varies; sorting makes the
  // comparison stable. Ids 2 and 3 must not appear.
  std::sort(announced.begin(), announced.end());
  EXPECT_EQ(announced, (std::vector<std::uint64_t>{1, 1, 4, 4}));
  EXPECT_TRUE(partial_files(dir.path()).empty());
}

TEST(WriterPool, ABlockedDestinationFolderStopsOnlyItsWriter) {
  Watchdog watchdog("blocked destination", 60s);
  TempDir dir;
  const std::vector<std::filesystem::path> roots{dir / "d0", dir / "d1"};
  // With a regular file in place of the root, the folder `d1/2024` cannot be created, so this
  // writer fails at its first file.
  write_file(dir / "d1", "a regular file where the folder should be");
  Engine engine(2);
  for (int i = 1; i <= 3; ++i) {
    const std::string name = std::to_string(i) + ".jpg";
    write_file(dir / "card" / name, bytes_of(1000, i));
    // Copying goes on successfully while at least one writer is left; the broken destination shows
    // up only in the final reports.
    ASSERT_TRUE(engine.copy(dir / "card" / name, targets_in(roots, name)));
  }
  const auto reports = engine.finish();

  ASSERT_EQ(reports.size(), 2u);
  EXPECT_FALSE(reports.at(0));
  ASSERT_TRUE(reports.at(1));
  EXPECT_EQ(reports.at(1)->kind, CopyErrorKind::DestinationCreateFailed);
  // The report names the first file that was not written, and later files do not overwrite it. The
  // source stays empty because the fault lies with the destination.
  EXPECT_EQ(reports.at(1)->destination, roots[1] / "2024/1.jpg");
  EXPECT_TRUE(reports.at(1)->source.empty());
  for (int i = 1; i <= 3; ++i) {
    const std::string name = std::to_string(i) + ".jpg";
    EXPECT_EQ(read_file(roots[0] / "2024" / name), bytes_of(1000, i));
  }
  EXPECT_EQ(engine.written.size(), 3u);
  EXPECT_TRUE(partial_files(dir.path()).empty());
}

TEST(WriterPool, DiskFullAtTheThirdFileOfOneDestination) {
  Watchdog watchdog("disk full", 60s);
  TempDir dir;
  const std::vector<std::filesystem::path> roots{dir / "d0", dir / "d1"};
  const std::size_t size = 3 * kMiB / 2;
  // Each file has 1.5 MiB, so the rule lets 3 MiB and 1000 bytes through: files 1 and 2 fit, and
  // the write fails within file 3. Its path limits it to the second destination, and it is armed
  // before the writers start.
  ScopedFault full({.op = FsOp::Write, .path = roots[1], .error = ENOSPC, .skip_bytes = 2 * size + 1000});
  Engine engine(2);
  for (int i = 1; i <= 5; ++i) {
    const std::string name = std::to_string(i) + ".cr3";
    write_file(dir / "card" / name, bytes_of(size, i));
    ASSERT_TRUE(engine.copy(dir / "card" / name, targets_in(roots, name)));
  }
  const auto reports = engine.finish();

  EXPECT_FALSE(reports.at(0));
  ASSERT_TRUE(reports.at(1));
  EXPECT_EQ(reports.at(1)->kind, CopyErrorKind::WriteError);
  EXPECT_NE(reports.at(1)->message.find("No space left on device"), std::string::npos) << reports.at(1)->message;
  EXPECT_EQ(reports.at(1)->destination, roots[1] / "2024/3.cr3");
  for (int i = 1; i <= 5; ++i) {
    const std::string name = std::to_string(i) + ".cr3";
    EXPECT_EQ(read_file(roots[0] / "2024" / name), bytes_of(size, i)) << name;
    // The two files committed before the disk filled up stay in place; the third and those after
    // it never get their final names.
    EXPECT_EQ(std::filesystem::exists(roots[1] / "2024" / name), i <= 2) << name;
  }
  EXPECT_TRUE(partial_files(dir.path()).empty());
}

TEST(WriterPool, WithEveryWriterGoneTheSourceIsNotOpened) {
  Watchdog watchdog("all writers dead", 60s);
  TempDir dir;
  const std::vector<std::filesystem::path> roots{dir / "d0", dir / "d1"};
  write_file(dir / "d0", "blocked");
  write_file(dir / "d1", "blocked");
  write_file(dir / "card/a.jpg", "content");
  Engine engine(2);

  // The writers die on the first Begin they handle; the run notices at a later send.
  std::optional<CopyFailure> failure;
  // How soon the dead writers are noticed depends on thread timing, so early attempts may still
  // succeed and are repeated.
  for (int attempt = 0; attempt < 1000 && !failure; ++attempt) {
    // With error 0 the rule makes no open fail and serves only to count them. It is renewed for
    // each attempt, so the zero checked below belongs to the failing attempt alone.
    ScopedFault opens({.op = FsOp::Open, .path = dir / "card/a.jpg", .error = 0});
    auto result = engine.copy(dir / "card/a.jpg", targets_in(roots, "a.jpg"));
    if (result) continue;
    failure = result.error();
    EXPECT_EQ(opens.matched(), 0u);
  }
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind, CopyErrorKind::WriteError);
  EXPECT_EQ(failure->display(), "write error: All destination writer threads have failed");
  // No single destination is to blame here; each writer's own failure is in its report from
  // finish().
  EXPECT_FALSE(failure->destination);

  const auto reports = engine.finish();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_TRUE(reports.at(0) && reports.at(1));
}

TEST(WriterPool, CancelMidFileLeavesNoPartialFile) {
  Watchdog watchdog("cancel", 60s);
  TempDir dir;
  const std::vector<std::filesystem::path> roots{dir / "d0", dir / "d1"};
  write_file(dir / "card/big.mov", bytes_of(6 * kMiB, 1));
  Engine engine(2);
  // Reports are numbered from 1, so the flag is set during the report on the third of six chunks.
  // It is set from within the copy, which makes the stopping point exact without any timing.
  engine.reporter.on_report = [&](const PipelineStatus&, std::size_t call) {
    if (call == 3) engine.cancel.store(true);
  };
  auto result = engine.copy(dir / "card/big.mov", targets_in(roots, "big.mov"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, CopyErrorKind::Cancelled);
  EXPECT_EQ(result.error().display(), "cancelled: cancelled mid-copy");
  // The chunk during which the flag was set is still sent and reported; then it stops.
  EXPECT_EQ(engine.reporter.reports.size(), 3u);

  const auto reports = engine.finish();
  // A cancelled file is dropped by the writers but is not a failure of theirs, so their reports
  // stay empty.
  for (const auto& [dest, failure] : reports) EXPECT_FALSE(failure) << dest;
  EXPECT_TRUE(engine.written.empty());
  EXPECT_TRUE(partial_files(dir.path()).empty());
  for (const auto& root : roots) EXPECT_FALSE(std::filesystem::exists(root / "2024/big.mov"));
}

TEST(WriterPool, AFreeChosenTargetThatAppearedIsNeverReplaced) {
  Watchdog watchdog("no-replace commit", 60s);
  TempDir dir;
  write_file(dir / "card/a.jpg", "new");
  write_file(dir / "d0/a.jpg", "someone else's file");
  Engine engine(1);
  // The copy call succeeds because the name is found taken only when the writer commits; the
  // refusal then ends up in that writer's report.
  ASSERT_TRUE(engine.copy(dir / "card/a.jpg", {{0, dir / "d0/a.jpg", CommitMode::NoReplace}}));
  const auto reports = engine.finish();
  ASSERT_TRUE(reports.at(0));
  EXPECT_EQ(reports.at(0)->display(), "write error: commit: File exists");
  EXPECT_EQ(read_file(dir / "d0/a.jpg"), "someone else's file");
  EXPECT_TRUE(partial_files(dir.path()).empty());
}

TEST(WriterPool, AFreeTargetThatAppearedIsLandedBesideItWhenTheRunFollowsRedirects) {
  Watchdog watchdog("no-replace commit with redirects", 60s);
  TempDir dir;
  write_file(dir / "card/a.jpg", "new");
  write_file(dir / "d0/a.jpg", "someone else's file");
  auto redirects = std::make_shared<CommitRedirects>();
  // Spawned directly, since Engine passes no redirect list. With one, a taken name no longer stops
  // the writer: it picks a free name beside it and records the change.
  auto pool = WriterPool::spawn(1, redirects);
  ASSERT_TRUE(pool);
  auto announcements = pool->take_file_written_rx();
  PipelineStatus status;
  RecordingReporter reporter;
  std::atomic<bool> cancel{false};
  auto copied = pool->copy_to_targets(dir / "card/a.jpg", {{0, dir / "d0/a.jpg", CommitMode::NoReplace}}, status,
                                      reporter, cancel);
  ASSERT_TRUE(copied);
  const auto reports = std::move(*pool).finish();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_FALSE(reports[0].failure);  // the writer goes on
  EXPECT_EQ(read_file(dir / "d0/a.jpg"), "someone else's file");
  EXPECT_EQ(read_file(dir / "d0/a_dup01.jpg"), "new");
  // The record holds the file id, the destination index, the path asked for and the path used, so
  // later steps can find the copy under its real name.
  EXPECT_EQ(redirects->all(),
            (std::vector<CommitRedirect>{{copied->file_id, 0, dir / "d0/a.jpg", dir / "d0/a_dup01.jpg"}}));
  // The announcement was queued before finish() ended the writer, and a closed channel still hands
  // out what it holds. It names the actual path, not the one requested.
  const auto announced = announcements.recv();
  ASSERT_TRUE(announced);
  EXPECT_EQ(announced->destination, dir / "d0/a_dup01.jpg");
  EXPECT_TRUE(partial_files(dir.path()).empty());
}

// One writer fed with whole files whose messages were all queued before it started: it
// hands small files to its committer faster than they can be flushed, so they are
// committed several at a time.
struct QueuedWriter {
  // Runs the writer on `files` (final path, content) to its end.
  void run(const std::vector<std::pair<std::filesystem::path, std::string>>& files,
           std::uint64_t read_back_window = kWritebackWindow) {
    // Room for a Begin, a Commit and the chunks of each file, with the chunk count rounded up,
    // plus one spare: 11 files of one chunk each need 1 + 11 * 3 = 34. Nobody receives while this
    // thread is sending, so a smaller channel would block it forever.
    std::size_t messages = 1;
    for (const auto& [path, content] : files) messages += 2 + (content.size() + kChunkSize - 1) / kChunkSize;
    auto [tx, rx] = make_channel<WriterMsg>(messages);
    auto [failure_tx, failure_rx] = make_channel<WriterFailure>(1);
    // The writer runs on this same thread, so its announcements must fit as well; they are taken
    // out only after it has returned.
    auto [written_tx, written_rx] = make_channel<WrittenFile>(files.size() + 1);
    ChunkPool chunks;
    std::uint64_t file_id = 1;
    for (const auto& [path, content] : files) {
      ASSERT_TRUE(tx.send(WriterBegin{path, file_id++}));
      for (std::size_t at = 0; at < content.size(); at += kChunkSize) {
        auto buffer = chunks.acquire();
        const std::size_t size = std::min(kChunkSize, content.size() - at);
        std::memcpy(buffer->room().data(), content.data() + at, size);
        // The last chunk of a file is usually shorter than its buffer, and the writer must see
        // only the bytes copied in.
        buffer->set_size(size);
        ASSERT_TRUE(tx.send(WriterChunk{Chunk(std::move(buffer))}));
      }
      ASSERT_TRUE(tx.send(WriterCommit{}));
    }
    // Closing the sending end lets the writer stop once the queue is empty. Without it,
    // run_writer() below would wait for more messages and never return.
    tx.reset();
    run_writer(std::move(rx), std::move(failure_tx), std::move(written_tx), 0, nullptr, read_back_window);
    report = failure_rx.recv();
    while (auto file = written_rx.try_recv()) {
      announced.push_back(file->file_id);
      read_back.push_back(file->read_back.has_value());
    }
  }

  std::optional<WriterFailure> report;
  std::vector<std::uint64_t> announced;
  std::vector<bool> read_back;  // per announcement: proven by its writer's read-back
};

TEST(WriterPool, HeldBackFilesAreCommittedAndAnnouncedInTheirOrder) {
  Watchdog watchdog("held back files", 60s);
  TempDir dir;
  std::vector<std::pair<std::filesystem::path, std::string>> files;
  // More than one batch, in two folders.
  for (int i = 1; i <= 11; ++i)
    files.emplace_back(dir / ("f" + std::to_string(i % 2)) / std::to_string(i), bytes_of(5000, i));
  QueuedWriter writer;
  writer.run(files);

  ASSERT_TRUE(writer.report);
  EXPECT_FALSE(writer.report->failure);
  // Compared without sorting: a single writer must announce in the order it was fed, even though
  // the files alternate between two folders and span more than one batch.
  EXPECT_EQ(writer.announced, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
  for (const auto& [path, content] : files) EXPECT_EQ(read_file(path), content) << path;
  EXPECT_TRUE(partial_files(dir.path()).empty());
}

// A file read back while it was written is committed by the writer itself, after the small
// files before it and before the ones after it.
TEST(WriterPool, AFileReadBackWhileWrittenKeepsItsPlaceAmongSmallFiles) {
  Watchdog watchdog("read-back file among small ones", 60s);
  TempDir dir;
  std::vector<std::pair<std::filesystem::path, std::string>> files;
  for (int i = 1; i <= 4; ++i) {
    files.emplace_back(dir / "d" / (std::to_string(i) + ".jpg"), bytes_of(i == 3 ? 3 * kMiB : 4000, i));
  }
  QueuedWriter writer;
  // A window of 1 MiB makes the third file, with its 3 MiB, long enough to be read back during
  // writing. The 4000-byte files never fill a window, so they are announced unproven.
  writer.run(files, kMiB);

  ASSERT_TRUE(writer.report);
  EXPECT_FALSE(writer.report->failure);
  EXPECT_EQ(writer.announced, (std::vector<std::uint64_t>{1, 2, 3, 4}));
  EXPECT_EQ(writer.read_back, (std::vector<bool>{false, false, true, false}));
  for (const auto& [path, content] : files) EXPECT_EQ(read_file(path), content) << path;
  EXPECT_TRUE(partial_files(dir.path()).empty());
}

// A held-back file whose flush or rename fails stops the writer there: the files before
// it are in place and announced, and the ones after it, although flushed with it, never
// take their names.
TEST(WriterPool, AFailedCommitInABatchIsTheFirstFileNotWritten) {
  Watchdog watchdog("failed commit in a batch", 60s);
  for (const FsOp op : {FsOp::Sync, FsOp::Rename}) {
    SCOPED_TRACE(static_cast<int>(op));
    TempDir dir;
    std::vector<std::pair<std::filesystem::path, std::string>> files;
    // Each file has a folder of its own, so a fault on `f3` meets exactly one file of the batch,
    // although the temporary name is unknown.
    for (int i = 1; i <= 5; ++i) files.emplace_back(dir / ("f" + std::to_string(i)) / "a.jpg", bytes_of(3000, i));
    ScopedFault fault({.op = op, .path = dir / "f3", .error = EIO});
    QueuedWriter writer;
    writer.run(files);

    ASSERT_TRUE(writer.report && writer.report->failure);
    // Ids start at 1 and indexes at 0, so id 3 is files[2]. Both the report and the announcements
    // must draw the line there: 1 and 2 done, 3 and later not.
    EXPECT_EQ(writer.report->first_unwritten_file_id, 3u);
    EXPECT_EQ(writer.report->failure->kind, CopyErrorKind::WriteError);
    EXPECT_EQ(writer.report->failure->destination, files[2].first);
    EXPECT_EQ(fault.fired(), 1u);
    EXPECT_EQ(writer.announced, (std::vector<std::uint64_t>{1, 2}));
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(std::filesystem::exists(files[i].first), i < 2) << files[i].first;
      if (i < 2) {
        EXPECT_EQ(read_file(files[i].first), files[i].second);
      }
    }
    EXPECT_TRUE(partial_files(dir.path()).empty());
  }
}

// A file is not held back while the run has nothing more to send (a slow card, the last
// file): it is committed and announced without waiting for the next one.
TEST(WriterPool, AFileIsAnnouncedWhileTheRunHasNothingMoreToSend) {
  Watchdog watchdog("idle commit", 60s);
  TempDir dir;
  write_file(dir / "card/a.jpg", bytes_of(2000, 1));
  auto pool = std::move(*WriterPool::spawn(1));
  auto rx = pool.take_file_written_rx();
  PipelineStatus status;
  RecordingReporter reporter;
  std::atomic<bool> cancel{false};
  ASSERT_TRUE(
      pool.copy_to_targets(dir / "card/a.jpg", {{0, dir / "d/a.jpg", CommitMode::Replace}}, status, reporter, cancel));
  // finish() has not been called yet, so the announcement cannot be a result of shutting down; the
  // writer must have committed because it was idle.
  const auto announced = rx.recv_for(30s);
  ASSERT_TRUE(announced);
  EXPECT_EQ(announced->file_id, 1u);
  EXPECT_EQ(read_file(dir / "d/a.jpg"), bytes_of(2000, 1));
  // The early commit must not end the writer, which has to be ready for further files.
  EXPECT_TRUE(pool.writer_present(0));
  std::move(pool).finish();
}

// The verifier looks a copy's source hash up when the copy is announced, which can be at
// once: the hash is stored before the writers are told to commit.
TEST(WriterPool, ASourceHashIsStoredBeforeItsCopyIsAnnounced) {
  Watchdog watchdog("hash before announcement", 60s);
  TempDir dir;
  auto hashes = std::make_shared<SourceHashMap>();
  auto pool = std::move(*WriterPool::spawn(1, nullptr, kWritebackWindow, hashes));
  auto rx = pool.take_file_written_rx();
  PipelineStatus status;
  RecordingReporter reporter;
  std::atomic<bool> cancel{false};
  // One file fits in a single chunk and one takes three, so the hash must be stored in time both
  // when the file ends at once and when it ends after several sends.
  for (const std::uint64_t size : {2000u, 3u * 1024 * 1024}) {
    const auto source = dir / "card" / std::to_string(size);
    write_file(source, bytes_of(size, 7));
    const auto copied = pool.copy_to_targets(source, {{0, dir / "d" / std::to_string(size), CommitMode::Replace}},
                                             status, reporter, cancel);
    ASSERT_TRUE(copied);
    const auto announced = rx.recv_for(30s);
    ASSERT_TRUE(announced);
    // Looked up by the announced file id, as the verifier would do it; an entry stored only after
    // the commit message could still be absent here.
    EXPECT_EQ(hashes->find(announced->file_id), copied->hash) << size << " bytes";
  }
  std::move(pool).finish();
}

TEST(WriterPool, WithoutWritersFinishReturnsAtOnce) {
  Watchdog watchdog("empty pool", 30s);
  auto pool = WriterPool::spawn(0);
  ASSERT_TRUE(pool);
  auto rx = pool->take_file_written_rx();
  // No writer means no report, so the result is empty rather than an error.
  EXPECT_TRUE(std::move(*pool).finish().empty());
  EXPECT_FALSE(rx.recv());  // the announcement channel is closed from the start
}

TEST(WriterPool, DestroyingWithoutFinishStopsEveryWriter) {
  Watchdog watchdog("tear-down", 60s);
  TempDir dir;
  write_file(dir / "card/big.mov", bytes_of(3 * kMiB, 1));
  PipelineStatus status;
  RecordingReporter reporter;
  std::atomic<bool> cancel{false};
  {
    auto pool = WriterPool::spawn(2);
    ASSERT_TRUE(pool);
    // The announcements are never taken: the writers must not wait on them.
    for (int i = 0; i < 20; ++i) {
      const std::string name = std::to_string(i) + ".mov";
      // Twenty copies to two destinations can leave up to 40 announcements that nobody takes.
      ASSERT_TRUE(pool->copy_to_targets(dir / "card/big.mov", targets_in({dir / "d0", dir / "d1"}, name), status,
                                        reporter, cancel));
    }
  }
  // Looked at after the pool's scope has ended: its destructor has to wait for the writers, or one
  // of them could still have a temporary file open here.
  EXPECT_TRUE(partial_files(dir.path()).empty());
}

}  // namespace
}  // namespace quarvelline
