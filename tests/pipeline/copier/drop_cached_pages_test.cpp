#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine_test_helpers.h"
#include "pipeline/copier/inline_verifier.h"
#include "support/bytes.h"
#include "support/temp_dir.h"

namespace quarvelline {
namespace {

using testing::bytes_of;
using testing::hash_text;
using testing::kMiB;
using testing::TempDir;
using testing::write_file;

// Pages of the file that sit in the page cache, as mincore sees them.
std::size_t resident_pages(const std::filesystem::path& path, std::size_t size) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  EXPECT_NE(map, MAP_FAILED);
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> residency((size + page - 1) / page);
  EXPECT_EQ(::mincore(map, size, residency.data()), 0);
  ::munmap(map, size);
  std::size_t resident = 0;
  for (unsigned char flags : residency) resident += flags & 1;
  return resident;
}

TEST(HashFromDevice, DropsTheCopysCachedPagesBeforeReadingIt) {
  TempDir dir;
  struct statfs fs {};
  ASSERT_EQ(::statfs(dir.path().c_str(), &fs), 0);
  if (fs.f_type == TMPFS_MAGIC) GTEST_SKIP() << "tmpfs keeps every page in memory";

  const std::size_t size = 4 * kMiB;
  const std::string content = bytes_of(size, 5);
  const auto path = dir / "copy.cr3";
  write_file(path, content);
  ::sync();
  ASSERT_GT(resident_pages(path, size), 0u);  // just written: still cached

  drop_cached_pages(path);
  EXPECT_EQ(resident_pages(path, size), 0u);

  const auto hashed = hash_from_device(path);
  ASSERT_TRUE(hashed.has_value());
  EXPECT_EQ(hashed->hash, hash_text(content));
}

}  // namespace
}  // namespace quarvelline
