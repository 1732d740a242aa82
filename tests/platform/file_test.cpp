/*
 * Checks the file layer's promises against a real temporary directory: existing files are not
 * overwritten unless asked, failed steps leave nothing behind, and links are not followed.
 * Conditions that are hard to produce on a normal disk come from ScopedFault, which makes chosen
 * operations under a path fail, stop short or corrupt data while it is in scope. The FaultInjector
 * tests pin down how those rules count calls and bytes, since the rename tests rest on them.
 */
#include "platform/file.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "platform/fault.h"
#include "support/temp_dir.h"

namespace quarvelline::platform {
namespace {

using quarvelline::testing::read_file;
using quarvelline::testing::TempDir;
using quarvelline::testing::write_file;

// Views the text's bytes without copying them, so the text must live as long as the span is used.
std::span<const std::byte> bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

TEST(File, CreateNewRefusesAnExistingFile) {
  TempDir dir;
  write_file(dir / "a", "old");
  auto f = File::create_new(dir / "a");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error(), std::errc::file_exists);
  EXPECT_EQ(read_file(dir / "a"), "old");
}

TEST(File, RenameNoReplaceKeepsTheTarget) {
  TempDir dir;
  write_file(dir / "from", "new");
  write_file(dir / "to", "old");
  auto r = rename_no_replace(dir / "from", dir / "to");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::errc::file_exists);
  EXPECT_EQ(read_file(dir / "to"), "old");
  // The same pair now goes through, which shows that the refused rename left "from" in place and
  // that the existing target was the reason for refusing.
  ASSERT_TRUE(rename_replace(dir / "from", dir / "to"));
  EXPECT_EQ(read_file(dir / "to"), "new");
}

// File systems without the kernel's no-replace rename (FUSE, NTFS) or also without hard
// links (exFAT, FAT): every way must keep an existing target and leave nothing behind.
TEST(File, RenameNoReplaceOnFileSystemsWithoutIt) {
  struct Case {
    const char* name;
    bool link_refused;
  };
  for (const Case c : {Case{"no kernel rename", false}, Case{"no kernel rename, no link", true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // EINVAL is what Linux answers when a file system does not know the no-replace flag, and EPERM
    // below is its answer where hard links are not supported. The optional keeps the second fault
    // in force until the end of this round.
    ScopedFault no_rename2({.op = FsOp::RenameNoReplace, .path = dir.path(), .error = EINVAL});
    std::optional<ScopedFault> no_link;
    if (c.link_refused) no_link.emplace(FaultRule{.op = FsOp::Link, .path = dir.path(), .error = EPERM});

    write_file(dir / "a.tmp", "new");
    ASSERT_TRUE(rename_no_replace(dir / "a.tmp", dir / "a"));
    EXPECT_EQ(read_file(dir / "a"), "new");
    EXPECT_FALSE(std::filesystem::exists(dir / "a.tmp"));

    write_file(dir / "b.tmp", "newer");
    // The target "a" is the file the first rename just made. Both it and the source must survive,
    // so a fallback may not clear the way before it knows that the name is free.
    auto taken = rename_no_replace(dir / "b.tmp", dir / "a");
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error(), std::errc::file_exists);
    EXPECT_EQ(read_file(dir / "a"), "new");
    EXPECT_EQ(read_file(dir / "b.tmp"), "newer");
  }
}

// With both direct ways refused, the name is first claimed by creating a placeholder and the file
// is then renamed over it. If that rename fails, a placeholder left behind would hold the name and
// look like an imported file with no content.
TEST(File, RenameOverPlaceholderRemovesThePlaceholderWhenTheRenameFails) {
  TempDir dir;
  ScopedFault no_rename2({.op = FsOp::RenameNoReplace, .path = dir.path(), .error = EINVAL});
  ScopedFault no_link({.op = FsOp::Link, .path = dir.path(), .error = EPERM});
  // The first rename check is the caller's; the second is the rename over the placeholder.
  ScopedFault fails({.op = FsOp::Rename, .path = dir / "a.tmp", .error = EIO, .skip_calls = 1});
  write_file(dir / "a.tmp", "new");
  auto r = rename_no_replace(dir / "a.tmp", dir / "a");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::errc::io_error);
  EXPECT_FALSE(std::filesystem::exists(dir / "a")) << "the placeholder is gone";
  EXPECT_EQ(read_file(dir / "a.tmp"), "new");
}

TEST(File, RemoveOrphanedTemporariesKeepsThoseOfRunningProcesses) {
  TempDir dir;
  // Gives a process id that belonged to a real process and is no longer running. The waitpid is
  // needed because an ended child keeps its id until it is collected and would still look alive.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const std::string ended = std::to_string(child);
  const std::string own = std::to_string(::getpid());
  struct Case {
    std::string name;
    bool removed;
  };
  // A name counts when the prefix is followed by a process id and, if present, a dash and another
  // number. This process's own id is treated as orphaned although it is running. An id too large
  // for a number, an empty one, or one with stray characters after it leaves the file alone.
  const Case cases[] = {
      {".x.tmp-" + ended, true}, {".x.tmp-" + own, true},          {".x.tmp-" + ended + "-7", true},
      {".x.tmp-1", false},  // init is always running
      {".x.tmp-1-3", false},     {".x.tmp-" + ended + "-", false}, {".x.tmp-" + ended + "x", false},
      {".x.tmp-", false},        {".y.tmp-" + ended, false},       {".x.tmp-99999999999999999999", false},
  };
  for (const auto& c : cases) write_file(dir / c.name, "partial");
  std::filesystem::create_directory(dir / (".x.tmp-" + ended + "-9"));
  // The three are the ended id, the own id and the ended id with "-7". The directory fits the
  // pattern too but is neither removed nor counted.
  EXPECT_EQ(remove_orphaned_temporaries(dir.path(), ".x.tmp-"), 3u);
  for (const auto& c : cases) EXPECT_EQ(std::filesystem::exists(dir / c.name), !c.removed) << c.name;
  EXPECT_TRUE(std::filesystem::is_directory(dir / (".x.tmp-" + ended + "-9"))) << "only files";
}

TEST(File, UniqueDirectoryIsPrivateNewEachTimeAndRemovedWithWhatItHolds) {
  TempDir dir;
  const auto first = make_unique_directory(dir.path(), "update-");
  const auto second = make_unique_directory(dir.path(), "update-");
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(first->parent_path(), dir.path());
  EXPECT_TRUE(first->filename().native().starts_with("update-"));
  // Only the length is compared: six generated characters follow the prefix.
  EXPECT_EQ(first->filename().native().size(), std::string_view("update-XXXXXX").size());
  EXPECT_EQ(std::filesystem::status(*first).permissions(), std::filesystem::perms::owner_all);

  std::filesystem::create_directory(*first / "inner");
  write_file(*first / "inner" / "package.deb", "bytes");
  // Points out of the tree that is about to be removed, so a removal that followed links would
  // empty the second directory.
  std::filesystem::create_directory_symlink(*second, *first / "link");
  remove_tree(*first);
  EXPECT_FALSE(std::filesystem::exists(*first));
  EXPECT_TRUE(std::filesystem::is_directory(*second)) << "a link is removed, not followed";

  EXPECT_EQ(make_unique_directory(dir / "missing", "update-").error(), std::errc::no_such_file_or_directory);
}

TEST(FaultInjector, FailsWritesAfterTheGivenBytes) {
  TempDir dir;
  // The five bytes are counted across writes: "abc" uses three, then "de" of "defg" still reaches
  // the file before the error. A failed write_all can therefore leave part of its data behind.
  ScopedFault full({.op = FsOp::Write, .path = dir.path(), .error = ENOSPC, .skip_bytes = 5});
  auto f = File::create_new(dir / "x");
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->write_all(bytes("abc")));
  auto second = f->write_all(bytes("defg"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), std::errc::no_space_on_device);
  ASSERT_TRUE(f->close());
  EXPECT_EQ(read_file(dir / "x"), "abcde");
  EXPECT_EQ(full.fired(), 1u);
}

TEST(FaultInjector, CorruptsOneWrittenByte) {
  TempDir dir;
  // A corrupting rule reports success. It skips "a" and flips every bit of "b", so only reading
  // the file back reveals the damage.
  ScopedFault flip({.op = FsOp::Write, .path = dir / "x", .skip_bytes = 1, .times = 1, .corrupt = true});
  auto f = File::create_new(dir / "x");
  ASSERT_TRUE(f);
  const std::string data = "abc";
  ASSERT_TRUE(f->write_all(bytes(data)));
  ASSERT_TRUE(f->close());
  EXPECT_EQ(read_file(dir / "x"), std::string("a") + static_cast<char>(~'b') + "c");
  EXPECT_EQ(data, "abc");  // the caller's buffer is untouched
}

TEST(FaultInjector, FailsReadsAtAnOffsetAndRewinds) {
  TempDir dir;
  write_file(dir / "src", "0123456789");
  // The first read is cut to the four bytes before the fault, and the second fails without moving
  // the position. Since the rule fires once, the third read goes on at offset 4 and returns the
  // other six bytes. No error is named, and the read then fails with an I/O error.
  ScopedFault eio({.op = FsOp::Read, .path = dir / "src", .skip_bytes = 4, .times = 1});
  auto f = File::open_read(dir / "src");
  ASSERT_TRUE(f);
  std::string buf(10, '\0');
  auto first = f->read(std::as_writable_bytes(std::span(buf.data(), buf.size())));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 4u);
  auto second = f->read(std::as_writable_bytes(std::span(buf.data(), buf.size())));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), std::errc::io_error);
  auto third = f->read(std::as_writable_bytes(std::span(buf.data(), buf.size())));
  ASSERT_TRUE(third);
  EXPECT_EQ(buf.substr(0, *third), "456789");
}

TEST(FaultInjector, SkipsCallsAndOnlyMatchesItsPath) {
  TempDir dir;
  ScopedFault third({.op = FsOp::Create, .path = dir / "d", .error = EACCES, .skip_calls = 2, .times = 1});
  ASSERT_TRUE(make_directories(dir / "d"));
  EXPECT_TRUE(File::create_new(dir / "d/1"));
  EXPECT_TRUE(File::create_new(dir / "other"));  // not under the rule's path
  EXPECT_TRUE(File::create_new(dir / "d/2"));
  auto refused = File::create_new(dir / "d/3");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), std::errc::permission_denied);
  EXPECT_TRUE(File::create_new(dir / "d/4"));  // spent after one firing
  // Counts d/1 to d/4, including the skipped calls and the one after the rule was spent. Making
  // the directory "d" itself does not count as a Create.
  EXPECT_EQ(third.matched(), 4u);
}

TEST(FaultInjector, MakesADirectoryUnreadable) {
  TempDir dir;
  ASSERT_TRUE(make_directories(dir / "a/b"));
  write_file(dir / "a/file.jpg", "x");
  // A rule covers its path and everything below it, so a/b fails as well while the parent can
  // still be listed.
  ScopedFault unreadable({.op = FsOp::ReadDir, .path = dir / "a", .error = EACCES});
  EXPECT_FALSE(list_directory(dir / "a"));
  EXPECT_FALSE(list_directory(dir / "a/b"));
  EXPECT_TRUE(list_directory(dir.path()));
}

TEST(File, ListDirectoryReportsKindsWithoutFollowingLinks) {
  TempDir dir;
  write_file(dir / "f.jpg", "12345");
  ASSERT_TRUE(make_directories(dir / "sub"));
  std::filesystem::create_symlink(dir / "sub", dir / "link");
  auto entries = list_directory(dir.path());
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 3u);
  std::map<std::string, std::pair<FileKind, std::uint64_t>> seen;
  // Keyed by name because a directory lists its entries in no fixed order.
  for (const auto& e : *entries) seen[e.name] = {e.kind, e.size};
  EXPECT_EQ(seen["f.jpg"], std::make_pair(FileKind::Regular, std::uint64_t{5}));
  EXPECT_EQ(seen["sub"].first, FileKind::Directory);
  EXPECT_EQ(seen["link"].first, FileKind::Symlink);
}

TEST(File, NearestExistingAncestor) {
  TempDir dir;
  // None of the three levels exists, so the search climbs to the temporary directory. A path that
  // exists is its own answer.
  EXPECT_EQ(nearest_existing_ancestor(dir / "a/b/c"), dir.path());
  EXPECT_EQ(nearest_existing_ancestor(dir.path()), dir.path());
}

}  // namespace
}  // namespace quarvelline::platform
