// Full roads through the command layer with the real pipeline: stand-in drives are folders.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app_core.h"
#include "config/config.h"
#include "device/directory_drives.h"
#include "support/fake_shell.h"
#include "support/temp_dir.h"

namespace quarvelline {
namespace {

using testing::FakeShell;
using testing::RecordingUi;
using testing::TempDir;
using testing::test_options;
using testing::write_file;
using Json = nlohmann::json;
namespace fs = std::filesystem;

// Follows a card from set-up to finished copies: the core finds it, announces it, is told to
// import it, and leaves the files, a manifest and a history entry behind.
TEST(FullRoad, CardPresentAtStartUpIsAutoImportedIntoTheDestination) {
  TempDir root;
  AppConfig config = AppConfig::built_in();
  config.general.onboarding_completed = true;
  config.auto_import_mode = AutoImportMode::AnyCard;
  // Relies on the built-in auto-import pipeline beginning with a copy step; at and std::get throw
  // if there is no step or the first is of another kind.
  std::get<CopyToDirectory>(config.auto_import.steps.at(0)).destination_root = (root / "dest").string();
  std::filesystem::create_directories(root / "dest");
  // The settings must be on disk before set-up runs, since the test hands them to the core only
  // through this file in the app data folder.
  write_file(root / "appdata/config.json", config.to_pretty_json());
  write_file(root / "cards/CARD1/DCIM/100TEST/IMG_0001.JPG", std::string(5000, 'a'));
  write_file(root / "cards/CARD1/DCIM/100TEST/IMG_0002.JPG", std::string(7000, 'b'));

  FakeShell shell(root / "appdata");
  std::ostringstream diagnostics;
  // No fake runner is passed, so the real pipeline does the copying. The lister captures its
  // folder by value and reports the folders below it as drives.
  AppCoreOptions options =
      test_options(diagnostics, nullptr, [cards = root / "cards"] { return list_directory_drives(cards); });
  auto core = AppCore::setup(shell, options);
  ASSERT_TRUE(core) << core.error();
  RecordingUi& ui = *shell.recording;

  // The event only announces the card. The import begins when start_import is invoked with the
  // mount point from the payload, as the test does below.
  ASSERT_TRUE(ui.wait_for_event("auto-import"));
  const std::string mount_point = ui.events("auto-import").at(0).payload.get<std::string>();
  EXPECT_EQ(mount_point, (root / "cards/CARD1").string());

  std::mutex mutex;
  std::vector<Reply> replies;
  (*core)->invoke("start_import", Json{{"mountPoint", mount_point}}, [&](Reply reply) {
    std::lock_guard lock(mutex);
    replies.push_back(std::move(reply));
  });
  ASSERT_TRUE(ui.wait_for_event("import-complete"));
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(replies.size(), 1u);
    // The reply carries the id of the started import, not its outcome, and has arrived by the time
    // the import completes.
    EXPECT_EQ(replies[0], Reply::success(1));
  }

  const auto names = ui.event_names_of(1);
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "import-started");
  EXPECT_EQ(names.back(), "import-complete");
  const auto summary = ui.events("import-summary");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0].payload["status"], "complete");
  EXPECT_EQ(summary[0].payload["files_copied"], 2);

  std::vector<std::string> copied;
  for (const auto& entry : fs::recursive_directory_iterator(root / "dest")) {
    if (entry.is_regular_file()) copied.push_back(entry.path().filename().string());
  }
  // Directory iteration has no fixed order, so the names are sorted before comparing; a dot sorts
  // before letters, which puts the manifest first.
  std::sort(copied.begin(), copied.end());
  EXPECT_EQ(copied, (std::vector<std::string>{".quarvelline-manifest.jsonl", "IMG_0001.JPG", "IMG_0002.JPG"}));
  EXPECT_TRUE(fs::exists(root / "cards/CARD1/DCIM/100TEST/IMG_0001.JPG"));  // nothing deleted

  const Reply history = [&] {
    // A task command: answered from the task's thread.
    std::promise<Reply> reply;
    (*core)->invoke("read_import_history", Json::object(), [&](Reply r) { reply.set_value(std::move(r)); });
    return reply.get_future().get();
  }();
  ASSERT_TRUE(history.ok);
  ASSERT_EQ(history.value.size(), 1u);
  EXPECT_EQ(history.value[0]["destination_root"], (root / "dest").string());
  EXPECT_EQ(history.value[0]["state"], "present");
  // This registry lives in the app data folder, apart from the manifest that the import wrote into
  // the destination.
  EXPECT_TRUE(fs::exists(root / "appdata/manifest_registry.json"));
}

}  // namespace
}  // namespace quarvelline
