/*
 * Runs a writer pool and an inline verifier together and checks what is recorded about the copies.
 * The pool writes a card file to one folder per destination and announces written files on a
 * channel. The verifier takes the announcements, finds the source hash by file id and stores a
 * result. The cases cover corrupted, deleted and changed copies, a missing source hash, a throwing
 * hasher and shutdown. While writers live, the pool has to be finished before the verifier is
 * joined, because their channel is what the verifier waits on.
 */
#include "pipeline/copier/inline_verifier.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_test_helpers.h"
#include "pipeline/run.h"
#include "platform/fault.h"
#include "support/bytes.h"
#include "support/temp_dir.h"
#include "util/log.h"

namespace quarvelline {
namespace {

using namespace std::chrono_literals;
using platform::FsOp;
using platform::ScopedFault;
using testing::bytes_of;
using testing::hash_text;
using testing::kMiB;
using testing::read_file;
using testing::RecordingReporter;
using testing::TempDir;
using testing::Watchdog;
using testing::write_file;

// A copy phase as the run drives it: a pool, the verifier on the pool's announcements,
// and the source-hash map filled after each copy.
struct CopyPhase {
  explicit CopyPhase(std::uint64_t writers, FileHasher hasher = hash_from_device,
                     std::uint64_t read_back_window = kWritebackWindow)
      : pool(std::move(*WriterPool::spawn(writers, nullptr, read_back_window))),
        verifier(std::move(*InlineVerifier::start(pool.take_file_written_rx(), hashes, results, std::move(hasher)))) {
    // Folder d0 belongs to destination index 0, d1 to index 1 and so on; copy() relies on this
    // match.
    for (std::uint64_t i = 0; i < writers; ++i) roots.push_back(dir / ("d" + std::to_string(i)));
  }

  // Copies `name` (with `content`) from the card into every destination root.
  void copy(const std::string& name, const std::string& content, bool record_hash = true) {
    write_file(dir / "card" / name, content);
    std::vector<WriteTarget> targets;
    for (std::uint64_t i = 0; i < roots.size(); ++i) targets.push_back({i, roots[i] / name, CommitMode::Replace});
    auto outcome = pool.copy_to_targets(dir / "card" / name, targets, status, reporter, cancel);
    // Inside a helper a failed ASSERT leaves only copy(), so the calling test still goes on to
    // finish().
    ASSERT_TRUE(outcome) << outcome.error().display();
    // This comes after the copy, so an announcement can reach the verifier first. Tests that pass
    // false either recorded the hash beforehand or want it missing.
    if (record_hash) hashes->insert(outcome->file_id, outcome->hash);
  }

  std::vector<WriterFailure> finish() {
    // The order matters: finishing the pool ends the announcements, and a join before that would
    // wait on writers that are still alive.
    auto reports = std::move(pool).finish();
    verifier.join();
    return reports;
  }

  TempDir dir;
  std::vector<std::filesystem::path> roots;
  std::shared_ptr<SourceHashMap> hashes = std::make_shared<SourceHashMap>();
  std::shared_ptr<InlineVerifyResults> results = std::make_shared<InlineVerifyResults>();
  // Members are initialised in declaration order, and the verifier needs the pool's channel and
  // both shared maps. Destruction runs in reverse, so the verifier goes before the pool it listens
  // to.
  WriterPool pool;
  InlineVerifier verifier;
  PipelineStatus status;
  RecordingReporter reporter;
  std::atomic<bool> cancel{false};
};

TEST(InlineVerifier, EveryCommittedCopyVerifies) {
  Watchdog watchdog("verify all", 60s);
  log::ScopedCapture capture;
  CopyPhase phase(2);
  // Known before the copies, so no announcement can overtake its hash.
  for (std::uint64_t id = 1; id <= 3; ++id) phase.hashes->insert(id, hash_text(bytes_of(id * 300'000, id)));
  // File ids count up from 1 in the order of the copies, which is what lets the hashes be recorded
  // ahead of them.
  for (std::uint64_t id = 1; id <= 3; ++id) phase.copy(std::to_string(id) + ".jpg", bytes_of(id * 300'000, id), false);
  phase.finish();

  const auto results = phase.results->results();
  // 3 files to 2 destinations make 6 results, and likewise 6 debug records below.
  ASSERT_EQ(results.size(), 6u);
  for (const auto& result : results) {
    EXPECT_TRUE(result.verified) << result.destination;
    EXPECT_FALSE(result.failure);
  }
  std::size_t passed = 0;
  for (const auto& record : capture.records()) {
    if (record.message != "Inline verification passed (warm cache)") continue;
    EXPECT_EQ(record.level, log::Level::Debug);
    EXPECT_EQ(record.target, kRunLogTarget);
    ++passed;
  }
  EXPECT_EQ(passed, 6u);
  EXPECT_FALSE(phase.results->abnormal_end());
}

TEST(InlineVerifier, ACopyCorruptedOnItsWayToDiskIsAMismatch) {
  Watchdog watchdog("mismatch", 60s);
  log::ScopedCapture capture;
  CopyPhase phase(2);
  const std::string content = bytes_of(200'000, 9);
  phase.hashes->insert(1, hash_text(content));
  {
    // Only writes under the second root are damaged. The recorded source hash is that of the sound
    // content, so the first copy still has to pass.
    ScopedFault corrupt({.op = FsOp::Write, .path = phase.roots[1], .skip_bytes = 1234, .corrupt = true});
    phase.copy("a.cr3", content, false);
    // Finished within the block, so the fault stays in place until the writers are done.
    phase.finish();
  }

  const auto results = phase.results->results();
  ASSERT_EQ(results.size(), 2u);
  for (const auto& result : results) {
    // Two writers can finish in either order, so the destination and not the position tells the
    // copies apart.
    if (result.destination == phase.roots[0] / "a.cr3") {
      EXPECT_TRUE(result.verified);
      continue;
    }
    EXPECT_FALSE(result.verified);
    ASSERT_TRUE(result.failure);
    EXPECT_EQ(result.failure->destination, (phase.roots[1] / "a.cr3").string());
    EXPECT_EQ(result.failure->expected, hash_text(content));
    // A mismatch carries the hash that was read and no error. A read error, as in the next test,
    // carries an error and no hash.
    ASSERT_TRUE(result.failure->actual);
    EXPECT_NE(*result.failure->actual, hash_text(content));
    EXPECT_FALSE(result.failure->error);
  }
  EXPECT_TRUE(capture.contains(log::Level::Warn, "Inline verification: checksum mismatch"));
}

TEST(InlineVerifier, ACopyDeletedBeforeVerificationIsAReadError) {
  Watchdog watchdog("deleted copy", 60s);
  log::ScopedCapture capture;
  // Deleting the file from within the hasher puts the loss exactly between the commit and the
  // read, without depending on timing.
  CopyPhase phase(1, [](const std::filesystem::path& path, const HashProgress& progress) {
    std::filesystem::remove(path);
    return hash_from_device(path, progress);
  });
  phase.hashes->insert(1, hash_text("content"));
  phase.copy("a.jpg", "content", false);
  phase.finish();

  const auto results = phase.results->results();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0].verified);
  ASSERT_TRUE(results[0].failure);
  EXPECT_EQ(results[0].failure->error, std::optional<std::string>("No such file or directory"));
  EXPECT_FALSE(results[0].failure->actual);
  EXPECT_TRUE(capture.contains(log::Level::Error, "Inline verification: failed to read destination"));
}

TEST(InlineVerifier, ALargeCopyIsProvenByWhatItsWriterReadBackWhileWritingIt) {
  Watchdog watchdog("read back while written", 60s);
  CopyPhase phase(2, hash_from_device, kMiB);
  // 6.5 MiB with a window of 1 MiB makes six full windows and a half one. The corrupted read at 2
  // MiB + 3 falls in the third.
  const std::string content = bytes_of(13 * kMiB / 2, 21);
  phase.hashes->insert(1, hash_text(content));
  {
    // One byte of a window of the second copy reads back wrong; the copies themselves are
    // sound, and nobody reads them after their commit.
    ScopedFault corrupt(
        {.op = FsOp::Read, .path = phase.roots[1], .skip_bytes = 2 * kMiB + 3, .times = 1, .corrupt = true});
    // These two only count. They name the final path, which the copy gets by its rename, so reads
    // of the partial file during writing do not match.
    ScopedFault later_reads_0({.op = FsOp::Read, .path = phase.roots[0] / "clip.mov", .error = 0});
    ScopedFault later_reads_1({.op = FsOp::Read, .path = phase.roots[1] / "clip.mov", .error = 0});
    phase.copy("clip.mov", content, false);
    phase.finish();
    EXPECT_EQ(corrupt.fired(), 1u);
    EXPECT_EQ(later_reads_0.matched() + later_reads_1.matched(), 0u);
  }

  const auto results = phase.results->results();
  ASSERT_EQ(results.size(), 2u);
  for (const auto& result : results) {
    // Both files on disk are right. The second is reported as a mismatch all the same, because the
    // verdict rests on what was read back.
    EXPECT_EQ(read_file(result.destination), content);
    if (result.destination == phase.roots[0] / "clip.mov") {
      EXPECT_TRUE(result.verified);
      const auto copy = platform::stat(result.destination);
      ASSERT_TRUE(copy);
      platform::FileIdentity expected = identity_of(*copy);
      expected.changed.reset();  // proven before the rename, which set it anew
      EXPECT_EQ(result.proven_as, expected);
      continue;
    }
    EXPECT_FALSE(result.verified);
    ASSERT_TRUE(result.failure);
    EXPECT_EQ(result.failure->expected, hash_text(content));
    ASSERT_TRUE(result.failure->actual);
    EXPECT_NE(*result.failure->actual, hash_text(content));
    EXPECT_FALSE(result.failure->error);
  }
  // Each copy was read back once in full, the one with the bad read included: 2 times 6.5 MiB.
  EXPECT_EQ(phase.results->read_back_bytes(), 2 * content.size());
}

TEST(InlineVerifier, ALargeCopyChangedAfterAWindowWasReadBackIsStillAMismatch) {
  Watchdog watchdog("changed after its window", 30s);  // well under the system's 45 s lease break
  CopyPhase phase(1, hash_from_device, kMiB);
  const std::string content = bytes_of(12 * kMiB, 22);
  phase.hashes->insert(1, hash_text(content));
  // Counts reads below the destination root. The callback waits for the first of them as the sign
  // that read-back has begun.
  ScopedFault reads_of_the_copy({.op = FsOp::Read, .path = phase.roots[0], .error = 0});
  // Blocking in this callback holds up the source, so the copy cannot reach its commit before the
  // change is made.
  phase.reporter.on_report = [&](const PipelineStatus&, std::size_t chunk) {
    if (chunk != 8) return;
    // The source waits here while the writer goes through the chunks it has, reading back
    // the first window.
    while (reads_of_the_copy.matched() == 0) std::this_thread::sleep_for(1ms);
    const auto copy = testing::partial_files(phase.roots[0]);
    ASSERT_EQ(copy.size(), 1u);
    // Another program changes a byte of that window; its open waits until the writer
    // notices it and gives its lease up.
    const int fd = ::open(copy[0].c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Offset 10 lies in the first window, which has been read by now, so that earlier reading no
    // longer describes the file.
    EXPECT_EQ(::pwrite(fd, "!", 1, 10), 1);
    ::close(fd);
  };
  phase.copy("clip.mov", content, false);
  phase.finish();

  const auto results = phase.results->results();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0].verified);
  ASSERT_TRUE(results[0].failure);
  // The reported hash is that of the file as it now stands, changed byte included, so it cannot
  // rest on the window read before the change.
  EXPECT_EQ(results[0].failure->actual, hash_text(read_file(results[0].destination)));
  EXPECT_NE(results[0].failure->actual, hash_text(content));
}

// Copies are read back on more than one thread: a slow read does not hold up the next copy.
TEST(InlineVerifier, TwoCopiesAreReadBackAtOnce) {
  Watchdog watchdog("parallel read-back", 120s);
  // Declared before the phase because its hasher refers to them from the verifier's threads, which
  // must end first.
  std::mutex mutex;
  std::condition_variable entered;
  int calls = 0;
  bool second_began_during_first = false;
  CopyPhase phase(2, [&](const std::filesystem::path& path, const HashProgress& progress) {
    {
      std::unique_lock lock(mutex);
      const int call = ++calls;
      entered.notify_all();
      // The first call waits for a second one. Waiting releases the mutex, so another thread can
      // enter and raise calls to 2. With a single thread nobody could, and after 30 s the flag
      // would stay false.
      if (call == 1) second_began_during_first = entered.wait_for(lock, 30s, [&] { return calls >= 2; });
    }
    // Hashing happens outside the lock, otherwise the calls would run one after the other.
    return hash_from_device(path, progress);
  });
  phase.copy("a.jpg", bytes_of(1000, 1));
  phase.copy("b.jpg", bytes_of(1000, 2));
  phase.finish();

  EXPECT_TRUE(second_began_during_first);
  const auto results = phase.results->results();
  // 2 files to 2 destinations.
  EXPECT_EQ(results.size(), 4u);
  for (const auto& result : results) EXPECT_TRUE(result.verified) << result.destination;
}

TEST(InlineVerifier, AnAnnouncementWithoutItsSourceHashGetsNoResult) {
  Watchdog watchdog("missing hash", 60s);
  log::ScopedCapture capture;
  CopyPhase phase(1);
  phase.copy("a.jpg", "content", false);
  phase.finish();

  // A copy that cannot be judged gets neither a pass nor a failure; the warning is the trace it
  // leaves.
  EXPECT_TRUE(phase.results->results().empty());
  bool warned = false;
  for (const auto& record : capture.records()) {
    if (record.message != "Inline verifier: no source hash found for file_id") continue;
    warned = true;
    EXPECT_EQ(record.level, log::Level::Warn);
    EXPECT_EQ(record.fields.at(0), (log::Field{"file_id", 1}));
  }
  EXPECT_TRUE(warned);
}

TEST(InlineVerifier, AVerifierThatThrowsDoesNotHangTheCopyPhase) {
  Watchdog watchdog("throwing verifier", 120s);
  CopyPhase phase(2, [](const std::filesystem::path&, const HashProgress&) -> tl::expected<HashedFile, HashError> {
    throw std::runtime_error("hasher exploded");
  });
  // Far more files than the announcement and writer queues hold.
  for (int i = 0; i < 80; ++i) phase.copy(std::to_string(i) + ".jpg", bytes_of(1000, i));
  const auto reports = phase.finish();

  EXPECT_EQ(reports.size(), 2u);
  // The exception's text is kept as the abnormal end, so an empty result list can be told from a
  // phase that had nothing to verify.
  EXPECT_EQ(phase.results->abnormal_end(), std::optional<std::string>("hasher exploded"));
  EXPECT_TRUE(phase.results->results().empty());
}

TEST(InlineVerifier, WithoutWritersItEndsAtOnce) {
  Watchdog watchdog("no writers", 30s);
  auto pool = WriterPool::spawn(0);
  auto results = std::make_shared<InlineVerifyResults>();
  auto verifier = InlineVerifier::start(pool->take_file_written_rx(), std::make_shared<SourceHashMap>(), results);
  ASSERT_TRUE(verifier);
  // Joining before finish() works here only because there is no writer to hold the sending end
  // open.
  verifier->join();
  EXPECT_TRUE(results->results().empty());
  EXPECT_TRUE(std::move(*pool).finish().empty());
}

TEST(InlineVerifier, DestroyingItSkipsTheRemainingWorkEvenWhileWritersLive) {
  Watchdog watchdog("skip remaining", 30s);
  // The test keeps tx for its whole length, like a writer that is still alive. The channel
  // therefore does not close by itself, and the verifier's destructor must not wait for that.
  auto [tx, rx] = make_channel<WrittenFile>(kAnnouncementBound);
  auto results = std::make_shared<InlineVerifyResults>();
  {
    auto verifier = InlineVerifier::start(std::move(rx), std::make_shared<SourceHashMap>(), results);
    ASSERT_TRUE(verifier);
  }
  // The receiver is gone: a writer's announcement fails instead of blocking.
  EXPECT_FALSE(tx.send(WrittenFile{"/d/a.jpg", 0, 1}));
}

}  // namespace
}  // namespace quarvelline
