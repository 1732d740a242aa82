/*
 * Checks the path rules around sources and destinations: collecting destination roots, spelling
 * out "~", normalizing paths, and refusing a card or organize source that overlaps a destination.
 * The overlap tests build real folders under a canonical temporary path, because links and ".."
 * have to be resolved before two paths can be compared. The refusal messages are compared as text
 * and quote the destination as it was typed, not in its resolved form.
 */
#include <gtest/gtest.h>

#include "config/config.h"
#include "support/temp_dir.h"

namespace quarvelline {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// The template is fixed since these tests depend only on the root and the enabled switch.
CopyToDirectory step(std::string root, bool enabled = true) {
  CopyToDirectory s;
  s.destination_root = std::move(root);
  s.path_template = "{year}";
  s.enabled = enabled;
  return s;
}

// Roots count as equal after normalizing, so "/d/Photos/" and "/e//Mirror/./" add nothing new.
// Case and a leading space do make a difference, and blank roots are skipped. The organize
// pipeline is disabled, as is the profile copied from it, yet their roots are still listed.
TEST(ConfigPaths, DestinationRootsAreDistinctInFirstSeenOrder) {
  AppConfig config = AppConfig::built_in();
  config.auto_import.steps = {step("/d/Photos"), DeleteFromSource{}, step("/e/Mirror"), step("   ")};
  config.organize.steps = {step("/d/Photos/", false), step("/d/photos"), step(" /d/Photos")};
  config.organize.enabled = false;
  PipelineConfig profile = config.organize;
  profile.steps = {step("/f/Archive"), step("/e//Mirror/./"), step("")};
  config.profiles = {Profile{"P", profile}};
  EXPECT_EQ(config.destination_roots(),
            (std::vector<fs::path>{"/d/Photos", "/e/Mirror", "/d/photos", " /d/Photos", "/f/Archive"}));
}

// Only "~" alone or followed by a slash is replaced. "~ana" is left as typed, and so is a tilde
// further into the path.
TEST(ConfigPaths, HomeIsSpeltOutOnlyForALeadingTilde) {
  const std::pair<std::string, std::string> cases[] = {
      {"~", "/home/ana"},
      {"~/Pictures", "/home/ana/Pictures"},
      {"~ana/Pictures", "~ana/Pictures"},
      {"/data/~/x", "/data/~/x"},
      {"Pictures", "Pictures"},
      {"", ""},
  };
  for (const auto& [typed, expected] : cases) EXPECT_EQ(expand_home_folder(typed, "/home/ana"), expected) << typed;
  // A home that ends in a slash must not produce "/root//x".
  EXPECT_EQ(expand_home_folder("~/x", "/root/"), "/root/x");
}

TEST(ConfigPaths, ACardThatOverlapsADestinationIsRefusedInACardsWords) {
  TempDir tmp;
  const fs::path card = fs::canonical(tmp.path()) / "CARD";
  fs::create_directories(card / "DCIM");
  const std::string mount = card.string();
  // Turns the result into a string, where empty means the card was accepted.
  const auto refusal = [&](const std::vector<PipelineStep>& steps) {
    PipelineConfig pipeline;
    pipeline.steps = steps;
    auto checked = check_card_source(pipeline, card);
    return checked ? std::string() : checked.error();
  };
  // Three kinds of overlap follow in turn: the destination is the card, lies on the card, or holds
  // the card. The last case is a sibling folder that does not exist yet and passes.
  EXPECT_EQ(refusal({step(mount)}), "The card is itself a destination (" + mount +
                                        ").\nIts files would be copied onto the folders they come from. Choose a "
                                        "destination off the card.");
  EXPECT_EQ(refusal({step(mount + "/Backup")}),
            "A destination (" + mount +
                "/Backup) is on the card.\nCopies on the card would leave with it, and the card's files are what the "
                "import deletes. Choose a destination off the card.");
  EXPECT_TRUE(refusal({step(tmp.path().string())}).starts_with("The card lies inside a destination ("));
  EXPECT_EQ(refusal({step((tmp / "Photos").string())}), "");
}

// A path that does not exist cannot be resolved by the file system, so its parts are worked
// through instead: "b/.." cancels out, and ".." at the root stays at the root. A relative path
// starts from the current folder, so "no-such-dir/../../x" ends up beside it. An empty path stays
// empty instead of becoming the current folder.
TEST(ConfigPaths, NormalizeRebuildsPathsThatDoNotResolve) {
  const fs::path cwd = fs::current_path();
  EXPECT_EQ(normalize_path("/no-such-root/./b/../c"), fs::path("/no-such-root/c"));
  EXPECT_EQ(normalize_path("/../no-such-root"), fs::path("/no-such-root"));
  EXPECT_EQ(normalize_path("no-such-dir/../../x"), fs::canonical(cwd).parent_path() / "x");
  EXPECT_EQ(normalize_path(""), fs::path(""));
  TempDir dir;
  fs::create_directories(dir / "a");
  // An existing folder comes out in canonical form, without the trailing slash.
  EXPECT_EQ(normalize_path(dir / "a" / ".." / "a" / ""), fs::canonical(dir / "a"));
}

TEST(ConfigPaths, OrganizeSourceMustNotOverlapADestination) {
  TempDir tmp;
  const fs::path base = fs::canonical(tmp.path());
  fs::create_directories(base / "Photos" / "2024");
  fs::create_directories(base / "Photos" / "Export");
  fs::create_directories(base / "Photos 2");
  // Lets a case reach Photos under a second name, which plain text comparison would miss.
  fs::create_directory_symlink(base / "Photos", base / "link");
  const std::string photos = (base / "Photos").string();
  const auto same = [](const std::string& dest) {
    return "The source directory is the same as a destination (" + dest +
           ").\nThis would cause files to be re-processed. Choose a different source or destination.";
  };
  const auto inside = [](const std::string& dest) {
    return "The source directory is inside a destination (" + dest +
           ").\nThis would cause files to be re-processed. Choose a different source or destination.";
  };
  const auto contains = [](const std::string& dest) {
    return "A destination (" + dest +
           ") is inside the source directory.\nThe recursive scan would pick up already-organized files. Choose a "
           "different source or destination.";
  };
  struct Case {
    std::string name;
    fs::path source;
    std::vector<PipelineStep> steps;
    std::string message;  // empty: passes
  };
  // Names the same folder as `photos` by a detour; the refusal must recognise it and still quote
  // this spelling.
  const std::string dotted = photos + "/../Photos/";
  const std::string fresh = photos + "/new/deeper";
  // "Photos 2" begins with the same letters as "Photos" but is a different folder, so the
  // comparison has to go by whole path components. In the case with three steps the first does not
  // overlap, the second lies inside the source and decides, and the third, which would give the
  // "inside" message, is not reached. An empty source is refused as if it contained the
  // destination.
  const Case cases[] = {
      {"same", photos, {step(photos)}, same(photos)},
      {"same through ..", photos, {step(dotted)}, same(dotted)},
      {"symlinked source", base / "link", {step(photos)}, same(photos)},
      {"inside", base / "Photos" / "2024", {step(photos)}, inside(photos)},
      {"contains", photos, {step(photos + "/Export")}, contains(photos + "/Export")},
      {"destination not there yet", photos, {step(fresh)}, contains(fresh)},
      {"name sharing a prefix", photos, {step((base / "Photos 2").string())}, ""},
      {"disabled and blank steps ignored", photos, {step(photos, false), step("  "), DeleteFromSource{}}, ""},
      {"first matching step decides",
       base / "Photos" / "2024",
       {step((base / "Photos 2").string()), step(photos + "/2024/x"), step(photos)},
       contains(photos + "/2024/x")},
      {"empty source", "", {step(photos)}, contains(photos)},
  };
  for (const Case& c : cases) {
    PipelineConfig pipeline;
    pipeline.steps = c.steps;
    pipeline.enabled = false;  // the pipeline's own switch is not looked at
    auto r = check_organize_source(pipeline, c.source);
    if (c.message.empty()) {
      // The streamed part is evaluated only when the check fails, so error() is not called on a
      // success.
      EXPECT_TRUE(r) << c.name << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.message) << c.name;
    }
  }
}

}  // namespace
}  // namespace quarvelline
