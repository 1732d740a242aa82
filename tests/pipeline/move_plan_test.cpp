/*
 * Checks how build_move_plan turns shot groups and a pipeline configuration into an ordered list
 * of MoveOp values, or an error string. Groups and steps come from the shared fixtures, and most
 * paths are invented, so those cases need no files on disk. The same-filesystem case is the
 * exception: it writes a real source file because the result depends on the device that holds it.
 */
#include "pipeline/move_plan.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "pipeline/copy_plan.h"
#include "plan_fixtures.h"
#include "platform/file.h"
#include "support/temp_dir.h"

namespace quarvelline {
namespace {

using namespace quarvelline::testing;
namespace fs = std::filesystem;

// Keeps plan order and drops directories, so the ordering test can compare short file names.
std::vector<std::string> sources(const std::vector<MoveOp>& plan) {
  std::vector<std::string> names;
  for (const auto& op : plan) names.push_back(op.source.path().filename().string());
  return names;
}

TEST(MovePlan, UsesTheFirstEnabledMovingStepOnly) {
  CopyToDirectory disabled = move_step("/off");
  disabled.enabled = false;
  CopyToDirectory used = move_step("/moved", kRawOnly);
  used.duplicate_strategy = DuplicateStrategy::PreserveBoth;
  // The disabled step and DeleteFromSource come before the step that must win. A.MOV matches only
  // the later "/later" step, so a plan of one RAW file shows that later moving steps add nothing.
  const PipelineConfig config =
      pipeline({copy_step("/copied"), disabled, DeleteFromSource{}, used, move_step("/later", kVideoOnly)});
  const std::vector<ShotGroup> groups = {group(
      "A", {scanned("/c/A.JPG", jpeg()), scanned("/c/A.CR2", raw(), 7), scanned("/c/A.MOV", video())}, at_second(3))};

  auto plan = build_move_plan(groups, config);
  ASSERT_TRUE(plan.has_value()) << plan.error();
  ASSERT_EQ(plan->size(), 1u);
  EXPECT_EQ((*plan)[0], (MoveOp{.source = "/c/A.CR2",
                                .destination = "/moved/A.CR2",
                                .shot = "A",
                                .size_bytes = 7,
                                .captured_at = at_second(3),
                                .same_fs = false,  // the source does not exist here
                                .duplicate_strategy = DuplicateStrategy::PreserveBoth}));

  // The same RAW file is also in the copy plan.
  auto copies = build_copy_plan(groups, config);
  ASSERT_TRUE(copies.has_value()) << copies.error();
  EXPECT_EQ(copies->size(), 3u);

  // With its only moving step disabled, a pipeline gives an empty plan, not an error.
  auto none = build_move_plan(groups, pipeline({copy_step("/copied"), disabled}));
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_TRUE(none->empty());
}

TEST(MovePlan, OrdersByTimeThenShotThenSourceWithNoTypeKey) {
  const std::vector<ShotGroup> groups = {
      group("B", {scanned("/c/B.JPG", jpeg()), scanned("/c/B.CR2", raw())}, at_second(1)),
      group("A", {scanned("/c/A.JPG", jpeg())}),
      group("C", {scanned("/c/C.MOV", video()), scanned("/c/C.XMP", sidecar())}, at_second(2)),
  };
  struct Case {
    TimePriority priority;
    std::vector<std::string> order;
  };
  // Shot A has no capture time, so it comes last in both timed orders; without a time preference
  // it leads by shot name. B.CR2 precedes B.JPG although the group lists the JPG first, because
  // the source path breaks the tie.
  const Case cases[] = {
      {TimePriority::OldestFirst, {"B.CR2", "B.JPG", "C.MOV", "C.XMP", "A.JPG"}},
      {TimePriority::NewestFirst, {"C.MOV", "C.XMP", "B.CR2", "B.JPG", "A.JPG"}},
      {TimePriority::NoPreference, {"A.JPG", "B.CR2", "B.JPG", "C.MOV", "C.XMP"}},
  };
  for (const Case& c : cases) {
    auto plan = build_move_plan(groups, pipeline({move_step("/moved")}, c.priority));
    ASSERT_TRUE(plan.has_value()) << plan.error();
    EXPECT_EQ(sources(*plan), c.order) << name(c.priority);
  }
}

TEST(MovePlan, TemplateErrorFailsThePlan) {
  // The closing brace comes after a slash, and the brace still counts as unclosed.
  auto plan = build_move_plan({group("A", {scanned("/c/A.JPG", jpeg())})}, pipeline({move_step("/m", {}, "{x/y}")}));
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error(), "Unclosed '{' in template");
}

TEST(MovePlan, SameFsComparesTheSourceWithTheStepsRoot) {
  TempDir dir;
  write_file(dir / "card/A.JPG", "x");
  const std::vector<ShotGroup> groups = {group("A", {scanned(dir / "card/A.JPG", jpeg())})};

  // "photos" is never created, so a true result shows that a missing destination root does not
  // prevent the match.
  auto local = build_move_plan(groups, pipeline({move_step((dir / "photos").string(), {}, "{year}/{month}/x")}));
  ASSERT_TRUE(local.has_value()) << local.error();
  EXPECT_TRUE((*local)[0].same_fs);

  auto root = platform::stat(dir.path());
  auto shm = platform::stat("/dev/shm");
  // The skip comes after the local checks so that they run on every machine. Testing shm first
  // avoids reading the device of a failed stat.
  if (!shm || shm->device == root->device) GTEST_SKIP() << "no second volume at /dev/shm";
  auto other = build_move_plan(groups, pipeline({move_step("/dev/shm/quarvelline-not-created")}));
  ASSERT_TRUE(other.has_value()) << other.error();
  EXPECT_FALSE((*other)[0].same_fs);
}

}  // namespace
}  // namespace quarvelline
