#include "pipeline/plan_checks.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "plan_fixtures.h"
#include "support/temp_dir.h"

namespace quarvelline {
namespace {

using namespace quarvelline::testing;
namespace fs = std::filesystem;

Status check_coverage(const std::vector<ShotGroup>& groups, const PipelineConfig& config) {
  auto copies = build_copy_plan(groups, config);
  auto moves = build_move_plan(groups, config);
  EXPECT_TRUE(copies.has_value() && moves.has_value());
  return check_plan_coverage(groups, *copies, *moves, config);
}

std::vector<ShotGroup> clips(int count) {
  std::vector<ShotGroup> groups = {group("IMG", {scanned("/c/IMG.JPG", jpeg()), scanned("/c/IMG.CR2", raw())})};
  for (int i = 1; i <= count; ++i) {
    std::string name = "V" + std::to_string(i);
    groups.push_back(group(name, {scanned("/c/" + name + ".MOV", video())}));
  }
  return groups;
}

TEST(PlanCoverage, NamesFilesThatOnlyALaterMovingStepTakes) {
  const PipelineConfig config =
      pipeline({copy_step("/j", kJpegOnly), move_step("/r", kRawOnly), move_step("/v", kVideoOnly)});

  Status three = check_coverage(clips(3), config);
  ASSERT_FALSE(three.has_value());
  EXPECT_EQ(three.error(),
            "Safety check failed: 3 file(s) matched active filters but were not included in any plan: "
            "/c/V1.MOV, /c/V2.MOV, /c/V3.MOV");

  Status seven = check_coverage(clips(7), config);
  ASSERT_FALSE(seven.has_value());
  EXPECT_EQ(seven.error(),
            "Safety check failed: 7 file(s) matched active filters but were not included in any plan: "
            "/c/V1.MOV, /c/V2.MOV, /c/V3.MOV, /c/V4.MOV, /c/V5.MOV, ... and 2 more");
}

TEST(PlanCoverage, PassesWhenEveryTakenFileIsPlanned) {
  CopyToDirectory disabled = copy_step("/off", kSidecarOnly);
  disabled.enabled = false;
  const std::vector<ShotGroup> groups = {
      group("A", {scanned("/c/A.JPG", jpeg()), scanned("/c/A.MOV", video()), scanned("/c/A.XMP", sidecar())}),
      group("B", {scanned("/c/B.XMP", sidecar()), scanned("/c/B.TXT", unknown())}),  // unknown without a photo
  };
  // The first moving step takes the videos; the sidecars only a disabled step would take.
  EXPECT_TRUE(check_coverage(groups, pipeline({copy_step("/j", kJpegOnly), move_step("/first-move", kVideoOnly),
                                               move_step("/v", kVideoOnly), disabled}))
                  .has_value());
  EXPECT_TRUE(check_coverage({}, pipeline({copy_step("/j")})).has_value());
}

// A volume probe with fixed answers that counts its calls.
struct FakeVolumes {
  std::map<fs::path, platform::VolumeSpace> volumes;
  int calls = 0;

  VolumeProbe probe() {
    return [this](const fs::path& location) -> platform::IoResult<platform::VolumeSpace> {
      ++calls;
      auto it = volumes.find(location);
      if (it == volumes.end()) return platform::io_error(EIO);
      return it->second;
    };
  }
};

CopyOp op_to(std::uint64_t size, std::vector<fs::path> destinations) {
  CopyOp op;
  op.source = "/c/A.JPG";
  op.size_bytes = size;
  for (std::size_t i = 0; i < destinations.size(); ++i) op.targets.push_back({destinations[i], i, {}});
  return op;
}

TEST(DiskSpace, NeedAgainstFreeBytes) {
  TempDir dir;
  fs::create_directories(dir / "R");
  const std::string r = (dir / "R").string();
  struct Case {
    std::uint64_t need;
    std::uint64_t free;
    std::string message;  // empty: the check passes
  };
  const Case cases[] = {
      {3'145'728'000, 2'097'152'000, r + ": need ~3000MB but only 2000MB available"},
      {2'097'152'001, 2'097'152'000, r + ": need ~2000MB but only 2000MB available"},
      {2'097'152'000, 2'097'152'000, ""},
      {0, 0, ""},
  };
  for (const Case& c : cases) {
    FakeVolumes volumes{.volumes = {{dir / "R", {.device = 1, .available = c.free}}}};
    Status status = check_disk_space({op_to(c.need, {dir / "R/2024/05/A.JPG"})}, volumes.probe());
    if (c.message.empty()) {
      EXPECT_TRUE(status.has_value()) << c.need << " of " << c.free;
    } else {
      ASSERT_FALSE(status.has_value()) << c.need << " of " << c.free;
      EXPECT_EQ(status.error(), "Insufficient disk space: " + c.message);
    }
  }
}

// Free space belongs to a volume: every location on one device draws on the same bytes,
// however its folders are laid out, and every file takes whole blocks.
TEST(DiskSpace, SumsPerVolumeNamesItsCommonFolderAndSkipsUnreadableVolumes) {
  TempDir dir;
  constexpr std::uint64_t kMiB = 1 << 20;
  // Volume 1 holds "a" and its existing "a/2024"; volume 2 is "b"; "a/mnt" is another
  // volume mounted inside "a".
  const FakeVolumes layout{.volumes = {
                               {dir / "a", {.device = 1, .available = 3 * kMiB, .block_size = 4096}},
                               {dir / "a/2024", {.device = 1, .available = 3 * kMiB, .block_size = 4096}},
                               {dir / "a/2024/05", {.device = 1, .available = 3 * kMiB, .block_size = 4096}},
                               {dir / "a/mnt", {.device = 3, .available = 10 * kMiB, .block_size = 4096}},
                               {dir / "b", {.device = 2, .available = 5 * kMiB, .block_size = 4096}},
                           }};
  for (const char* folder : {"a/2024/05", "a/mnt", "b", "unreadable"}) fs::create_directories(dir / folder);
  const std::vector<CopyOp> ops = {
      // Two targets of one file on one volume count twice, even in different folders.
      op_to(3 * kMiB, {dir / "b/x/B1.JPG", dir / "b/y/B1.JPG"}),
      // An existing month and a new month of one year, on one disk: 2 + 2 MiB against 3.
      op_to(2 * kMiB, {dir / "a/2024/05/A.JPG", dir / "a/2024/06/A.JPG", dir / "unreadable/A.JPG"}),
      op_to(1 * kMiB, {dir / "a/mnt/C.JPG"}),
  };
  FakeVolumes volumes = layout;
  Status status = check_disk_space(ops, volumes.probe());
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), "Insufficient disk space: " + (dir / "a/2024").string() +
                                ": need ~4MB but only 3MB available; " + (dir / "b").string() +
                                ": need ~6MB but only 5MB available");

  // Small files on large blocks: 100 files of 1 byte need 100 blocks, not 100 bytes.
  std::vector<CopyOp> small;
  for (int i = 0; i < 100; ++i) small.push_back(op_to(1, {dir / "b/s" / (std::to_string(i) + ".JPG")}));
  FakeVolumes big_blocks{.volumes = {{dir / "b", {.device = 2, .available = 99 * 65536, .block_size = 65536}}}};
  ASSERT_FALSE(check_disk_space(small, big_blocks.probe()).has_value());
  big_blocks.volumes[dir / "b"].available = 100 * 65536;
  EXPECT_TRUE(check_disk_space(small, big_blocks.probe()).has_value());
}

TEST(DiskSpace, EmptyPlanQueriesNothing) {
  FakeVolumes volumes;
  EXPECT_TRUE(check_disk_space({}, volumes.probe()).has_value());
  EXPECT_EQ(volumes.calls, 0);
}

TEST(DiskSpace, RealVolumeWithRoomPasses) {
  TempDir dir;
  fs::create_directories(dir / "R/2024/05");
  EXPECT_TRUE(check_disk_space({op_to(1, {dir / "new/folder/A.JPG"})}).has_value());
  // The real probe groups by device: two locations on the temporary directory's volume, each
  // of which alone would fit. The margins stand the volume's free space changing meanwhile,
  // as it does while other tests run.
  const std::uint64_t free = platform::free_space(dir.path()).value();
  Status status = check_disk_space({op_to(free / 10 * 6, {dir / "R/2024/05/A.JPG", dir / "R/2024/06/A.JPG"})});
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().rfind("Insufficient disk space: " + (dir / "R/2024").string() + ": need ~", 0), 0u)
      << status.error();
}

TEST(ProbeLocation, NearestExistingDirectoryAboveTheTarget) {
  TempDir dir;
  fs::create_directories(dir / "R/2024");
  write_file(dir / "R/file", "in the way");
  EXPECT_EQ(probe_location(dir / "R/2024/05/17/A.JPG"), dir / "R/2024");
  EXPECT_EQ(probe_location(dir / "R/2024/A.JPG"), dir / "R/2024");
  EXPECT_EQ(probe_location(dir / "R/file/A.JPG"), dir / "R") << "a file where a folder should be";
  EXPECT_EQ(probe_location(dir / "R/2024"), dir / "R") << "the target itself never counts";
}

}  // namespace
}  // namespace quarvelline
