/*
 * Drives a PartialFile through its life in a real folder: create() opens a temporary file beside
 * the target, write() appends to it, and commit() gives it the final name, while an object
 * destroyed uncommitted deletes its file. Commit is called on an rvalue, so the object is spent
 * afterwards whether or not it succeeded. Injected faults reach commit steps that seldom fail by
 * themselves. The last tests cover the sweep that clears leftovers of a crash, which it finds by
 * the name pattern that creation uses.
 */
#include "pipeline/copier/partial_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/fault.h"
#include "support/bytes.h"
#include "support/temp_dir.h"

namespace quarvelline {
namespace {

using platform::FsOp;
using platform::ScopedFault;
using testing::bytes_of;
using testing::partial_files;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Overload beside the imported bytes_of(size, seed), which makes test content; this one only views
// a string. The view must not outlive it: a literal passed straight into write() is fine, because
// the temporary string lives until that call returns.
std::span<const std::byte> bytes_of(const std::string& text) { return std::as_bytes(std::span(text)); }

TEST(PartialFileName, ValueIsSplitMixOfClockAndCounter) {
  // The first output of SplitMix64 seeded with 0 is the golden-ratio increment mixed.
  EXPECT_EQ(partial_name_value(1, 0), 0xE220A8397B1DCDAFULL);
  // The SplitMix64 finalizer consists of xor-shifts and multiplications, so it maps zero to zero.
  EXPECT_EQ(partial_name_value(0, 0), 0u);
  EXPECT_NE(partial_name_value(1, 5), partial_name_value(2, 5));
  // The value is padded to 16 lower-case hex digits, the fixed length by which the sweep later
  // recognises the name. A target without a file name, as in the next check, gets the bare suffix.
  EXPECT_EQ(partial_temp_path("/d/IMG_0412.CR3", 0xABCULL), "/d/IMG_0412.CR3.partial-0000000000000abc");
  EXPECT_EQ(partial_temp_path("/d/", 1).filename(), ".partial-0000000000000001");
}

TEST(PartialFile, TwoForOneTargetHaveDifferentNamesAndTheSecondCommitReplacesTheFirst) {
  TempDir dir;
  const auto target = dir / "a" / "b" / "IMG_0001.JPG";
  auto first = PartialFile::create(target, 7);
  auto second = PartialFile::create(target, 8);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->temp_path(), second->temp_path());
  // The temporary file must be in the target's own folder, since a rename cannot cross file
  // systems.
  EXPECT_EQ(first->temp_path().parent_path(), target.parent_path());
  EXPECT_TRUE(is_stale_partial_name(first->temp_path().filename().string()));
  EXPECT_EQ(first->file_id(), 7u);

  ASSERT_TRUE(first->write(bytes_of("first")));
  ASSERT_TRUE(second->write(bytes_of("second")));
  ASSERT_TRUE(std::move(*first).commit(CommitMode::Replace));
  EXPECT_EQ(read_file(target), "first");
  ASSERT_TRUE(std::move(*second).commit(CommitMode::Replace));
  EXPECT_EQ(read_file(target), "second");
  EXPECT_TRUE(partial_files(dir.path()).empty());
}

TEST(PartialFile, WritesOfEverySizeArriveInOrder) {
  TempDir dir;
  const auto target = dir / "out.bin";
  const auto data = bytes_of(3 * kPartialBufferSize + 777, 1);
  // Small runs that fill the buffer, one that overflows it, one larger than the buffer.
  const std::size_t cuts[] = {
      0, 10, kPartialBufferSize - 5, kPartialBufferSize + 20, 2 * kPartialBufferSize + 30, data.size()};
  auto partial = PartialFile::create(target, 0);
  ASSERT_TRUE(partial);
  // With B for the buffer size the pieces are 10, B-15, 25, B+10 and B+747 bytes. The first two
  // leave 5 bytes free, the 25 then run over the end, and the last two exceed a whole buffer.
  // Together they make 3B+777, so a lost, doubled or reordered piece shows in the final
  // comparison.
  for (std::size_t i = 0; i + 1 < std::size(cuts); ++i) {
    ASSERT_TRUE(partial->write(bytes_of(data).subspan(cuts[i], cuts[i + 1] - cuts[i])));
  }
  ASSERT_TRUE(std::move(*partial).commit(CommitMode::Replace));
  EXPECT_EQ(read_file(target), data);
}

TEST(PartialFile, ExistingTemporaryNameIsTheAlreadyExistsKindAndStaysUntouched) {
  TempDir dir;
  const auto target = dir / "x.jpg";
  const auto taken = partial_temp_path(target, 42);
  write_file(taken, "someone else's");
  // Fixing the name value at 42 makes the collision certain. The kind tells a taken temporary name
  // apart from other failures, and the file already there must be neither truncated nor deleted
  // when the creation fails.
  auto partial = PartialFile::create_with_name_value(target, 0, 42);
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().kind, PartialCreateError::Kind::TemporaryExists);
  EXPECT_EQ(partial.error().error, std::errc::file_exists);
  EXPECT_EQ(read_file(taken), "someone else's");
}

TEST(PartialFile, FileWhereADirectoryShouldBeIsOtherKind) {
  TempDir dir;
  write_file(dir / "blocker", "x");
  // In the first target the regular file is the direct parent; in the second a further directory
  // would have to be made beneath it. Neither may be reported as a taken temporary name.
  for (const auto& target : {dir / "blocker" / "a.jpg", dir / "blocker" / "deeper" / "a.jpg"}) {
    auto partial = PartialFile::create(target, 0);
    ASSERT_FALSE(partial) << target;
    EXPECT_EQ(partial.error().kind, PartialCreateError::Kind::Other) << target;
  }
  EXPECT_EQ(read_file(dir / "blocker"), "x");
}

TEST(PartialFile, AbandonedFileLeavesNothingEvenWithBufferedAndWrittenData) {
  TempDir dir;
  const auto data = bytes_of(kPartialBufferSize + 3, 1);
  {
    auto partial = PartialFile::create(dir / "a.jpg", 0);
    ASSERT_TRUE(partial);
    ASSERT_TRUE(partial->write(bytes_of(data)));
    ASSERT_TRUE(partial->write(bytes_of("tail")));
    EXPECT_TRUE(std::filesystem::exists(partial->temp_path()));
    // A moved-from file must not delete the temporary file of the one it moved into.
    PartialFile moved = std::move(*partial);
    // The scope ends by destroying `moved`, which deletes the file, and then the emptied
    // `partial`, which has nothing left to delete.
    EXPECT_TRUE(std::filesystem::exists(moved.temp_path()));
  }
  EXPECT_TRUE(partial_files(dir.path()).empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "a.jpg"));
}

TEST(PartialFile, NoReplaceCommitRefusesATargetThatAppearedAndDeletesTheTemporary) {
  TempDir dir;
  const auto target = dir / "free.jpg";
  auto partial = PartialFile::create(target, 0);
  ASSERT_TRUE(partial);
  ASSERT_TRUE(partial->write(bytes_of("new")));
  // The target appears after create() and before commit(), so a check made only at creation would
  // miss it. The commit itself has to refuse the taken name.
  write_file(target, "arrived meanwhile");
  auto committed = std::move(*partial).commit(CommitMode::NoReplace);
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error(), std::errc::file_exists);
  EXPECT_EQ(read_file(target), "arrived meanwhile");
  EXPECT_TRUE(partial_files(dir.path()).empty());

  auto fresh = PartialFile::create(dir / "other.jpg", 0);
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(fresh->write(bytes_of("ok")));
  ASSERT_TRUE(std::move(*fresh).commit(CommitMode::NoReplace));
  EXPECT_EQ(read_file(dir / "other.jpg"), "ok");
}

TEST(PartialFile, EveryFailedCommitStepKeepsTheOldFileAndDeletesTheTemporary) {
  const FsOp steps[] = {FsOp::Write, FsOp::Sync, FsOp::Close, FsOp::Rename};
  for (FsOp op : steps) {
    TempDir dir;
    const auto target = dir / "keep.jpg";
    write_file(target, "old content");
    auto partial = PartialFile::create(target, 0);
    ASSERT_TRUE(partial);
    ASSERT_TRUE(partial->write(bytes_of("new content")));
    // Armed only after write() has returned, so in the Write case the fault can be met only inside
    // commit(), when the buffered text is flushed. The path covers the whole folder because the
    // temporary name is not known in advance.
    ScopedFault fault({.op = op, .path = dir.path(), .error = EIO});
    auto committed = std::move(*partial).commit(CommitMode::Replace);
    ASSERT_FALSE(committed) << static_cast<int>(op);
    EXPECT_EQ(committed.error(), std::errc::io_error);
    EXPECT_EQ(fault.fired(), 1u);
    EXPECT_EQ(read_file(target), "old content");
    EXPECT_TRUE(partial_files(dir.path()).empty()) << static_cast<int>(op);
  }
}

TEST(PartialFile, CommittedCopyIsNotLeftInThePageCache) {
  TempDir dir;
  const auto target = dir / "verify_me.bin";
  const auto data = bytes_of(4 * kPartialBufferSize, 1);
  auto partial = PartialFile::create(target, 0);
  ASSERT_TRUE(partial);
  ASSERT_TRUE(partial->write(bytes_of(data)));
  ASSERT_TRUE(std::move(*partial).commit(CommitMode::Replace));

  // Count the resident pages without reading them (mincore on a mapping does not fault).
  const int fd = ::open(target.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  void* map = ::mmap(nullptr, data.size(), PROT_READ, MAP_SHARED, fd, 0);
  ASSERT_NE(map, MAP_FAILED);
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // Rounds up to whole pages, as mincore fills in one byte per page: 5000 bytes with 4096-byte
  // pages give (5000 + 4095) / 4096 = 2 entries. Only the lowest bit of an entry is defined, hence
  // the mask in the count below.
  std::vector<unsigned char> resident((data.size() + page - 1) / page);
  ASSERT_EQ(::mincore(map, data.size(), resident.data()), 0);
  ::munmap(map, data.size());
  ::close(fd);
  const auto cached = std::count_if(resident.begin(), resident.end(), [](unsigned char r) { return r & 1; });
  EXPECT_EQ(cached, 0) << "of " << resident.size() << " pages";
}

TEST(SweepStalePartials, DeletesOnlyExactStaleNamesAndNeverFollowsLinks) {
  TempDir dir;
  const auto root = dir / "root";
  struct Case {
    std::string name;
    bool deleted;
  };
  // A name is stale only if it ends in `.partial-` and exactly 16 hex digits of either case; what
  // stands before may be empty or contain another such marker. The kept names have 3 digits, 17
  // characters, a letter that is no hex digit, or an extension after the digits.
  const Case cases[] = {
      {"a.jpg.partial-0123456789abcdef", true},
      {"a.jpg.partial-0123456789ABCDEF", true},
      {"x.partial-zz.partial-00000000000000ff", true},
      {".partial-0000000000000000", true},
      {"a.jpg.partial-123", false},
      {"a.jpg.partial-0123456789abcdefg", false},
      {"a.jpg.partial-0123456789abcdeg", false},
      {"a.jpg.partial-00000000000000ff.jpg", false},
      {"a.jpg", false},
      {"\xff\xfe.partial-0123456789abcdef", false},  // not UTF-8
  };
  for (const auto& c : cases) write_file(root / "sub" / "deeper" / c.name, "x");
  // Reached only through links: a linked directory and a link bearing a stale name.
  const auto outside = dir / "outside";
  write_file(outside / "b.jpg.partial-0123456789abcdef", "x");
  std::filesystem::create_directory_symlink(outside, root / "linked_dir");
  std::filesystem::create_symlink(outside / "b.jpg.partial-0123456789abcdef", root / "l.partial-0123456789abcdef");

  // Starts at 5 to show that the sweep adds to the caller's counter instead of setting it: four
  // deletions make 9.
  std::uint64_t removed = 5;
  sweep_stale_partials(root, removed);
  EXPECT_EQ(removed, 5u + 4u);
  for (const auto& c : cases) {
    EXPECT_EQ(std::filesystem::exists(root / "sub" / "deeper" / c.name), !c.deleted) << c.name;
  }
  EXPECT_TRUE(std::filesystem::exists(outside / "b.jpg.partial-0123456789abcdef"));
  EXPECT_TRUE(std::filesystem::is_symlink(root / "l.partial-0123456789abcdef"));
}

// A crash between taking a final name with an empty placeholder and renaming over it.
TEST(SweepStalePartials, RemovesTheEmptyPlaceholderOfAnInterruptedCommitOnly) {
  TempDir dir;
  // An hour back, so that even the file dated five minutes after its partial is not in the future.
  const auto t0 = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  const auto set_time = [](const std::filesystem::path& p, std::filesystem::file_time_type t) {
    std::filesystem::last_write_time(p, t);
  };
  struct Case {
    std::string name;
    std::string content;
    int minutes_after_partial;
    bool kept;
  };
  // The final name goes only if it is empty and not older than its partial. An empty file from
  // five minutes before was there already, and one with content is no placeholder, however new it
  // is.
  const Case cases[] = {
      {"placeholder.jpg", "", 0, false},
      {"older_empty.jpg", "", -5, true},
      {"with_content.jpg", "x", 5, true},
  };
  for (const auto& c : cases) {
    const auto partial = dir / (c.name + ".partial-00000000000000aa");
    write_file(partial, "complete copy");
    set_time(partial, t0);
    write_file(dir / c.name, c.content);
    // The time is set after the content is written, because writing would move it again.
    set_time(dir / c.name, t0 + std::chrono::minutes(c.minutes_after_partial));
  }
  std::uint64_t removed = 0;
  sweep_stale_partials(dir.path(), removed);
  // Four files disappear, but the placeholder is not counted: the 3 are the partials.
  EXPECT_EQ(removed, 3u);
  for (const auto& c : cases) EXPECT_EQ(std::filesystem::exists(dir / c.name), c.kept) << c.name;
}

TEST(SweepStalePartials, StartUpLineCountsEveryRootAndIsSilentWhenNothingWasRemoved) {
  TempDir dir;
  write_file(dir / "one" / "a.partial-0000000000000001", "x");
  write_file(dir / "one" / "b.partial-0000000000000002", "x");
  write_file(dir / "two" / "keep.jpg", "x");
  const std::vector<std::filesystem::path> roots = {dir / "one", dir / "two", dir / "missing"};

  std::ostringstream err;
  EXPECT_EQ(sweep_destination_roots(roots, err), 2u);
  EXPECT_EQ(err.str(), "Removed 2 stale `.partial-*` file(s) from 3 destination root(s)\n");

  std::ostringstream quiet;
  // The first call already deleted both files, so a second pass over the same roots finds nothing
  // and prints nothing. The missing root was still counted among the 3 in the line above.
  EXPECT_EQ(sweep_destination_roots(roots, quiet), 0u);
  EXPECT_EQ(quiet.str(), "");
}

}  // namespace
}  // namespace quarvelline
