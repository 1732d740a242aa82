/*
 * Tests two checks made on plans before a run, coverage of the matched files and free disk space,
 * and the lookup of the directory whose space is measured. The coverage tests build real copy and
 * move plans from shot groups and pass both to the check. The disk space tests write their copy
 * operations by hand and answer the space queries from a fixed table. They still need real
 * temporary directories, because space is asked for at the nearest directory that exists above a
 * target. Error texts are compared whole, so wording, order and rounding all count.
 */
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

// Plans and check get the same groups and configuration, so a reported file is a gap left by the
// planning and not a mismatch of inputs.
Status check_coverage(const std::vector<ShotGroup>& groups, const PipelineConfig& config) {
  auto copies = build_copy_plan(groups, config);
  auto moves = build_move_plan(groups, config);
  EXPECT_TRUE(copies.has_value() && moves.has_value());
  return check_plan_coverage(groups, *copies, *moves, config);
}

// One photo shot with a JPEG and a raw file, then one shot for each video: clips(3) gives four
// groups, with /c/V1.MOV to /c/V3.MOV as the videos.
std::vector<ShotGroup> clips(int count) {
  std::vector<ShotGroup> groups = {group("IMG", {scanned("/c/IMG.JPG", jpeg()), scanned("/c/IMG.CR2", raw())})};
  for (int i = 1; i <= count; ++i) {
    std::string name = "V" + std::to_string(i);
    groups.push_back(group(name, {scanned("/c/" + name + ".MOV", video())}));
  }
  return groups;
}

TEST(PlanCoverage, NamesFilesThatOnlyALaterMovingStepTakes) {
  // The JPEG goes to /j and the raw file to /r, the first moving step. The videos match only /v, a
  // second moving step, for which no moves are planned, so they alone are reported.
  const PipelineConfig config =
      pipeline({copy_step("/j", kJpegOnly), move_step("/r", kRawOnly), move_step("/v", kVideoOnly)});

  Status three = check_coverage(clips(3), config);
  ASSERT_FALSE(three.has_value());
  EXPECT_EQ(three.error(),
            "Safety check failed: 3 file(s) matched active filters but were not included in any plan: "
            "/c/V1.MOV, /c/V2.MOV, /c/V3.MOV");

  // The count covers all seven files but only five paths are listed, which leaves 7 - 5 = 2 for
  // the closing words.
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

// A free-space probe with fixed answers that counts its calls.
struct FakeVolumes {
  // Keys must equal the location the check asks about, not the target's path. A location without
  // an entry answers EIO and so plays an unreadable volume.
  std::map<fs::path, std::uint64_t> free;
  int calls = 0;

  // The returned function keeps a pointer to this object, so the object must outlive it and must
  // not be moved while it is in use.
  FreeSpaceProbe probe() {
    return [this](const fs::path& location) -> platform::IoResult<std::uint64_t> {
      ++calls;
      auto it = free.find(location);
      if (it == free.end()) return platform::io_error(EIO);
      return it->second;
    };
  }
};

// One source with a target for each destination, numbered by position. The size is that of the
// file, so an operation with two targets needs twice as many bytes.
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
  // 3,145,728,000 bytes are 3000 units of 1,048,576. The second case is a single byte short: it
  // fails although both figures print as 2000, because bytes are compared and not the rounded
  // numbers. An exact fit passes.
  const Case cases[] = {
      {3'145'728'000, 2'097'152'000, r + ": need ~3000MB but only 2000MB available"},
      {2'097'152'001, 2'097'152'000, r + ": need ~2000MB but only 2000MB available"},
      {2'097'152'000, 2'097'152'000, ""},
      {0, 0, ""},
  };
  for (const Case& c : cases) {
    FakeVolumes volumes{.free = {{dir / "R", c.free}}};
    // R/2024/05 does not exist, so the check asks about R, the one key in the table.
    Status status = check_disk_space({op_to(c.need, {dir / "R/2024/05/A.JPG"})}, volumes.probe());
    if (c.message.empty()) {
      EXPECT_TRUE(status.has_value()) << c.need << " of " << c.free;
    } else {
      ASSERT_FALSE(status.has_value()) << c.need << " of " << c.free;
      EXPECT_EQ(status.error(), "Insufficient disk space: " + c.message);
    }
  }
}

TEST(DiskSpace, SumsPerLocationReportsInPathOrderAndSkipsUnreadableVolumes) {
  TempDir dir;
  fs::create_directories(dir / "a/2024");
  fs::create_directories(dir / "b");
  fs::create_directories(dir / "unreadable");
  constexpr std::uint64_t kMiB = 1 << 20;
  // Two targets of one file in one location count twice; the "a" and "a/2024" locations
  // are measured apart.
  const std::vector<CopyOp> ops = {
      op_to(3 * kMiB, {dir / "b/x/B1.JPG", dir / "b/y/B1.JPG"}),
      op_to(2 * kMiB, {dir / "a/2024/05/A.JPG", dir / "a/2023/A.JPG", dir / "unreadable/A.JPG"}),
  };
  // b needs 3 + 3 = 6 MiB and has 5. a/2024 needs 2 and has exactly 2, so it passes. The 2023
  // folder does not exist, so its 2 MiB count against a, which has 1. The unreadable directory has
  // no entry here.
  FakeVolumes volumes{.free = {{dir / "a", 1 * kMiB}, {dir / "a/2024", 2 * kMiB}, {dir / "b", 5 * kMiB}}};
  Status status = check_disk_space(ops, volumes.probe());
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), "Insufficient disk space: " + (dir / "a").string() +
                                ": need ~2MB but only 1MB available; " + (dir / "b").string() +
                                ": need ~6MB but only 5MB available");
  // One query for each distinct location, a, a/2024, b and unreadable, although there are five
  // targets.
  EXPECT_EQ(volumes.calls, 4);
}

TEST(DiskSpace, EmptyPlanQueriesNothing) {
  FakeVolumes volumes;
  EXPECT_TRUE(check_disk_space({}, volumes.probe()).has_value());
  EXPECT_EQ(volumes.calls, 0);
}

// No probe is passed, so the default one measures the real volume, starting from folders that do
// not exist yet.
TEST(DiskSpace, RealVolumeWithRoomPasses) {
  TempDir dir;
  EXPECT_TRUE(check_disk_space({op_to(1, {dir / "new/folder/A.JPG"})}).has_value());
}

TEST(ProbeLocation, NearestExistingDirectoryAboveTheTarget) {
  TempDir dir;
  fs::create_directories(dir / "R/2024");
  write_file(dir / "R/file", "in the way");
  EXPECT_EQ(probe_location(dir / "R/2024/05/17/A.JPG"), dir / "R/2024");
  EXPECT_EQ(probe_location(dir / "R/2024/A.JPG"), dir / "R/2024");
  EXPECT_EQ(probe_location(dir / "R/file/A.JPG"), dir / "R") << "a file where a folder should be";
  // The search starts at the parent, even when the target is itself an existing directory.
  EXPECT_EQ(probe_location(dir / "R/2024"), dir / "R") << "the target itself never counts";
}

}  // namespace
}  // namespace quarvelline
