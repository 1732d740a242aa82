/*
 * Measures and empties the kernel's page cache for one file, and tells whether a folder lies on
 * tmpfs, where eviction has no effect. Failed system calls are reported as test failures.
 */
#include "support/page_cache.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <vector>

#include <gtest/gtest.h>

namespace quarvelline::testing {

std::size_t resident_pages(const std::filesystem::path& path) {
  const auto size = static_cast<std::size_t>(std::filesystem::file_size(path));
  if (size == 0) return 0;
  const int fd = ::open(path.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0) << path;
  // Mapping the file reads none of it in, so the measurement does not disturb the count. The
  // mapping stays valid after the descriptor is closed.
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  EXPECT_NE(map, MAP_FAILED) << path;
  if (map == MAP_FAILED) return 0;
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // One byte per page, rounded up: 10000 bytes with 4096-byte pages need 3 entries. Only the
  // lowest bit of each says that the page is resident.
  std::vector<unsigned char> residency((size + page - 1) / page);
  EXPECT_EQ(::mincore(map, size, residency.data()), 0) << path;
  ::munmap(map, size);
  std::size_t resident = 0;
  for (unsigned char flags : residency) resident += flags & 1;
  return resident;
}

void evict_pages(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0) << path;
  // POSIX_FADV_DONTNEED leaves dirty pages in the cache, so they must reach the disk first. The
  // zero length in the next call means up to the end of the file.
  EXPECT_EQ(::fdatasync(fd), 0) << path;
  EXPECT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0) << path;
  ::close(fd);
}

bool pages_never_leave(const std::filesystem::path& dir) {
  struct statfs fs {};
  EXPECT_EQ(::statfs(dir.c_str(), &fs), 0) << dir;
  return fs.f_type == TMPFS_MAGIC;
}

}  // namespace quarvelline::testing
