// Moves: a rename on one volume; a copy, a read-back and only then the deletion of the
// source across volumes. A move that cannot be proven keeps its source.
#include <sys/stat.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "platform/file.h"
#include "run_test_helpers.h"
#include "support/temp_dir.h"

namespace quarvelline {
namespace {

namespace fs = std::filesystem;
using platform::FsOp;
using testing::TempDir;

// Gives 0 when the path cannot be examined, so two missing files would compare as equal. The tests
// therefore take the first inode while the file exists and check content as well.
ino_t inode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// False means either two devices or a failed stat on one of the paths, so both paths must exist
// before the answer says anything about volumes.
bool same_device(const fs::path& a, const fs::path& b) {
  struct stat sa {
  }, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev;
}

// Builds a request with a single move step and no copy step. Deletion of card files is asked for
// too, so a test can tell a file that left by a move from one that was deleted.
PipelineRequest move_inputs(const testing::Card& card, const fs::path& root,
                            DuplicateStrategy strategy = DuplicateStrategy::OverwriteIfTimeMatches) {
  return testing::request_for(card, {testing::move_step(root, strategy)}, testing::CardFiles::DeletedOnceVerified);
}

TEST(RunMoves, SameVolumeMoveIsARename) {
  TempDir dir;
  const testing::Card card(dir / "card");
  const fs::path source = card.add("100CANON/IMG_0001.JPG", testing::bytes_of(3000, 1));
  const std::string hash = testing::file_hash(source);
  // Has to be read before the run, because afterwards the source path is gone and this would be 0.
  const ino_t inode = inode_of(source);
  const fs::path root = dir / "moved";

  const auto result = testing::run(move_inputs(card, root));

  ASSERT_EQ(result.state, PipelineState::Complete) << testing::describe(result);
  const fs::path target = root / "IMG_0001.JPG";
  EXPECT_FALSE(fs::exists(source));
  EXPECT_EQ(testing::file_hash(target), hash);
  EXPECT_EQ(inode_of(target), inode) << "a move on one volume renames, it does not copy";
  // Compares the whole record, so a wrong size, hash or destination index fails here even though
  // the file itself arrived.
  EXPECT_EQ(result.records, (std::vector<CopyRecord>{{.source = source,
                                                      .destination = target,
                                                      .hash = hash,
                                                      .size_bytes = 3000,
                                                      .dest_index = kMoveDestIndex,
                                                      .file_id = 0,
                                                      .verified = true}}));
  EXPECT_EQ(result.summary.files_moved, 1u);
  // The request allows deletion, yet a moved file counts as moved and not also as deleted.
  EXPECT_EQ(result.summary.files_deleted, 0u);
  // One entry per session, not per file: a single run leaves a single session.
  EXPECT_EQ(testing::manifest_of(root).size(), 1u);
}

// A moved file whose read-back fails is kept where it landed but not counted as proven.
TEST(RunMoves, RenamedFileThatCannotBeReadBackIsUnverified) {
  TempDir dir;
  const testing::Card card(dir / "card");
  const fs::path source = card.add("100CANON/IMG_0001.JPG", testing::bytes_of(3000, 1));
  const std::string hash = testing::file_hash(source);
  const fs::path root = dir / "moved";

  // Declared outside the block so that it outlives the fault, which ends with the block before the
  // checks below read the target.
  PipelineRunResult result;
  {
    // Limited to the destination root: the card stays readable and renames still work, so what
    // fails is the read-back after the file has landed.
    platform::ScopedFault unreadable({.op = FsOp::Read, .path = root, .error = EIO});
    result = testing::run(move_inputs(card, root));
  }

  EXPECT_EQ(result.state, PipelineState::Error);
  const std::string expected = "Verification failed: " + testing::system_text(EIO);
  ASSERT_EQ(result.errors.size(), 1u) << testing::describe(result);
  EXPECT_EQ(result.errors[0].message, expected);
  // The file did change place, so it still gets a record; only its verified flag tells that the
  // content was not proven.
  ASSERT_EQ(result.records.size(), 1u);
  EXPECT_FALSE(result.records[0].verified);
  EXPECT_EQ(result.records[0].dest_index, kMoveDestIndex);
  EXPECT_EQ(result.summary.verification_failures, 1u);
  EXPECT_EQ(testing::file_hash(root / "IMG_0001.JPG"), hash) << "the rename itself loses nothing";
}

// Whatever the strategy, and also when nothing tells the two files to be one capture (no
// capture time here), an identical file there is the moved file's copy.
TEST(RunMoves, IdenticalDestinationOnlyRemovesTheSource) {
  for (const DuplicateStrategy strategy : {DuplicateStrategy::AlwaysOverwrite, DuplicateStrategy::PreserveBoth,
                                           DuplicateStrategy::OverwriteIfTimeMatches}) {
    SCOPED_TRACE(static_cast<int>(strategy));
    // Each strategy needs a new card and destination, since the turn before has used up its
    // source.
    TempDir dir;
    const testing::Card card(dir / "card");
    const std::string content = testing::bytes_of(3000, 1);
    const fs::path source = card.add("100CANON/IMG_0001.JPG", content);
    const fs::path root = dir / "moved";
    testing::write_file(root / "IMG_0001.JPG", content);
    // Together with the snapshot below this shows the file was left alone: a replacement would
    // change the inode, and an overwrite in place with other bytes would change the hash.
    const ino_t inode = inode_of(root / "IMG_0001.JPG");

    const auto result = testing::run(move_inputs(card, root, strategy));

    ASSERT_EQ(result.state, PipelineState::Complete) << testing::describe(result);
    EXPECT_FALSE(fs::exists(source));
    // Nothing landed at the destination, so there is no record, although the summary still counts
    // the file as moved.
    EXPECT_TRUE(result.records.empty());
    EXPECT_EQ(result.summary.files_moved, 1u);
    EXPECT_EQ(inode_of(root / "IMG_0001.JPG"), inode) << "nothing is written";
    EXPECT_EQ(testing::snapshot(root), (testing::Snapshot{{"IMG_0001.JPG", testing::hash_text(content)}}));
  }
}

// Without a capture time on the existing file the two cannot be told to be one shot: the
// moved file goes beside it, never over it.
TEST(RunMoves, DestinationWithoutCaptureTimeGetsADuplicateName) {
  TempDir dir;
  const testing::Card card(dir / "card");
  const fs::path source =
      card.add_photo("100CANON/IMG_0001.JPG", {testing::local_time(2024, 5, 17, 14, 3, 9), "A1"}, 4096, 1);
  const std::string hash = testing::file_hash(source);
  const fs::path root = dir / "moved";
  // The empty photo details leave out the capture time. The size equals the source's 4096 bytes
  // while the seed differs (2 against 1), so size cannot tell the files apart but their hashes
  // can.
  testing::write_photo(root / "IMG_0001.JPG", {}, 4096, 2);
  const std::string existing = testing::file_hash(root / "IMG_0001.JPG");

  const auto result = testing::run(move_inputs(card, root));

  ASSERT_EQ(result.state, PipelineState::Complete) << testing::describe(result);
  EXPECT_FALSE(fs::exists(source));
  EXPECT_EQ(testing::snapshot(root), (testing::Snapshot{{"IMG_0001.JPG", existing}, {"IMG_0001_dup01.JPG", hash}}));
}

// Moves wait for the copy steps. If a source were moved after a failed copy, it would leave the
// card with one of its requested copies missing.
TEST(RunMoves, CopyErrorLeavesEveryMoveUntouched) {
  TempDir dir;
  const testing::Card card(dir / "card");
  card.add("100CANON/IMG_0001.JPG", testing::bytes_of(3000, 1));
  card.add("100CANON/IMG_0002.JPG", testing::bytes_of(3000, 2));
  const auto card_before = testing::snapshot(card.root());
  const fs::path copies = dir / "copies";
  const fs::path moved = dir / "moved";
  testing::RecordingReporter reporter;
  std::atomic<bool> cancel{false};

  PipelineRunResult result;
  {
    // Only one write fails, so the disk accepts later writes again. Even so neither of the two
    // files may move, not just the one whose copy failed.
    platform::ScopedFault full({.op = FsOp::Write, .path = copies, .error = ENOSPC, .times = 1});
    result = testing::run(testing::request_for(card, {testing::copy_step(copies), testing::move_step(moved)},
                                               testing::CardFiles::DeletedOnceVerified),
                          reporter, cancel);
  }

  EXPECT_EQ(result.state, PipelineState::Error);
  // Checks that the moving phase was never reported, which an empty destination alone would not
  // show.
  EXPECT_EQ(reporter.count_in(PipelineState::Moving), 0u);
  EXPECT_TRUE(testing::snapshot(moved).empty());
  EXPECT_EQ(testing::snapshot(card.root()), card_before);
  EXPECT_TRUE(testing::partial_files(dir.path()).empty());
}

// Puts the card on the temporary directory's volume and the destination on /dev/shm. On a single
// volume the move would be a rename and the copy path would go untested, so the tests are skipped
// then.
class CrossVolumeMoves : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
    // Held by pointer because it can only be created once /dev/shm is known to exist.
    other = std::make_unique<testing::TempDir>("/dev/shm");
    if (same_device(dir.path(), other->path())) GTEST_SKIP() << "/dev/shm is on the temporary directory's volume";
  }

  TempDir dir;
  std::unique_ptr<testing::TempDir> other;
};

TEST_F(CrossVolumeMoves, CopiesProvesAndThenRemovesTheSource) {
  const testing::Card card(dir / "card");
  // Two whole chunks and 3 bytes more, so the copy also has to handle a short last piece.
  const fs::path source = card.add("100CANON/IMG_0001.JPG", testing::bytes_of(2 * testing::kChunk + 3, 1));
  const std::string hash = testing::file_hash(source);
  const fs::path root = other->path() / "moved";

  const auto result = testing::run(move_inputs(card, root));

  ASSERT_EQ(result.state, PipelineState::Complete) << testing::describe(result);
  EXPECT_FALSE(fs::exists(source));
  EXPECT_EQ(testing::snapshot(root), (testing::Snapshot{{"IMG_0001.JPG", hash}}));
  ASSERT_EQ(result.records.size(), 1u);
  EXPECT_TRUE(result.records[0].verified);
  EXPECT_EQ(result.records[0].dest_index, kMoveDestIndex);
  EXPECT_EQ(result.records[0].hash, hash);
  EXPECT_EQ(result.summary.files_moved, 1u);
  EXPECT_TRUE(testing::partial_files(root).empty());
}

TEST_F(CrossVolumeMoves, CopyThatReadsBackDifferentlyKeepsTheSource) {
  const testing::Card card(dir / "card");
  const fs::path source = card.add("100CANON/IMG_0001.JPG", testing::bytes_of(3000, 1));
  const std::string hash = testing::file_hash(source);
  const fs::path root = other->path() / "moved";

  PipelineRunResult result;
  {
    // The rule spoils bytes after the first 10 and names no error, so the damage shows only when
    // the copy is read back and compared.
    platform::ScopedFault flip({.op = FsOp::Write, .path = root, .skip_bytes = 10, .times = 1, .corrupt = true});
    result = testing::run(move_inputs(card, root));
  }

  EXPECT_EQ(result.state, PipelineState::Error);
  EXPECT_EQ(result.errors, (std::vector<PipelineErrorEntry>{
                               {source.string(), "Cross-filesystem move verification failed; source preserved"}}));
  ASSERT_EQ(result.records.size(), 1u);
  EXPECT_FALSE(result.records[0].verified);
  EXPECT_EQ(testing::file_hash(source), hash) << "the source must stay";
  // The bytes reached the other volume, but without proof the file does not count as moved.
  EXPECT_EQ(result.summary.files_moved, 0u);
}

// Another program creates the target while it is being copied: the file chosen because it
// was free is not replaced; the moved file goes elsewhere or stays on the card.
TEST_F(CrossVolumeMoves, TargetThatAppearsDuringTheCopyIsNotReplaced) {
  const testing::Card card(dir / "card");
  const fs::path source = card.add("100CANON/IMG_0001.JPG", testing::bytes_of(2 * testing::kChunk + 3, 1));
  const std::string hash = testing::file_hash(source);
  const fs::path root = other->path() / "moved";
  const std::string intruder = testing::bytes_of(500, 9);
  testing::RecordingReporter reporter;
  std::atomic<bool> cancel{false};
  bool intruded = false;
  reporter.on_report = [&](const PipelineStatus& status, std::size_t) {
    // Waits for the first report in the moving phase with bytes already transferred: by then the
    // target name has been chosen as free and the copy is under way. The flag keeps later reports
    // from writing the file again.
    if (intruded || status.state != PipelineState::Moving || status.transferred_bytes == 0) return;
    testing::write_file(root / "IMG_0001.JPG", intruder);
    intruded = true;
  };

  const auto result = testing::run(move_inputs(card, root), reporter, cancel);

  // Without this the test could pass with no intruder ever created.
  ASSERT_TRUE(intruded);
  EXPECT_EQ(testing::file_hash(root / "IMG_0001.JPG"), testing::hash_text(intruder)) << testing::describe(result);
  EXPECT_TRUE(testing::partial_files(root).empty());
  // Both outcomes are allowed. If the source is still on the card nothing more is asked; if it is
  // gone, its bytes must be under the root, whatever the name.
  if (!fs::exists(source)) {
    EXPECT_TRUE(testing::hashes_of(testing::snapshot(root)).contains(hash)) << testing::describe(result);
  }
}

}  // namespace
}  // namespace quarvelline
