#include <algorithm>
#include <limits>

#include <gtest/gtest.h>

#include "engine_test_helpers.h"
#include "pipeline/copier/partial_file.h"
#include "platform/fault.h"
#include "support/bytes.h"
#include "support/temp_dir.h"

namespace quarvelline {
namespace {

using platform::FsOp;
using platform::ScopedFault;
using testing::bytes_of;
using testing::hash_text;
using testing::kMiB;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Windows of 1 MiB, so a few MiB make several of them.
constexpr std::uint64_t kWindow = kMiB;

// A PartialFile for `target` that reads itself back while written, given `content` in
// writes of `piece` bytes.
PartialFile write_read_back(const std::filesystem::path& target, const std::string& content, std::size_t piece,
                            PartialFile::ReadBackProgress progress = {}) {
  auto file = PartialFile::create(target, 1);
  EXPECT_TRUE(file.has_value());
  file->read_back_while_writing(kWindow, std::move(progress));
  for (std::size_t at = 0; at < content.size(); at += piece) {
    const auto part = std::as_bytes(std::span(content)).subspan(at, std::min(piece, content.size() - at));
    EXPECT_TRUE(file->write(part));
  }
  return std::move(*file);
}

TEST(ReadBackWhileWriting, ProvesTheCopyOnceAWindowReachedTheDeviceBeforeTheCommit) {
  struct Case {
    const char* name;
    std::size_t size;
    std::size_t piece;
    bool beside_a_taken_name;
    bool proven;  // else the verifier reads the copy back after its commit
  };
  const Case cases[] = {
      {"smaller than a window", kMiB / 2, kMiB, false, false},
      {"one window written out, none on the device yet", 3 * kMiB / 2, kMiB, false, false},
      {"windows and a tail", 11 * kMiB / 2, kMiB, false, true},
      {"whole windows only", 4 * kMiB, kMiB, false, true},
      {"small writes through the buffer", 5 * kMiB, 100'000, false, true},
      {"committed beside a name taken meanwhile", 5 * kMiB, kMiB, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto target = dir / "clip.mov";
    const std::string content = bytes_of(c.size, 3);
    PartialFile file = write_read_back(target, content, c.piece);

    platform::IoResult<Committed> committed;
    if (c.beside_a_taken_name) {
      write_file(target, "taken");
      committed = std::move(file).commit_beside_if_taken(
          [&](const std::filesystem::path&) -> tl::expected<std::filesystem::path, std::string> {
            return dir / "clip_dup01.mov";
          });
    } else {
      committed = std::move(file).commit(CommitMode::Replace);
    }
    ASSERT_TRUE(committed) << committed.error().message();
    EXPECT_EQ(committed->path, c.beside_a_taken_name ? dir / "clip_dup01.mov" : target);
    EXPECT_EQ(read_file(committed->path), content);
    if (c.beside_a_taken_name) {
      EXPECT_EQ(read_file(target), "taken");
    }
    ASSERT_EQ(committed->read_back.has_value(), c.proven);
    if (!c.proven) continue;
    EXPECT_EQ(committed->read_back->hash, hash_text(content));
    // The file as the cleanup will find it, as long as nobody changes it; without its change
    // time, which the rename after the read-back set anew.
    const auto now = platform::stat(committed->path);
    ASSERT_TRUE(now);
    platform::FileIdentity expected = identity_of(*now);
    expected.changed.reset();
    EXPECT_EQ(committed->read_back->identity, expected);
  }
}

TEST(ReadBackWhileWriting, HashesWhatIsReadBackAndGivesUpWhatItCannotRead) {
  struct Case {
    const char* name;
    FsOp op;
    int error;
    std::uint64_t skip_bytes;
    bool corrupt;
    bool proven;
  };
  // Each fault is met by the read-back alone: nothing else reads the copy here.
  const Case cases[] = {
      {"a window reads back other bytes than were written", FsOp::Read, 5, kMiB + 5, true, true},
      {"a window cannot be read", FsOp::Read, 5, kMiB + 5, false, false},
      {"the file system grants no lease", FsOp::Lock, 22, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto target = dir / "clip.mov";
    const std::string content = bytes_of(5 * kMiB, 4);
    const platform::FaultRule rule{.op = c.op,
                                   .path = dir.path(),
                                   .error = c.error,
                                   .skip_bytes = c.skip_bytes,
                                   .times = c.corrupt ? 1 : std::numeric_limits<std::uint64_t>::max(),
                                   .corrupt = c.corrupt};
    std::optional<ReadBackProof> proof;
    {
      ScopedFault fault(rule);
      PartialFile file = write_read_back(target, content, kMiB);
      auto committed = std::move(file).commit(CommitMode::Replace);
      ASSERT_TRUE(committed);
      EXPECT_GT(fault.fired(), 0u);
      proof = committed->read_back;
    }
    // The copy itself is sound; only its read-back went wrong.
    EXPECT_EQ(read_file(target), content);
    ASSERT_EQ(proof.has_value(), c.proven);
    if (proof) {
      EXPECT_NE(proof->hash, hash_text(content));
    }
  }
}

// A long copy shows its read-back while it is written, and takes back what it told when the
// copy must be read again whole (given up, or abandoned), so nothing is counted twice.
TEST(ReadBackWhileWriting, TellsItsProgressAsItReadsAndTakesItBackWhenItStops) {
  enum class End { Commit, ReadFails, Abandon };
  struct Case {
    const char* name;
    End end;
    std::int64_t told_at_end;  // of a 5 MiB copy
  };
  const Case cases[] = {
      {"committed", End::Commit, 5 * static_cast<std::int64_t>(kMiB)},
      {"a window cannot be read", End::ReadFails, 0},
      {"abandoned", End::Abandon, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string content = bytes_of(5 * kMiB, 6);
    std::int64_t told = 0;
    std::int64_t most_told = 0;  // before the commit
    std::optional<ReadBackProof> proof;
    {
      std::optional<ScopedFault> fault;
      if (c.end == End::ReadFails)
        fault.emplace(platform::FaultRule{.op = FsOp::Read, .path = dir.path(), .error = 5, .skip_bytes = 2 * kMiB});
      PartialFile file = write_read_back(dir / "clip.mov", content, kMiB, [&](std::int64_t bytes) {
        told += bytes;
        most_told = std::max(most_told, told);
      });
      if (c.end != End::Abandon) {
        auto committed = std::move(file).commit(CommitMode::Replace);
        ASSERT_TRUE(committed);
        proof = committed->read_back;
      }
    }
    EXPECT_GT(most_told, 0) << "told while written, not at the end";
    EXPECT_EQ(told, c.told_at_end);
    if (proof) {
      EXPECT_EQ(proof->reported, content.size());
    }
  }
}

}  // namespace
}  // namespace quarvelline
