/*
 * Writes a 4 MiB file, drops its pages from the page cache, checks that none is resident any more
 * and that hash_from_device still gets the right hash.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine_test_helpers.h"
#include "pipeline/copier/inline_verifier.h"
#include "support/bytes.h"
#include "support/page_cache.h"
#include "support/temp_dir.h"

namespace quarvelline {
namespace {

using testing::bytes_of;
using testing::hash_text;
using testing::kMiB;
using testing::pages_never_leave;
using testing::resident_pages;
using testing::TempDir;
using testing::write_file;

TEST(HashFromDevice, DropsTheCopysCachedPagesBeforeReadingIt) {
  TempDir dir;
  if (pages_never_leave(dir.path())) GTEST_SKIP() << "tmpfs keeps every page in memory";

  const std::size_t size = 4 * kMiB;
  const std::string content = bytes_of(size, 5);
  const auto path = dir / "copy.cr3";
  write_file(path, content);
  ::sync();
  // Without cached pages to start with, the zero below would prove nothing. The sync before this
  // matters as well, since Linux does not discard dirty pages.
  ASSERT_GT(resident_pages(path), 0u);  // just written: still cached

  drop_cached_pages(path);
  EXPECT_EQ(resident_pages(path), 0u);

  const auto hashed = hash_from_device(path);
  ASSERT_TRUE(hashed.has_value());
  EXPECT_EQ(hashed->hash, hash_text(content));
}

}  // namespace
}  // namespace quarvelline
