/*
 * Compares hash_file with the b3sum helper for sizes around the 1 MiB chunk and for a sparse file
 * over 4 GiB. The progress callback counts the chunks and can stop the hash by returning false.
 * Injected read faults lead to the error results, and a separate test compares the SIMD width
 * BLAKE3 picked with the features of the CPU.
 */
#include "pipeline/copier/file_hash.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/fault.h"
#include "support/bytes.h"
#include "support/temp_dir.h"

// Internal to the BLAKE3 C library and absent from its public header, hence declared by hand.
extern "C" std::size_t blake3_simd_degree(void);

namespace quarvelline {
namespace {

using platform::FsOp;
using platform::ScopedFault;
using testing::b3sum;
using testing::bytes_of;
using testing::TempDir;
using testing::write_file;

constexpr std::uint64_t kMiB = 1024 * 1024;
// Expected for f0, the file of 0 bytes, so one result is checked without b3sum.
constexpr const char* kEmptyDigest = "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262";

TEST(Blake3Build, UsesTheWidestSimdPathThisCpuHas) {
  __builtin_cpu_init();
  // The checks go from narrow to wide and the last match wins: a CPU with SSE2 and AVX2 but no
  // AVX-512 ends at 8. A build without the wider code paths would report less.
  std::size_t expected = 1;
  if (__builtin_cpu_supports("sse2")) expected = 4;
  if (__builtin_cpu_supports("avx2")) expected = 8;
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl")) expected = 16;
  EXPECT_EQ(blake3_simd_degree(), expected);
}

TEST(HashFile, MatchesB3sumAcrossChunkBoundaries) {
  TempDir dir;
  const std::uint64_t sizes[] = {0, 1, kMiB - 1, kMiB, kMiB + 1, 5 * kMiB / 2};
  for (std::uint64_t size : sizes) {
    const auto path = dir / ("f" + std::to_string(size));
    write_file(path, bytes_of(size, static_cast<std::uint32_t>(size)));
    std::uint64_t calls = 0;
    std::uint64_t seen = 0;
    auto hash = hash_file(path, [&](std::uint64_t chunk) {
      ++calls;
      seen += chunk;
      EXPECT_LE(chunk, kMiB);
      return true;
    });
    ASSERT_TRUE(hash) << size;
    EXPECT_EQ(*hash, b3sum(path)) << size;
    EXPECT_EQ(seen, size);
    // Rounded up: 2.5 MiB takes 3 calls, exactly 1 MiB takes 1, and an empty file takes none.
    EXPECT_EQ(calls, (size + kMiB - 1) / kMiB) << size;
  }
  EXPECT_EQ(hash_file(dir / "f0").value(), kEmptyDigest);
}

TEST(HashFile, MatchesB3sumForASparseFileOver4GiB) {
  TempDir dir;
  const auto path = dir / "sparse.bin";
  const std::uint64_t size = (4ULL << 30) + 12345;
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const std::string mark = "data at an offset beyond 32 bits";
    ASSERT_EQ(::pwrite(fd, mark.data(), mark.size(), 17), static_cast<ssize_t>(mark.size()));
    // Cut to 32 bits this offset would be 5, so data here exposes a reader that loses the upper
    // bits.
    ASSERT_EQ(::pwrite(fd, mark.data(), mark.size(), (4LL << 30) + 5), static_cast<ssize_t>(mark.size()));
    // Extends the file to 12,345 bytes past 4 GiB, leaving holes that read as zeros.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
  }
  std::uint64_t seen = 0;
  auto hash = hash_file(path, [&](std::uint64_t chunk) {
    seen += chunk;
    return true;
  });
  ASSERT_TRUE(hash);
  EXPECT_EQ(seen, size);
  EXPECT_EQ(*hash, b3sum(path));
}

TEST(HashFile, StopAfterFirstChunkReadsOneChunkAndIsInterrupted) {
  TempDir dir;
  const auto path = dir / "three.bin";
  write_file(path, bytes_of(3 * kMiB, 1));
  // With error 0 the fault makes no read fail and serves only to count them.
  ScopedFault reads({.op = FsOp::Read, .path = path, .error = 0});
  int calls = 0;
  auto hash = hash_file(path, [&](std::uint64_t) {
    ++calls;
    return false;
  });
  ASSERT_FALSE(hash);
  EXPECT_EQ(hash.error().kind, HashError::Kind::Interrupted);
  EXPECT_EQ(hash.error().message, "hash cancelled by caller");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(reads.matched(), 1u);
}

TEST(HashFile, ReadErrorsAreIoKindWithTheSystemText) {
  TempDir dir;
  auto missing = hash_file(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, HashError::Kind::Io);
  EXPECT_EQ(missing.error().message, "No such file or directory");

  const auto path = dir / "f";
  write_file(path, bytes_of(2 * kMiB, 1));
  // The first MiB reads normally and the next read fails, so the error arises in the middle of the
  // file.
  ScopedFault fault({.op = FsOp::Read, .path = path, .error = EIO, .skip_bytes = kMiB});
  auto broken = hash_file(path);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, HashError::Kind::Io);
  EXPECT_EQ(broken.error().message, "Input/output error");
}

}  // namespace
}  // namespace quarvelline
