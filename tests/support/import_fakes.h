// Fakes for the import task and the import commands: a scripted pipeline runner and a
// fixture that wires the import services together over a recording UI. Header-only: its
// users link the application core.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "activity/activity_log.h"
#include "app/import_task.h"
#include "import_manager/import_manager.h"
#include "import_manager/ui_sink.h"
#include "support/recording_ui.h"
#include "support/temp_dir.h"

namespace quarvelline::testing {

// What the fake saw of one run.
struct FakeCall {
  std::uint64_t import_id = 0;
  std::filesystem::path source;
  PipelineConfig pipeline;
  bool has_delete_policy = false;
  bool auto_delete = false;
  bool confirm_before_delete = false;
  SourceKind source_kind = SourceKind::Card;
  std::optional<SourceInfo> source_info;
};

// Runs `script` for every run; the default reports Scanning, Copying, Verifying and
// Complete and returns one copy record with a complete summary.
class FakePipeline : public PipelineRunner {
 public:
  using Script = std::function<PipelineRunResult(const PipelineRun&)>;

  static PipelineRunResult complete_run(const PipelineRun& run, std::size_t records = 1) {
    for (auto state :
         {PipelineState::Scanning, PipelineState::Copying, PipelineState::Verifying, PipelineState::Complete}) {
      PipelineStatus status;
      status.state = state;
      run.reporter.emit_progress(status);
    }
    PipelineRunResult result;
    result.records.resize(records);
    result.summary.status = "complete";
    result.summary.files_copied = records;
    result.state = PipelineState::Complete;
    return result;
  }

  Script script = [](const PipelineRun& run) { return complete_run(run); };

  PipelineRunResult run(const PipelineRun& run) override {
    FakeCall call{run.context.import_id, run.source,     run.pipeline, run.delete_policy.has_value(), false, false,
                  run.source_kind,       run.source_info};
    if (run.delete_policy) {
      call.auto_delete = run.delete_policy->auto_delete;
      call.confirm_before_delete = run.delete_policy->confirm_before_delete;
    }
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(call);
    }
    return script(run);
  }

  std::vector<FakeCall> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<FakeCall> calls_;  // Guarded by mutex_
};

// A pipeline told apart by its one destination root.
inline PipelineConfig marked_pipeline(std::string_view mark) {
  PipelineConfig pipeline;
  CopyToDirectory step;
  step.destination_root = std::string(mark);
  pipeline.steps = {step};
  return pipeline;
}

inline std::string mark_of(const PipelineConfig& pipeline) {
  return std::get<CopyToDirectory>(pipeline.steps.at(0)).destination_root;
}

inline ImportSource card_source(std::string mount_point, std::string label = "CARD",
                                std::optional<std::string> serial = std::nullopt) {
  return ImportSource{ImportSource::Device{std::move(mount_point), std::move(label), std::move(serial)}};
}

inline ImportSource folder_source(std::string path) { return ImportSource{ImportSource::Directory{std::move(path)}}; }

// The import services over fakes; joins every task before anything else goes away.
class ImportFixture : public ::testing::Test {
 protected:
  explicit ImportFixture(ImportMode mode = ImportMode::Serial) : mode_(mode) {}

  void SetUp() override {
    ui = std::make_shared<RecordingUi>();
    pipeline = std::make_shared<FakePipeline>();
    services.ui = ui;
    services.manager = std::make_shared<SharedImportManager>(mode_);
    services.registry = std::make_shared<SharedManifestRegistry>();
    services.registry_path = dir / "manifest_registry.json";
    services.activity_log.set_emitter([ui = ui](const ActivityEntry& entry) { ui->record_activity(entry); });
    services.runner = pipeline;
    services.tasks = &tasks;
  }
  void TearDown() override { tasks.join_all(); }

  ImportManager& manager() { return services.manager->manager; }

  // Enqueues like a start command and starts the import when it may run now.
  std::uint64_t start(ImportSource source, PipelineConfig config, GeneralConfig general = {}) {
    const bool is_device = source.is_device();
    auto outcome = enqueue_import(*services.manager, source, config, services.activity_log, *ui);
    if (outcome.kind == EnqueueOutcome::Kind::RunNow) {
      auto started = start_import_task(
          ImportStart{outcome.id, source, config, general, source_info_of(source), is_device}, services);
      EXPECT_TRUE(started.has_value());
    }
    return outcome.id;
  }

  bool idle() {
    std::lock_guard lock(services.manager->mutex);
    return manager().is_idle();
  }

  TempDir dir;
  std::shared_ptr<RecordingUi> ui;
  std::shared_ptr<FakePipeline> pipeline;
  ImportServices services;
  TaskRunner tasks;  // declared last: its threads go first

 private:
  ImportMode mode_;
};

}  // namespace quarvelline::testing
