#include "platform/file.h"

#include <cerrno>
#include <map>

#include <gtest/gtest.h>

#include "platform/fault.h"
#include "support/temp_dir.h"

namespace quarvelline::platform {
namespace {

using quarvelline::testing::read_file;
using quarvelline::testing::TempDir;
using quarvelline::testing::write_file;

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
  ASSERT_TRUE(rename_replace(dir / "from", dir / "to"));
  EXPECT_EQ(read_file(dir / "to"), "new");
}

TEST(FaultInjector, FailsWritesAfterTheGivenBytes) {
  TempDir dir;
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
  EXPECT_EQ(third.matched(), 4u);
}

TEST(FaultInjector, MakesADirectoryUnreadable) {
  TempDir dir;
  ASSERT_TRUE(make_directories(dir / "a/b"));
  write_file(dir / "a/file.jpg", "x");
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
  for (const auto& e : *entries) seen[e.name] = {e.kind, e.size};
  EXPECT_EQ(seen["f.jpg"], std::make_pair(FileKind::Regular, std::uint64_t{5}));
  EXPECT_EQ(seen["sub"].first, FileKind::Directory);
  EXPECT_EQ(seen["link"].first, FileKind::Symlink);
}

TEST(File, NearestExistingAncestor) {
  TempDir dir;
  EXPECT_EQ(nearest_existing_ancestor(dir / "a/b/c"), dir.path());
  EXPECT_EQ(nearest_existing_ancestor(dir.path()), dir.path());
}

}  // namespace
}  // namespace quarvelline::platform
