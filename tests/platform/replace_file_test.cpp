/*
 * Exercises replace_file on real files in a temporary folder, first where it succeeds and then
 * with one step failing at a time. A table gives each failure its setup, the step and error code
 * expected in the result, and what the target must hold afterwards. Injected faults stay active
 * just for the call itself, so the checks that follow read the disk undisturbed.
 */
#include "platform/replace_file.h"

#include <cerrno>
#include <functional>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "platform/fault.h"
#include "support/temp_dir.h"

namespace quarvelline::platform {
namespace {

using quarvelline::testing::read_file;
using quarvelline::testing::TempDir;
using quarvelline::testing::write_file;
namespace fs = std::filesystem;

TEST(ReplaceFile, ReplacesTheTargetAndReusesALeftoverTemporary) {
  TempDir dir;
  write_file(dir / "settings", "old content");
  // Longer than the new content, so a temporary reused without being cut to length would leave x
  // characters after "new".
  write_file(dir / "settings.tmp", std::string(1000, 'x'));
  ASSERT_TRUE(replace_file(dir / "settings", "new", dir / "settings.tmp"));
  EXPECT_EQ(read_file(dir / "settings"), "new");
  EXPECT_FALSE(fs::exists(dir / "settings.tmp"));

  // Neither a missing target nor empty content is an error: the target is created with zero bytes.
  ASSERT_TRUE(replace_file(dir / "fresh", "", dir / "fresh.tmp"));
  EXPECT_EQ(read_file(dir / "fresh"), "");
}

// Each step fails in turn. Before the rename the target keeps its old bytes; after it the
// target holds the new ones. The temporary file never outlives a failure it caused.
TEST(ReplaceFile, EachFailingStepIsNamedAndCleansUpItsTemporary) {
  struct Case {
    std::string name;
    // Sets up the failure and returns the fault, which must live until the call is over, or null
    // when the state of the disk alone causes it.
    std::function<std::unique_ptr<ScopedFault>(const fs::path& dir, const fs::path& temp)> arrange;
    ReplaceStep step;
    std::errc error;
    std::string target_after;
  };
  const Case cases[] = {
      {"temporary path is a folder",
       [](const fs::path&, const fs::path& temp) {
         fs::create_directory(temp);
         return nullptr;
       },
       ReplaceStep::CreateTemporary, std::errc::is_a_directory, "old"},
      {"write stops midway",
       [](const fs::path&, const fs::path& temp) {
         // Two bytes of the content pass before the error, so a partly written temporary exists
         // and has to be removed.
         return std::make_unique<ScopedFault>(
             FaultRule{.op = FsOp::Write, .path = temp, .error = ENOSPC, .skip_bytes = 2});
       },
       ReplaceStep::Write, std::errc::no_space_on_device, "old"},
      {"flush of the file fails",
       [](const fs::path&, const fs::path& temp) {
         return std::make_unique<ScopedFault>(FaultRule{.op = FsOp::Sync, .path = temp, .error = EIO});
       },
       ReplaceStep::Flush, std::errc::io_error, "old"},
      {"close reports a late write error",
       [](const fs::path&, const fs::path& temp) {
         // Close has no step of its own: its error counts as a Flush failure. std::errc has no
         // name for EDQUOT, hence the cast in the expectation.
         return std::make_unique<ScopedFault>(FaultRule{.op = FsOp::Close, .path = temp, .error = EDQUOT});
       },
       ReplaceStep::Flush, std::errc(EDQUOT), "old"},
      {"rename fails",
       [](const fs::path&, const fs::path& temp) {
         return std::make_unique<ScopedFault>(FaultRule{.op = FsOp::Rename, .path = temp, .error = EBUSY});
       },
       ReplaceStep::Rename, std::errc::device_or_resource_busy, "old"},
      {"flush of the folder fails",
       [](const fs::path& dir, const fs::path&) {
         // The file's own flush comes first and passes.
         return std::make_unique<ScopedFault>(FaultRule{.op = FsOp::Sync, .path = dir, .error = EIO, .skip_calls = 1});
       },
       ReplaceStep::FlushDirectory, std::errc::io_error, "new content"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path target = dir / "settings";
    const fs::path temp = dir / ".settings.tmp-1";
    write_file(target, "old");
    auto fault = c.arrange(dir.path(), temp);
    auto replaced = replace_file(target, "new content", temp);
    // Lifted before the files are examined, so that neither the checks nor the removal of the
    // folder run into it.
    fault.reset();
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().step, c.step);
    EXPECT_EQ(replaced.error().error, c.error);
    EXPECT_EQ(read_file(target), c.target_after);
    // A folder in the temporary file's place was not made by the replace and stays.
    EXPECT_EQ(fs::exists(temp), c.step == ReplaceStep::CreateTemporary);
  }
}

}  // namespace
}  // namespace quarvelline::platform
