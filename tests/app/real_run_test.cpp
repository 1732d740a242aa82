// The import task over the real pipeline, on temporary folders.
#include <gtest/gtest.h>

#include "app/commands/import_control.h"
#include "import_manager/events.h"
#include "pipeline/manifest.h"
#include "support/import_fakes.h"

namespace quarvelline::testing {
namespace {

using Kind = UiRecord::Kind;

// Tests here use the real pipeline instead of whatever runner the fixture supplies, so they check
// files on disk as well as emitted events.
class RealImportTask : public ImportFixture {
 protected:
  void SetUp() override {
    // Base set-up goes first, so the runner assigned next is the one that stays in `services`.
    ImportFixture::SetUp();
    services.runner = std::make_shared<RealPipelineRunner>();
  }

  // A pipeline copying into `dest`, which is made: a configured destination exists.
  PipelineConfig copy_to(const std::filesystem::path& dest) {
    std::filesystem::create_directories(dest);
    CopyToDirectory step;
    step.destination_root = dest.string();
    // Only the file name is kept: DCIM/100TEST/IMG_0001.JPG lands at IMG_0001.JPG directly under
    // `dest`.
    step.path_template = "{original_filename}.{original_extension}";
    PipelineConfig config;
    config.steps = {step};
    return config;
  }
};

TEST_F(RealImportTask, ACardImportCopiesAsksDeletesAndRecordsTheDestination) {
  const auto card = dir / "card";
  const auto dest = dir / "dest";
  write_file(card / "DCIM/100TEST/IMG_0001.JPG", "first photo bytes");
  write_file(card / "DCIM/100TEST/IMG_0002.JPG", "second photo bytes, a little longer");
  // The hook is installed before start(), so the delete question cannot be emitted before there is
  // someone to answer it. It takes the import id from the payload because start() may not have
  // returned yet.
  ui->on_emit = [this](std::string_view name, const nlohmann::ordered_json& payload) {
    if (name != event::kConfirmDelete) return;
    EXPECT_TRUE(commands::confirm_delete(payload["import_id"].get<std::uint64_t>(), true, *services.manager));
  };
  PipelineConfig config = copy_to(dest);
  // This flag asks for deletion after the copy, and `confirm_before_delete` puts the question in
  // front of it.
  config.auto_delete_after_verify = true;
  GeneralConfig general;
  general.confirm_before_delete = true;

  const auto id = start(card_source(card.string(), "CARD", "1A2B-3C4D"), config, general);
  ASSERT_TRUE(ui->wait_for([&] { return idle() && !ui->events(event::kImportComplete).empty(); }));
  // Joining comes before the checks, so no task is still writing the files they read.
  tasks.join_all();

  EXPECT_EQ(read_file(dest / "IMG_0001.JPG"), "first photo bytes");
  EXPECT_EQ(read_file(dest / "IMG_0002.JPG"), "second photo bytes, a little longer");
  EXPECT_FALSE(std::filesystem::exists(card / "DCIM/100TEST/IMG_0001.JPG"));
  EXPECT_FALSE(std::filesystem::exists(card / "DCIM/100TEST/IMG_0002.JPG"));

  auto sessions = read_manifest(dest);
  ASSERT_TRUE(sessions.has_value());
  ASSERT_EQ(sessions->size(), 1u);
  EXPECT_EQ(sessions->at(0).source_path, card.string());
  EXPECT_EQ(sessions->at(0).volume_serial, "1A2B-3C4D");
  // The registry is a separate file from the manifest in `dest`, and it has to point back to that
  // folder.
  EXPECT_EQ(ManifestRegistry::load(services.registry_path).entries.at(0).destination_root, dest.string());

  const auto names = ui->event_names_of(id);
  // Gives the index of the first event with that name. An absent name gives names.size(), which is
  // not less than any index found.
  const auto first = [&](std::string_view n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  EXPECT_LT(first(event::kImportStarted), first(event::kPipelineProgress));
  EXPECT_LT(first(event::kPipelineProgress), first(event::kConfirmDelete));
  EXPECT_LT(first(event::kConfirmDelete), first(event::kImportSummary));
  EXPECT_EQ(names.back(), event::kImportComplete);
  EXPECT_EQ(ui->of(Kind::Activity).back().name, "Import complete: 2 copied, 2 deleted from source");
  const auto summary = ui->events(event::kImportSummary).at(0).payload;
  EXPECT_EQ(summary["status"], "complete");
  // Counts the top-level keys, so adding or dropping a summary field fails here.
  EXPECT_EQ(summary.size(), 13u);
}

TEST_F(RealImportTask, AnOrganizeRunOfAMissingFolderEndsWithItsErrorAndLeavesTheManager) {
  const auto folder = dir / "not-there";
  // copy_to() creates the destination, which leaves the source as the only missing folder.
  const auto id = start(folder_source(folder.string()), copy_to(dir / "dest"));
  ASSERT_TRUE(ui->wait_for([&] { return idle() && !ui->events(event::kImportComplete).empty(); }));
  tasks.join_all();

  const auto activity = ui->of(Kind::Activity);
  EXPECT_EQ(activity.back().payload, "Error");
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(activity.back().name.rfind("Import finished with ", 0), 0u) << activity.back().name;
  EXPECT_EQ(ui->events(event::kConfirmDelete).size(), 0u);
  EXPECT_EQ(ui->event_names_of(id).back(), event::kImportComplete);
  EXPECT_FALSE(std::filesystem::exists(services.registry_path));
}

}  // namespace
}  // namespace quarvelline::testing
