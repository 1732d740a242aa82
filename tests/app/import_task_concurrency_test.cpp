// Many imports at once: every started import leaves the manager exactly once, whatever
// mix of completions, failures, cancels and pending delete questions ends it.
#include <stdexcept>

#include <gtest/gtest.h>

#include "app/commands/import_control.h"
#include "import_manager/events.h"
#include "support/import_fakes.h"

namespace quarvelline::testing {
namespace {

// Hands the mode parameter on to the fixture, so the one test body runs under serial and under
// parallel scheduling.
class ImportTaskConcurrency : public ImportFixture, public ::testing::WithParamInterface<ImportMode> {
 protected:
  ImportTaskConcurrency() : ImportFixture(GetParam()) {}
};

// The id decides how each of the twelve runs ends: 4, 8 and 12 throw, while 1, 5 and 9 ask before
// deleting, of which 1 and 9 are approved and 5 is denied. Cancels are also sent to 3, 6, 9 and
// 12, at whatever stage they have reached.
TEST_P(ImportTaskConcurrency, EveryImportLeavesTheManagerExactlyOnce) {
  constexpr std::uint64_t kImports = 12;
  pipeline->script = [](const PipelineRun& run) -> PipelineRunResult {
    const std::uint64_t id = run.context.import_id;
    const std::filesystem::path shared_target = "/dest/shared.jpg";
    for (int i = 0; i < 20; ++i) {
      PipelineStatus status;
      status.state = PipelineState::Copying;
      status.copied_bytes = static_cast<std::uint64_t>(i);
      run.reporter.emit_progress(status);
    }
    // Every run wants the same target, so runs that overlap compete for it. try_reserve returns
    // the current holder on a conflict and nothing on success, which ends the loop. The short wait
    // lets a blocked run notice its cancel flag even when no reservation changes.
    while (auto holder = run.context.reservations->try_reserve({shared_target}, id)) {
      if (run.cancel_flag.load()) break;
      (void)run.context.reservations->wait_for_change(std::chrono::milliseconds(5), id, *holder);
    }
    if (id % 4 == 0) throw std::runtime_error("scripted failure");
    if (id % 4 == 1 && run.delete_policy) (void)run.delete_policy->confirm_delete_callback(1, 1);
    return FakePipeline::complete_run(run, 1);
  };
  ui->on_emit = [this](std::string_view name, const nlohmann::ordered_json& payload) {
    if (name != event::kConfirmDelete) return;
    const auto id = payload["import_id"].get<std::uint64_t>();
    EXPECT_TRUE(commands::confirm_delete(id, id % 8 == 1, *services.manager).has_value());
  };
  PipelineConfig config = marked_pipeline("/dest");
  config.auto_delete_after_verify = true;

  std::vector<std::jthread> starters;
  for (std::uint64_t i = 0; i < kImports; ++i) {
    starters.emplace_back([&, i] { start(card_source("/media/card" + std::to_string(i)), config); });
  }
  // Destroying the jthreads joins them, so all twelve imports have been started before the first
  // cancel is sent.
  starters.clear();
  // The result is dropped because timing decides whether an import is still there to cancel.
  for (std::uint64_t id = 3; id <= kImports; id += 3) (void)commands::cancel_import(id, *services.manager, *ui);
  ASSERT_TRUE(ui->wait_for([&] { return idle(); }, std::chrono::seconds(60)));
  tasks.join_all();

  std::map<std::uint64_t, int> completions;
  for (const auto& event : ui->events(event::kImportComplete)) ++completions[event.payload["import_id"]];
  for (std::uint64_t id = 1; id <= kImports; ++id) {
    // Indexing the map yields 0 for an id without an event, so a lost completion fails here as
    // surely as a doubled one.
    EXPECT_EQ(completions[id], 1) << id;
    EXPECT_EQ(ui->event_names_of(id).back(), event::kImportComplete) << id;
  }
  std::size_t batch_notes = 0;
  for (const auto& note : ui->of(UiRecord::Kind::Notification)) {
    batch_notes += note.name == "Import Complete" || note.name == "Import Error";
  }
  // An import that ends before the next one is enqueued forms a batch of its own, so the number of
  // notes depends on timing and only a lower bound can be checked.
  EXPECT_GE(batch_notes, 1u);
  // The batch totals must be cleared once the last import is gone, or the next batch would count
  // these files again.
  EXPECT_EQ(manager().batch_files_copied, 0u);
  EXPECT_FALSE(manager().batch_ran);
}

INSTANTIATE_TEST_SUITE_P(Modes, ImportTaskConcurrency, ::testing::Values(ImportMode::Serial, ImportMode::Parallel));

}  // namespace
}  // namespace quarvelline::testing
