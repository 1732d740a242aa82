/*
 * Checks how shot groups and pipeline steps turn into an ordered list of copy operations. Fixtures
 * build the groups and steps in memory; build_copy_plan gives one operation per source file taken,
 * with the targets from the copying steps that want it. The filter, comparison and target path
 * functions that shape such a plan are also tested on their own. The last test looks at the
 * reverse question, which files no enabled step takes. The tests share no state, and the order
 * inside a plan is part of what they expect.
 */
#include "pipeline/copy_plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "plan_fixtures.h"
#include "util/path_key.h"

namespace quarvelline {
namespace {

using namespace quarvelline::testing;
namespace fs = std::filesystem;

// Reduces a plan to file names in plan order, so a whole ordering can be compared with one literal
// list. Folders are dropped, so names must be unique within a test's groups.
std::vector<std::string> sources(const std::vector<CopyOp>& plan) {
  std::vector<std::string> names;
  for (const auto& op : plan) names.push_back(op.source.path().filename().string());
  return names;
}

// A typed file is judged by its own type, an unknown one by its group and the filter. B.LRV passes
// a raw-only filter although its group has no raw file, because the video beside it is enough.
TEST(FilterAccepts, TypesAndTheUnknownRule) {
  const ShotGroup with_jpeg = group("A", {scanned("/c/A.JPG", jpeg()), scanned("/c/A.TXT", unknown())});
  const ShotGroup with_video = group("B", {scanned("/c/B.MOV", video()), scanned("/c/B.LRV", unknown())});
  const ShotGroup sidecar_only = group("C", {scanned("/c/C.XMP", sidecar()), scanned("/c/C.TXT", unknown())});
  struct Case {
    FileFilter filter;
    const ShotGroup* group;
    // Index into the group's files: 0 is the file of known type, 1 the unknown one.
    std::size_t file;
    bool taken;
  };
  const Case cases[] = {
      {kJpegOnly, &with_jpeg, 0, true},        {kRawOnly, &with_jpeg, 0, false},
      {kVideoOnly, &with_jpeg, 1, true},     // an unknown file rides along with a photo for a video-only step
      {kSidecarOnly, &with_jpeg, 1, false},  // sidecar filters never carry unknown files
      {kNothing, &with_jpeg, 1, false},        {kRawOnly, &with_video, 1, true},
      {kVideoOnly, &with_video, 0, true},      {kJpegOnly, &with_video, 0, false},
      {FileFilter{}, &sidecar_only, 1, false},  // no photo or video in the group
      {kSidecarOnly, &sidecar_only, 0, true},
  };
  for (const Case& c : cases) {
    const ScannedFile& file = c.group->files[c.file];
    EXPECT_EQ(filter_accepts(c.filter, file, *c.group), c.taken)
        << file.path << " with filter " << debug_text(c.filter);
  }
}

// In each case the first operation wins on the key being tested, while later keys that differ
// favour the second. Comparing keys in the wrong order therefore flips a result: in the first case
// step 0 must win although rank 2 loses to 0 and second 1 is older than 9.
TEST(CompareCopyOps, KeysInOrder) {
  auto op = [](std::size_t step, std::uint8_t rank, std::optional<int> second, std::string shot, std::string source) {
    CopyOp result;
    result.first_step_index = step;
    result.priority_rank = rank;
    // Tests whether a time was given, not its value, so nullopt leaves the operation without a
    // capture time.
    if (second) result.captured_at = at_second(*second);
    result.shot = std::move(shot);
    result.source = std::move(source);
    return result;
  };
  struct Case {
    TimePriority priority;
    CopyOp first;
    CopyOp second;
  };
  using enum TimePriority;
  const Case cases[] = {
      {NewestFirst, op(0, 2, 1, "A", "/a"), op(1, 0, 9, "A", "/a")},             // step beats rank and time
      {NewestFirst, op(0, 0, 1, "Z", "/z"), op(0, 1, 9, "A", "/a")},             // rank beats time
      {NewestFirst, op(0, 1, 9, "Z", "/z"), op(0, 1, 1, "A", "/a")},             // newest first
      {OldestFirst, op(0, 1, 1, "Z", "/z"), op(0, 1, 9, "A", "/a")},             // oldest first
      {NewestFirst, op(0, 1, 1, "Z", "/z"), op(0, 1, std::nullopt, "A", "/a")},  // absent times last
      {OldestFirst, op(0, 1, 9, "Z", "/z"), op(0, 1, std::nullopt, "A", "/a")},
      {NoPreference, op(0, 1, 1, "A", "/z"), op(0, 1, 9, "B", "/a")},  // time not compared
      {NoPreference, op(0, 1, std::nullopt, "A", "/z"), op(0, 1, 9, "B", "/a")},
      {NewestFirst, op(0, 1, std::nullopt, "IMG", "/z"), op(0, 1, std::nullopt, "IMG_1", "/a")},  // prefix first
      {NewestFirst, op(0, 1, 5, "A", "/c/A.CR2"), op(0, 1, 5, "A", "/c/A.JPG")},                  // source last
      {NewestFirst, op(0, 1, 5, "A", "/c/a"), op(0, 1, 5, "A", "/c/a/b")},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(compare_copy_ops(c.priority, c.first, c.second)) << c.first.source << " vs " << c.second.source;
    // The reverse call must be false as well: sorting needs a strict order, and a comparison that
    // is true both ways breaks it.
    EXPECT_FALSE(compare_copy_ops(c.priority, c.second, c.first)) << c.second.source << " vs " << c.first.source;
  }
}

// The preferred photo type gets rank 0 and the other one 2, with video and unknown files between
// them at 1. Sidecars stay at 0 whatever the priority. With no priority both photo types share
// rank 1.
TEST(CopyPlan, RankByPriorityAndType) {
  const ShotGroup g =
      group("A", {scanned("/c/A.JPG", jpeg()), scanned("/c/A.CR2", raw()), scanned("/c/A.XMP", sidecar()),
                  scanned("/c/A.MOV", video()), scanned("/c/A.TXT", unknown())});
  struct Case {
    CopyPriority priority;
    std::vector<int> ranks;  // JPG, CR2, XMP, MOV, TXT
  };
  const Case cases[] = {
      {CopyPriority::JpegFirst, {0, 2, 0, 1, 1}},
      {CopyPriority::RawFirst, {2, 0, 0, 1, 1}},
      {CopyPriority::NoPriority, {1, 1, 0, 1, 1}},
  };
  for (const Case& c : cases) {
    CopyToDirectory step = copy_step("/d");
    step.copy_priority = c.priority;
    auto plan = build_copy_plan({g}, pipeline({step}));
    // ASSERT ends the test here on an error, since the lines below dereference the plan and it
    // would hold no value.
    ASSERT_TRUE(plan.has_value()) << plan.error();
    std::vector<int> ranks;
    for (const ScannedFile& file : g.files) {
      // Looked up by source because the plan is sorted and the group is not: with RawFirst the JPG
      // is first in the group but last in the plan.
      auto op = std::ranges::find(*plan, file.path, &CopyOp::source);
      ASSERT_NE(op, plan->end()) << file.path;
      ranks.push_back(op->priority_rank);
    }
    EXPECT_EQ(ranks, c.ranks) << name(c.priority);
  }
}

// Rank splits the plan before time does. Rank 0 holds the raws and the sidecar: NEW at second 2,
// then OLD at second 1 with CR2 before XMP by source path, then UNDATED, which has no time. Videos
// follow at rank 1 and JPEGs at rank 2, each newest first.
TEST(CopyPlan, RawFirstOrdersRanksThenShotsByTime) {
  const std::vector<ShotGroup> groups = {
      group("OLD",
            {scanned("/c/OLD.JPG", jpeg()), scanned("/c/OLD.CR2", raw()), scanned("/c/OLD.XMP", sidecar()),
             scanned("/c/OLD.MOV", video())},
            at_second(1)),
      group("NEW", {scanned("/c/NEW.JPG", jpeg()), scanned("/c/NEW.CR2", raw()), scanned("/c/NEW.MOV", video())},
            at_second(2)),
      group("UNDATED", {scanned("/c/UNDATED.CR2", raw())}),
  };
  CopyToDirectory step = copy_step("/dest");
  step.copy_priority = CopyPriority::RawFirst;
  auto plan = build_copy_plan(groups, pipeline({step}));
  ASSERT_TRUE(plan.has_value()) << plan.error();
  EXPECT_EQ(sources(*plan), (std::vector<std::string>{"NEW.CR2", "OLD.CR2", "OLD.XMP", "UNDATED.CR2", "NEW.MOV",
                                                      "OLD.MOV", "NEW.JPG", "OLD.JPG"}));
  EXPECT_EQ(plan->front().priority_rank, 0);
  EXPECT_EQ(plan->front().captured_at, at_second(2));
  EXPECT_EQ(plan->front().shot, "NEW");
}

TEST(CopyPlan, TimeComesFromTheGroupsFirstFile) {
  ShotGroup g = group("A", {scanned("/c/A.JPG", jpeg()), scanned("/c/A.CR2", raw())}, at_second(1));
  // Gives the raw file a later time than its group. Both operations must still report second 1, so
  // files of one shot are not pulled apart in the plan by their own times.
  g.files[1].modified = at_second(7);
  auto plan = build_copy_plan({g}, pipeline({copy_step("/dest")}));
  ASSERT_TRUE(plan.has_value()) << plan.error();
  ASSERT_EQ(plan->size(), 2u);
  EXPECT_EQ((*plan)[0].captured_at, at_second(1));
  EXPECT_EQ((*plan)[1].captured_at, at_second(1));
}

// Step indexes are positions in the full configuration, so the disabled, deleting and moving steps
// use up 1, 2 and 3, and the second active copy step is number 4. None of those three adds a
// target.
TEST(CopyPlan, DestIndexCountsEveryStepAndEqualTargetsAreKeptOnce) {
  CopyToDirectory first = copy_step("/one", kJpegOnly);
  first.copy_priority = CopyPriority::RawFirst;
  first.duplicate_strategy = DuplicateStrategy::PreserveBoth;
  CopyToDirectory disabled = copy_step("/off");
  disabled.enabled = false;
  CopyToDirectory second = copy_step("/two");
  second.duplicate_strategy = DuplicateStrategy::AlwaysOverwrite;
  // Written differently but leading to the same place: "/one/" with "./A.JPG" is /one/A.JPG once
  // normalized. Step 5 therefore adds no target, and the one from step 0 stays with its own
  // duplicate strategy.
  CopyToDirectory same_as_first = copy_step("/one/", kJpegOnly, "./{original_filename}.{original_extension}");
  const PipelineConfig config =
      pipeline({first, disabled, DeleteFromSource{}, move_step("/moved"), second, same_as_first});

  auto plan = build_copy_plan({group("A", {scanned("/c/A.JPG", jpeg()), scanned("/c/A.CR2", raw())})}, config);
  ASSERT_TRUE(plan.has_value()) << plan.error();
  ASSERT_EQ(plan->size(), 2u);

  const CopyOp& jpeg_op = (*plan)[0];
  EXPECT_EQ(jpeg_op.source, "/c/A.JPG");
  EXPECT_EQ(jpeg_op.first_step_index, 0u);
  EXPECT_EQ(jpeg_op.priority_rank, 2) << "RawFirst of the first step that took it";
  EXPECT_EQ(jpeg_op.targets, (std::vector<CopyTarget>{{"/one/A.JPG", 0, DuplicateStrategy::PreserveBoth},
                                                      {"/two/A.JPG", 4, DuplicateStrategy::AlwaysOverwrite}}));

  const CopyOp& raw_op = (*plan)[1];
  // Step 0 takes only JPEGs, so the raw file is first taken at step 4 and ranked by that step's
  // priority. It sorts after the JPEG despite its lower rank, 1 against 2, because the step index
  // is compared first.
  EXPECT_EQ(raw_op.first_step_index, 4u);
  EXPECT_EQ(raw_op.priority_rank, 1);
  EXPECT_EQ(raw_op.targets, (std::vector<CopyTarget>{{"/two/A.CR2", 4, DuplicateStrategy::AlwaysOverwrite}}));
}

// Having nothing to copy is a success with an empty plan, not an error.
TEST(CopyPlan, NoCopyingStepGivesAnEmptyPlan) {
  CopyToDirectory disabled = copy_step("/off");
  disabled.enabled = false;
  auto plan = build_copy_plan({group("A", {scanned("/c/A.JPG", jpeg())})},
                              pipeline({disabled, move_step("/moved"), DeleteFromSource{}}));
  ASSERT_TRUE(plan.has_value()) << plan.error();
  EXPECT_TRUE(plan->empty());
}

TEST(CopyPlan, TemplateErrorOfTheLastFileFailsTheWholePlan) {
  const std::vector<ShotGroup> groups = {group("A", {scanned("/c/A.JPG", jpeg())}),
                                         group("B", {scanned("/c/B.CR2", raw())})};
  // Only B.CR2 in the last group reaches the broken template, as the second step takes raw files
  // alone. The result is still an error, with no partial plan for the files that were fine.
  auto plan = build_copy_plan(groups, pipeline({copy_step("/one"), copy_step("/two", kRawOnly, "{year")}));
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error(), "Unclosed '{' in template");

  // An empty template is an error, unlike a template that has text but renders to nothing, which
  // falls back to the file's own name.
  auto empty = build_copy_plan(groups, pipeline({copy_step("/one", {}, "")}));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), "Template is empty");
}

TEST(TargetPathFor, SiblingsOfAnOrganizeAnchorLandBesideIt) {
  ShotGroup g = group("IMG_1", {scanned("/in/IMG_1.JPG", jpeg()), scanned("/in/xmp/IMG_1.XMP", sidecar()),
                                scanned("/in/IMG_1.TXT", unknown())});
  // The anchor's rendered path picks the folder, here /R/2024/05, and the siblings are placed from
  // there. The sidecar keeps its xmp subfolder through its relative path; the TXT has none set and
  // lands under its plain file name.
  g.organize_anchor = "/in/IMG_1.JPG";
  g.files[0].organize_relative_path = "IMG_1.JPG";
  g.files[1].organize_relative_path = "xmp/IMG_1.XMP";
  const CopyToDirectory step = copy_step("/R", {}, "{year}/{month}/{original_filename}.{original_extension}");

  const std::vector<fs::path> expected = {"/R/2024/05/IMG_1.JPG", "/R/2024/05/xmp/IMG_1.XMP", "/R/2024/05/IMG_1.TXT"};
  for (std::size_t i = 0; i < g.files.size(); ++i) {
    auto target = target_path_for(step, g, g.files[i]);
    ASSERT_TRUE(target.has_value()) << target.error();
    EXPECT_EQ(*target, expected[i]);
  }
}

TEST(TargetPathFor, NameVariablesComeFromTheFileOnACard) {
  // The group is IMG_1 but the file is img_1, so the expected path shows that the name comes from
  // the file, with its case kept.
  const ShotGroup g = group("IMG_1", {scanned("/c/img_1.jpeg", jpeg()), scanned("/c/.hidden", unknown())});
  const CopyToDirectory step = copy_step("/R", {}, "{original_extension}/{original_filename}");
  EXPECT_EQ(target_path_for(step, g, g.files[0]).value(), fs::path("/R/jpeg/img_1.jpeg"));
  // The extension renders empty, leaving "/.hidden". The leading slash must not make the path
  // absolute, so the result stays under /R.
  EXPECT_EQ(target_path_for(step, g, g.files[1]).value(), fs::path("/R/.hidden")) << "all stem, no extension";
}

TEST(TargetPathFor, NothingEscapesOrReplacesTheRoot) {
  struct Case {
    std::string templ;
    std::optional<std::string> make;
    std::string expected;
  };
  // Roots, drive prefixes and ".." parts are dropped and the remaining parts kept: "../../etc"
  // leaves etc, and "C:\Windows" leaves Windows because a backslash also separates parts. These
  // templates never name the extension, so .JPG is put back on the rendered name.
  const Case cases[] = {
      {"{camera_make}", "", "/R/IMG_1.JPG"},  // renders empty: the file's own name
      {"{camera_make}/", "  ", "/R/IMG_1.JPG"},
      {"{camera_make}", "..", "/R/IMG_1.JPG"},
      {"{camera_make}/{original_filename}", "../../etc", "/R/etc/IMG_1.JPG"},
      {"{camera_make}/{original_filename}", "/abs/path", "/R/abs/path/IMG_1.JPG"},
      {"{camera_make}/{original_filename}", "C:", "/R/IMG_1.JPG"},
      {"{camera_make}/{original_filename}", "C:\\Windows", "/R/Windows/IMG_1.JPG"},
      {"/{original_filename}", std::nullopt, "/R/IMG_1.JPG"},
      {"../{original_filename}", std::nullopt, "/R/IMG_1.JPG"},
  };
  for (const Case& c : cases) {
    ShotGroup g = group("IMG_1", {scanned("/c/IMG_1.JPG", jpeg())});
    g.metadata->camera_make = c.make;
    auto target = target_path_for(copy_step("/R", {}, c.templ), g, g.files[0]);
    ASSERT_TRUE(target.has_value()) << target.error();
    EXPECT_EQ(*target, fs::path(c.expected)) << c.templ << " with make " << c.make.value_or("(absent)");
    // The second half rules out a target equal to the root itself, where the file would stand in
    // place of the folder.
    EXPECT_TRUE(path_starts_with(*target, "/R") && !paths_equal(*target, "/R"));
  }
}

TEST(TargetPathFor, RootNotChosenYetGivesARelativePath) {
  const ShotGroup g = group("IMG_1", {scanned("/c/IMG_1.JPG", jpeg())});
  // An empty root must add no leading slash, or the file would be aimed at the top of the file
  // system.
  EXPECT_EQ(target_path_for(copy_step(""), g, g.files[0]).value(), fs::path("IMG_1.JPG"));
}

TEST(TargetPathFor, AnchorThatRendersEmptyKeepsItsSiblingsInsideTheRoot) {
  ShotGroup g = group("IMG_1", {scanned("/in/IMG_1.JPG", jpeg()), scanned("/in/sub/IMG_1.XMP", sidecar())});
  g.organize_anchor = "/in/IMG_1.JPG";
  // Joined to /R as it stands, this would give /sub/IMG_1.XMP, outside the root. The ".." has to
  // be dropped, which leaves /R/sub/IMG_1.XMP.
  g.files[1].organize_relative_path = "../sub/IMG_1.XMP";
  g.metadata->camera_make = "";
  const CopyToDirectory step = copy_step("/R", {}, "{camera_make}");
  EXPECT_EQ(target_path_for(step, g, g.files[0]).value(), fs::path("/R/IMG_1.JPG"));
  EXPECT_EQ(target_path_for(step, g, g.files[1]).value(), fs::path("/R/sub/IMG_1.XMP"));
}

// Files are listed in group order, then file order, so A.TXT is at index 2 and B.XMP at 3. In the
// second call the JPEG step takes A.JPG and A.TXT and the sidecar step takes B.XMP, which leaves
// A.CR2 and B.DAT.
TEST(CollectFilteredOutFiles, ListsWhatNoEnabledStepTakes) {
  const std::vector<ShotGroup> groups = {
      group("A", {scanned("/c/A.JPG", jpeg(), 10), scanned("/c/A.CR2", raw(), 20), scanned("/c/A.TXT", unknown(), 30)}),
      group("B", {scanned("/c/B.XMP", sidecar(), 40), scanned("/c/B.DAT", unknown(), 50)}),
  };
  CopyToDirectory disabled = copy_step("/off");
  disabled.enabled = false;

  auto none = collect_filtered_out_files(groups, pipeline({disabled}));
  ASSERT_EQ(none.size(), 5u) << "with no enabled step every file is listed";
  EXPECT_EQ(none[2], (FilteredOutFile{"/c/A.TXT", 30, false, unknown()}));
  EXPECT_EQ(none[3], (FilteredOutFile{"/c/B.XMP", 40, true, sidecar()}));

  // A moving step counts; the unknown file of A rides with A's photo, B's does not.
  auto some =
      collect_filtered_out_files(groups, pipeline({copy_step("/one", kJpegOnly), move_step("/m", kSidecarOnly)}));
  std::vector<std::string> listed;
  for (const auto& file : some) listed.push_back(file.path.string());
  EXPECT_EQ(listed, (std::vector<std::string>{"/c/A.CR2", "/c/B.DAT"}));
}

}  // namespace
}  // namespace quarvelline
