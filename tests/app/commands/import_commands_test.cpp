/*
 * Exercises the commands that start, cancel, confirm and report imports, with a fake pipeline in
 * place of real copying. The pipeline's script blocks on a gate, so the first import stays running
 * while later ones wait in the queue, and tests can look at both states without racing. Opening
 * the gate lets the held run and then the queued ones finish. A derived fixture adds detected
 * drives and a shared configuration for the commands that start imports from a path. Tests inspect
 * command results, recorded UI events, log records and the calls the pipeline received.
 */
#include <future>

#include <gtest/gtest.h>

#include "app/commands/import_control.h"
#include "app/commands/import_start.h"
#include "app/managed_state.h"
#include "import_manager/events.h"
#include "support/import_fakes.h"
#include "util/log.h"

namespace quarvelline::testing {
namespace {

using Kind = UiRecord::Kind;

// Imports run on other threads, so state is read under the manager's mutex and progress is awaited
// through UI events instead of assumed.
class ImportCommands : public ImportFixture {
 protected:
  void SetUp() override {
    ImportFixture::SetUp();
    // Installed before any import starts. A test that sets its own script must also wait on the
    // gate if it needs the import to stay running.
    pipeline->script = [this](const PipelineRun& run) {
      gate.wait();
      return FakePipeline::complete_run(run);
    };
  }
  void TearDown() override {
    // A test may end with a run still blocked, so the gate has to open before the base fixture
    // tears down.
    open_gate();
    ImportFixture::TearDown();
  }
  // Setting a promise twice throws, and both a test and TearDown call this, so the flag turns the
  // second call into a no-op.
  void open_gate() {
    if (!opened_) promise_.set_value();
    opened_ = true;
  }
  std::vector<ImportStatus> statuses() {
    std::lock_guard lock(services.manager->mutex);
    return manager().statuses();
  }

  // Declared before the gate, which is initialized from it. The gate is a shared future because
  // several runs wait on it, and once open it stays open for later imports.
  std::promise<void> promise_;
  std::shared_future<void> gate = promise_.get_future().share();
  bool opened_ = false;
};

// Cancelling has three outcomes: a waiting import leaves the queue at once, a running one is only
// flagged, and an unknown or finished id is an error.
TEST_F(ImportCommands, CancelImportRemovesAWaitingImportAndFlagsARunningOne) {
  log::ScopedCapture capture;
  const auto running = start(card_source("/media/ONE", "ONE"), marked_pipeline("A"));
  const auto waiting = start(card_source("/media/TWO", "TWO"), marked_pipeline("B"));
  const auto behind = start(folder_source("/photos"), marked_pipeline("C"));

  EXPECT_EQ(commands::cancel_import(waiting, *services.manager, *ui).value(), "removed_from_queue");
  // Although it never ran, the removed import still gets a completion event, with an empty mount
  // point.
  const auto complete = ui->events(event::kImportComplete);
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete[0].payload.dump(), R"({"import_id":2,"label":"TWO","mount_point":""})");
  auto listed = statuses();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1].id, behind);
  // The import behind moves up from position 2 to 1.
  EXPECT_EQ(listed[1].state.position, 1u);

  // Repeating the cancel gives the same answer, because the import stays listed until its pipeline
  // returns, and the gate still holds it.
  for (int twice = 0; twice < 2; ++twice) {
    EXPECT_EQ(commands::cancel_import(running, *services.manager, *ui).value(), "cancelled");
  }
  EXPECT_EQ(statuses().at(0).id, running);

  open_gate();
  // Only after the running import has ended does its id become unknown to cancel_import.
  ASSERT_TRUE(ui->wait_for([&] { return idle(); }));
  auto gone = commands::cancel_import(running, *services.manager, *ui);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error(), "No import found with id 1");
  auto never = commands::cancel_import(77, *services.manager, *ui);
  EXPECT_EQ(never.error(), "No import found with id 77");
  EXPECT_TRUE(capture.sink().contains(log::Level::Info, "cancel_import invoked"));
  const auto records = capture.sink().records();
  // Every cancel logs such a record, so the search runs from the back to find the one for id 77.
  const auto last = std::find_if(records.rbegin(), records.rend(),
                                 [](const log::Record& r) { return r.message == "cancel_import resolved"; });
  ASSERT_NE(last, records.rend());
  EXPECT_EQ(last->target, "quarvelline");
  EXPECT_EQ(last->fields.at(1).value, "NotFound");
  // The queued-but-removed import never started.
  for (const auto& call : pipeline->calls()) EXPECT_NE(call.import_id, waiting);
}

// Only one import runs at a time, so id 2 is known but still waiting. It gets the same error as id
// 9, which was never given out.
TEST_F(ImportCommands, ConfirmDeleteReachesOnlyRunningImports) {
  start(card_source("/media/ONE"), marked_pipeline("A"));
  start(card_source("/media/TWO"), marked_pipeline("B"));
  EXPECT_EQ(commands::confirm_delete(1, true, *services.manager).value(), nullptr);
  auto waiting = commands::confirm_delete(2, true, *services.manager);
  EXPECT_EQ(waiting.error(), "No active import with id 2");
  EXPECT_EQ(commands::confirm_delete(9, false, *services.manager).error(), "No active import with id 9");
}

// The answer arrives while the script is held at the gate, before it asks. It must be kept for the
// run, or the callback would wait for an answer that has already come.
TEST_F(ImportCommands, AnAnswerSentBeforeTheQuestionAnswersIt) {
  std::promise<bool> answer;
  pipeline->script = [&](const PipelineRun& run) {
    // Progress tells the test that the run has begun, so the answer is sent to an active import.
    run.reporter.emit_progress(PipelineStatus{});
    gate.wait();
    // The script holds a reference to this local promise, so the test must not end before the
    // value has been set.
    answer.set_value(run.delete_policy->confirm_delete_callback(1, 10));
    return FakePipeline::complete_run(run);
  };
  PipelineConfig config = marked_pipeline("A");
  config.auto_delete_after_verify = true;
  const auto id = start(card_source("/media/ONE"), config);
  ASSERT_TRUE(ui->wait_for_event(event::kPipelineProgress));
  EXPECT_EQ(commands::confirm_delete(id, true, *services.manager).value(), nullptr);
  open_gate();
  auto result = answer.get_future();
  // The time limit turns a lost answer into a failure instead of an endless wait.
  ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(result.get());
}

TEST_F(ImportCommands, StatusCommandsListRunningThenWaitingImports) {
  EXPECT_EQ(commands::get_all_import_statuses(*services.manager).value().dump(), "[]");
  pipeline->script = [this](const PipelineRun& run) {
    PipelineStatus status;
    status.state = PipelineState::Scanning;
    run.reporter.emit_progress(status);
    gate.wait();
    return FakePipeline::complete_run(run);
  };
  start(card_source("/media/ONE", "ONE"), marked_pipeline("A"));
  start(card_source("/media/TWO"), marked_pipeline("B"));
  // Without this wait the first import might not have reported its progress yet.
  ASSERT_TRUE(ui->wait_for_event(event::kPipelineProgress));

  const auto all = commands::get_all_import_statuses(*services.manager).value();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["state"], "active");
  EXPECT_EQ(all[0]["progress"]["state"], "Scanning");
  // A queued state is an object carrying the position, while an active one is a plain string. The
  // progress of a waiting import is null.
  EXPECT_EQ(all[1].dump(), R"({"id":2,"label":"CARD","state":{"queued":{"position":1}},"progress":null})");

  EXPECT_EQ(commands::get_pipeline_status(1, *services.manager).value()["state"], "Scanning");
  EXPECT_EQ(commands::get_pipeline_status(2, *services.manager).value(), nullptr);
  // An unknown id yields null just like a waiting import, whereas confirm_delete reports an error
  // for both.
  EXPECT_EQ(commands::get_pipeline_status(5, *services.manager).value(), nullptr);
}

// The start commands, with a drive map and the shared configuration.
class StartCommands : public ImportCommands {
 protected:
  // The base set-up comes first. One drive has a label and a serial number and the other has
  // neither, which covers the fallback texts.
  void SetUp() override {
    ImportCommands::SetUp();
    DeviceInfo labelled;
    labelled.mount_point = "/media/u/EOS_DIGITAL";
    labelled.label = "EOS_DIGITAL";
    labelled.volume_serial = "1A2B-3C4D";
    labelled.is_camera_card = true;
    devices.insert(labelled);
    DeviceInfo unlabelled;
    unlabelled.mount_point = "/media/usb";
    devices.insert(unlabelled);
  }

  std::string queued_pipeline_mark(std::uint64_t id) {
    std::lock_guard lock(services.manager->mutex);
    for (const auto& entry : manager().queue) {
      if (entry.id == id) return mark_of(entry.pipeline);
    }
    // An import that is no longer queued gives an empty mark, so the comparison in the test fails
    // instead of crashing.
    return "";
  }

  DeviceState devices;
  SharedConfig config{AppConfig::built_in()};
};

// Doubled and trailing slashes still match the drive, but a relative path, a parent, a subfolder
// and a trailing backslash do not.
TEST_F(StartCommands, StartImportAcceptsOnlyDetectedDrivesByPathEquality) {
  for (const char* refused :
       {"media/u/EOS_DIGITAL", "/media/u/EOS_DIGITAL/DCIM", "/media", "/media/u/EOS_DIGITAL\\", "/media/u/F"}) {
    auto result = commands::start_import(refused, devices, config, services);
    ASSERT_FALSE(result.has_value()) << refused;
    EXPECT_EQ(result.error(), std::string("Rejected import from unknown device: ") + refused +
                                  ". Only detected removable drives can be imported.");
  }
  EXPECT_TRUE(ui->records().empty());

  // Refusals took no id.
  EXPECT_EQ(commands::start_import("/media/u//EOS_DIGITAL/", devices, config, services).value(), 1u);
  // The same card may be queued again while its first import is running.
  EXPECT_EQ(commands::start_import("/media/u//EOS_DIGITAL/", devices, config, services).value(), 2u);
  EXPECT_EQ(commands::start_import("/media/usb/", devices, config, services).value(), 3u);

  const auto started = ui->events(event::kImportStarted);
  ASSERT_EQ(started.size(), 1u);
  // Events carry the mount point as it was sent, not the normalized path of the detected drive.
  EXPECT_EQ(started[0].payload.dump(),
            R"({"import_id":1,"label":"EOS_DIGITAL","mount_point":"/media/u//EOS_DIGITAL/"})");
  const auto queued = ui->events(event::kImportQueued);
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[0].payload.dump(),
            R"({"import_id":2,"label":"EOS_DIGITAL","mount_point":"/media/u//EOS_DIGITAL/","position":1})");
  EXPECT_EQ(queued[1].payload.dump(),
            R"({"import_id":3,"label":"Removable Drive","mount_point":"/media/usb/","position":2})");
  const auto activity = ui->of(Kind::Activity);
  ASSERT_GE(activity.size(), 3u);
  EXPECT_EQ(activity[1].name, "Import from EOS_DIGITAL queued (position 1)");
  EXPECT_EQ(activity[2].name, "Import from Removable Drive queued (position 2)");

  // The gate must open before join_all, since the held run cannot end otherwise.
  open_gate();
  ASSERT_TRUE(ui->wait_for([&] { return idle(); }));
  tasks.join_all();
  const auto calls = pipeline->calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].source, std::filesystem::path("/media/u//EOS_DIGITAL/"));
  EXPECT_EQ(calls[0].source_info, (SourceInfo{"/media/u//EOS_DIGITAL/", "1A2B-3C4D"}));
  EXPECT_TRUE(calls[0].has_delete_policy);
  EXPECT_EQ(calls[2].source_info, (SourceInfo{"/media/usb/", std::nullopt}));
}

TEST_F(StartCommands, TheProfileNamedForImportsReplacesTheDefaultPipeline) {
  struct Case {
    std::optional<std::string> profile;
    std::string expected_mark;
  };
  config.config.auto_import = marked_pipeline("default");
  config.config.profiles = {{"Studio", marked_pipeline("first")},
                            {"Studio", marked_pipeline("second")},
                            {"studio ", marked_pipeline("spaced")}};
  // Names are compared exactly: "studio" matches neither "Studio" nor "studio " with its blank.
  // The first of two equal names wins, and an unknown or unset name falls back to the default
  // pipeline.
  const Case cases[] = {{"Studio", "first"}, {"studio", "default"}, {"Nowhere", "default"}, {std::nullopt, "default"}};
  // The first import holds the line so the others queue with their pipelines.
  ASSERT_TRUE(commands::start_import("/media/u/EOS_DIGITAL", devices, config, services).has_value());
  for (const auto& c : cases) {
    config.config.auto_import_profile = c.profile;
    auto id = commands::start_import("/media/u/EOS_DIGITAL", devices, config, services);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(queued_pipeline_mark(*id), c.expected_mark);
  }
}

// The mark serves as the destination root here, so the checks against source folders and the mark
// lookup use the same text.
TEST_F(StartCommands, StartOrganizeChecksTheChosenPipelineAndQueuesUnderTheFolderText) {
  const std::string dest = (dir / "organized").string();
  const std::string profile_dest = (dir / "studio").string();
  config.config.organize = marked_pipeline(dest);
  config.config.profiles = {{"Studio", marked_pipeline(profile_dest)}};

  auto same = commands::start_organize(dest, config, services);
  ASSERT_FALSE(same.has_value());
  EXPECT_EQ(same.error(), "The source directory is the same as a destination (" + dest +
                              ").\nThis would cause files to be re-processed. Choose a different source or "
                              "destination.");

  // From here on the profile's destination is the one checked, which is why the default
  // destination is accepted as a source further down.
  config.config.organize_profile = "Studio";
  auto inside = commands::start_organize(profile_dest + "/2024", config, services);
  ASSERT_FALSE(inside.has_value());
  EXPECT_NE(inside.error().find("is inside a destination (" + profile_dest + ")"), std::string::npos);
  EXPECT_TRUE(ui->records().empty());

  // The folder need not exist; the profile's pipeline runs.
  const std::string folder = (dir / "missing-folder").string();
  EXPECT_EQ(commands::start_organize(dest, config, services).value(), 1u);
  EXPECT_EQ(commands::start_organize(folder, config, services).value(), 2u);
  const auto queued = ui->events(event::kImportQueued);
  // Only the second import is queued; the first starts at once because nothing is running.
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].payload["label"], folder);
  EXPECT_EQ(queued[0].payload["mount_point"], folder);
  EXPECT_EQ(ui->of(Kind::Activity).back().name, "Organize of " + folder + " queued (position 1)");
  EXPECT_EQ(queued_pipeline_mark(2), profile_dest);

  open_gate();
  ASSERT_TRUE(ui->wait_for([&] { return idle(); }));
  tasks.join_all();
  // Organizing a folder never carries a delete policy or drive information, unlike importing from
  // a card.
  for (const auto& call : pipeline->calls()) {
    EXPECT_EQ(call.source_kind, SourceKind::Folder);
    EXPECT_FALSE(call.has_delete_policy);
    EXPECT_EQ(call.source_info, std::nullopt);
  }
}

}  // namespace
}  // namespace quarvelline::testing
