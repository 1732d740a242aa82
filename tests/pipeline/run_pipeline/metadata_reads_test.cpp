// What a run reads of its files' metadata: each source once, in the scan, and a file at a
// destination only when its date can change a decision. Read through the metadata helpers,
// which list every file they are asked for, as the application reads.
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "metadata/metadata_helper.h"
#include "run_test_helpers.h"
#include "support/photos.h"
#include "support/temp_dir.h"

namespace quarvelline {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::set<std::string> lines_of(const fs::path& file) {
  std::set<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.insert(line);
  return lines;
}

// A dated JPEG with a NEF and an MP4 of its name, and an undated NEF. The copy phase reads
// none of them again for their content keys or decisions; it reads the file already at the
// JPEG's destination (the source is dated, so the file's date decides), not the one at the
// undated NEF's (the comparison could only end unknown), and lists that read's failure. The
// same card imported again reads no other file at the destination: the NEF's and the MP4's
// copies there have their sizes, and their contents turn out equal, so no date can decide.
TEST(MetadataReads, EachSourceOnceAndADestinationOnlyWhenItCanDecide) {
  TempDir dir;
  const testing::Card card(dir / "card");
  const fs::path jpeg =
      card.add_photo("100TEST/IMG_0001.JPG", {testing::local_time(2024, 5, 17, 14, 3, 9), "B0D1"}, 3000, 1);
  card.add("100TEST/IMG_0001.NEF", testing::bytes_of(4000, 2));
  card.add("100TEST/IMG_0001.MP4", testing::bytes_of(5000, 3));
  const fs::path undated = card.add("100TEST/IMG_0002.NEF", testing::bytes_of(6000, 4));
  const fs::path root = dir / "dest";
  // The helper answers nonsense for names starting "garbage": every destination here.
  const std::string name_template = "garbage{original_filename}.{original_extension}";
  testing::write_file(root / "garbageIMG_0001.JPG", "another file");
  testing::write_file(root / "garbageIMG_0002.NEF", "another file");
  const fs::path requests = dir / "requests";

  // Helpers are for the rest of a process once enabled: the run goes in a child.
  const auto import_and_exit = [&] {
    ::setenv("QUARVELLINE_TEST_HELPER_LOG", requests.c_str(), 1);
    enable_metadata_isolation({QUARVELLINE_TEST_HELPER, {}});
    const PipelineRunResult result = testing::run(testing::request_for(
        card, {testing::copy_step(root, DuplicateStrategy::OverwriteIfTimeMatches, name_template)}));
    const std::vector<MetadataFailure> expected = {
        {root / "garbageIMG_0001.JPG", "the metadata helper sent a malformed answer"}};
    bool ok = result.state == PipelineState::Complete && result.metadata_failures == expected;
    if (!ok) std::fprintf(stderr, "%s\n", testing::describe(result).c_str());
    fs::rename(requests, requests.string() + ".first");
    const PipelineRunResult again = testing::run(testing::request_for(
        card, {testing::copy_step(root, DuplicateStrategy::OverwriteIfTimeMatches, name_template)}));
    ok = ok && again.state == PipelineState::Complete && again.metadata_failures == expected;
    if (!ok) std::fprintf(stderr, "%s\n", testing::describe(again).c_str());
    ::_exit(ok ? 0 : 1);
  };
  EXPECT_EXIT(import_and_exit(), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(lines_of(requests.string() + ".first"),
            (std::set<std::string>{jpeg.string(), undated.string(), (root / "garbageIMG_0001.JPG").string()}));
  // The failed file is known to the helpers' pool, which answers for it without a helper.
  EXPECT_EQ(lines_of(requests), (std::set<std::string>{jpeg.string(), undated.string()}));
}

}  // namespace
}  // namespace quarvelline
