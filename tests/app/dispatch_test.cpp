/*
 * Sends commands by name with JSON arguments through AppCore::invoke and checks the exact replies.
 * The fixture sets up a core on a fake shell and a fake pipeline, and its call helper blocks until
 * the one reply has arrived, whichever thread sends it. The tests cover name matching, argument
 * checks and their order, handler texts that must come through unchanged, and the split between
 * commands answered on the calling thread and those answered by a worker. Two of them hold a run
 * open on purpose, to see what the core does meanwhile.
 */
#include "app/dispatch.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app_core.h"
#include "config/config.h"
#include "config/config_json.h"
#include "support/fake_shell.h"
#include "support/temp_dir.h"

namespace quarvelline {

// googletest finds this printer by argument-dependent lookup, so it must stand outside the unnamed
// namespace below. A failed comparison then shows text such as: rejected "No import found with id
// 7".
void PrintTo(const Reply& reply, std::ostream* out) { *out << (reply.ok ? "ok " : "rejected ") << reply.value.dump(); }

namespace {

using testing::FakePipeline;
using testing::FakeShell;
using testing::RecordingUi;
using testing::TempDir;
using testing::test_options;
using Json = nlohmann::json;

// Members are destroyed in reverse order, so the core goes first, while the shell, the runner and
// the stream handed to its set-up still exist.
class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = AppCore::setup(shell, test_options(diagnostics, runner));
    // A fatal failure in SetUp makes googletest skip the test body, so the tests can use the core
    // without checking it for null.
    ASSERT_TRUE(started) << started.error();
    core = std::move(*started);
  }

  // Sends the call and waits for its one reply (task commands answer on a worker).
  Reply call(std::string_view name, Json args) {
    // The callback shares ownership of the list and the mutex, because it may still run after a
    // timed-out wait has let this function return.
    auto replies = std::make_shared<std::vector<Reply>>();
    auto mutex = std::make_shared<std::mutex>();
    core->invoke(name, std::move(args), [replies, mutex](Reply reply) {
      std::lock_guard lock(*mutex);
      replies->push_back(std::move(reply));
    });
    EXPECT_TRUE(ui().wait_for([&] {
      std::lock_guard lock(*mutex);
      return !replies->empty();
    }));
    std::lock_guard lock(*mutex);
    EXPECT_EQ(replies->size(), 1u);
    // After a timed-out wait the list is empty; at(0) then throws, which googletest reports as a
    // failure, where an unchecked index would read past the end.
    return replies->at(0);
  }

  RecordingUi& ui() { return *shell.recording; }

  TempDir root;
  FakeShell shell{root / "appdata"};
  std::shared_ptr<FakePipeline> runner = std::make_shared<FakePipeline>();
  std::ostringstream diagnostics;
  // Lets a held run end. A run's thread may still read it after the test body returned, so
  // it lives here, declared before the core whose destructor joins that thread.
  std::atomic<bool> release{false};
  std::unique_ptr<AppCore> core;
};

Reply rejection(std::string text) { return Reply::rejection(std::move(text)); }

TEST_F(Dispatch, NamesMatchExactly) {
  // Names are neither trimmed nor case-folded, and the rejection repeats them as sent: "get_config
  // " gives a message with two blanks before "not found".
  for (const std::string name : {"Get_config", "get_config ", " get_config", "", "GET_CONFIG", "no_such"}) {
    EXPECT_FALSE(command_runs(name).has_value()) << name;
    EXPECT_EQ(call(name, Json::object()), rejection("Command " + name + " not found"));
  }
}

TEST(CommandTable, ElevenOfTheCommandsOnTheMainThread) {
  const std::vector<std::string> main_commands{
      "get_config",       "save_config",         "get_activity_log",
      "list_devices",     "get_pipeline_status", "get_all_import_statuses",
      "cancel_import",    "confirm_delete",      "set_history_destination_hidden",
      "preview_template", "open_log_folder"};
  // command_runs returns an optional, so a name missing from the table fails this comparison too
  // instead of passing as some default.
  for (const auto& name : main_commands) EXPECT_EQ(command_runs(name), CommandRuns::Main) << name;
  for (const std::string name : {"start_import", "start_organize", "scan_device", "count_shots", "scan_directory",
                                 "preview_pipeline", "read_history_files"}) {
    EXPECT_EQ(command_runs(name), CommandRuns::Task) << name;
  }
}

TEST_F(Dispatch, UnsignedArgumentsAcceptOnlyIntegerLiterals) {
  const std::string prefix = "invalid args `count` for command `get_activity_log`: ";
  struct Case {
    std::string args_text;
    bool accepted;
  };
  // 18446744073709551615 is 2^64 - 1, the largest 64-bit unsigned value. One more no longer fits,
  // so the JSON parser stores it as a floating-point number and it is refused just as 5.0 and 1e3
  // are, although those two have whole values. Unknown keys such as extra are ignored.
  const std::vector<Case> cases{
      {R"({"count":0})", true},
      {R"({"count":18446744073709551615})", true},
      {R"({"count":2, "extra":"ignored"})", true},
      {R"({"count":-1})", false},
      {R"({"count":2.5})", false},
      {R"({"count":5.0})", false},
      {R"({"count":1e3})", false},
      {R"({"count":"5"})", false},
      {R"({"count":18446744073709551616})", false},
      {R"({"count":null})", false},
      {R"({"count":true})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args_text);
    const Reply reply = call("get_activity_log", Json::parse(c.args_text));
    EXPECT_EQ(reply.ok, c.accepted) << reply.value.dump();
    if (c.accepted) {
      EXPECT_TRUE(reply.value.is_array());
    } else {
      ASSERT_TRUE(reply.value.is_string());  // a bare JSON string, not an object
      // Searching backwards from position 0 can match only at the very start, so this is a
      // starts-with test; the text after the prefix differs with the kind of bad value.
      EXPECT_EQ(reply.value.get<std::string>().rfind(prefix, 0), 0u) << reply.value;
    }
  }
  EXPECT_EQ(call("get_activity_log", Json::object()),
            rejection(prefix + "command get_activity_log missing required key count"));
  // Zero is a valid count and gives an empty array, not null or a rejection.
  EXPECT_EQ(call("get_activity_log", Json{{"count", 0}}), Reply::success(nlohmann::ordered_json::array()));
}

TEST_F(Dispatch, ActivityLogReplyHoldsTheNewestEntriesOldestFirst) {
  // Set-up wrote "Quarvelline started" and the autostart entry.
  const Reply reply = call("get_activity_log", Json{{"count", 1}});
  ASSERT_TRUE(reply.ok);
  ASSERT_EQ(reply.value.size(), 1u);
  EXPECT_EQ(reply.value[0]["message"], "Autostart enabled: Quarvelline will launch on login");
  // Asking for more entries than exist is no error: a count of 5 returns the two that set-up
  // wrote.
  EXPECT_EQ(call("get_activity_log", Json{{"count", 5}}).value.size(), 2u);
}

TEST_F(Dispatch, FirstFailingParameterIsTheOneNamed) {
  // The missing approved is not mentioned, because reading stops at the first parameter that
  // fails.
  EXPECT_EQ(call("confirm_delete", Json{{"importId", "5"}}),
            rejection("invalid args `importId` for command `confirm_delete`: invalid type: string, expected an "
                      "unsigned integer"));
  EXPECT_EQ(call("confirm_delete", Json{{"importId", 5}, {"approved", "yes"}}),
            rejection("invalid args `approved` for command `confirm_delete`: invalid type: string, expected a "
                      "boolean"));
  EXPECT_EQ(call("confirm_delete", Json{{"importId", 5}}),
            rejection("invalid args `approved` for command `confirm_delete`: command confirm_delete missing "
                      "required key approved"));
  // template is read before samplePath, so its absence is reported and the number given for
  // samplePath is never complained about.
  EXPECT_EQ(call("preview_template", Json{{"samplePath", 1}}),
            rejection("invalid args `template` for command `preview_template`: command preview_template missing "
                      "required key template"));
  // An explicit null counts as a value of the wrong type, not as a missing key.
  EXPECT_EQ(call("start_organize", Json{{"directory", nullptr}}),
            rejection("invalid args `directory` for command `start_organize`: invalid type: null, expected a "
                      "string"));
  EXPECT_EQ(call("save_config", Json::object()),
            rejection("invalid args `newConfig` for command `save_config`: command save_config missing required "
                      "key newConfig"));
  const Json bad_config = Json{{"newConfig", Json{{"general", 1}}}};
  // The expected text comes from calling the reader directly, so this test does not fix the
  // wording of errors inside the config, only that the command passes it on whole.
  const auto expected = read_command_arg<AppConfig>(bad_config, "save_config", "newConfig");
  ASSERT_FALSE(expected);
  EXPECT_EQ(call("save_config", bad_config), rejection(expected.error()));
}

TEST_F(Dispatch, HandlerTextsPassThroughUnchanged) {
  EXPECT_EQ(call("cancel_import", Json{{"importId", 7}}), rejection("No import found with id 7"));
  EXPECT_EQ(call("confirm_delete", Json{{"importId", 7}, {"approved", true}}), rejection("No active import with id 7"));
  EXPECT_EQ(call("start_import", Json{{"mountPoint", "/media/card"}}),
            rejection("Rejected import from unknown device: /media/card. Only detected removable drives can be "
                      "imported."));
  // An unknown id is no error for a status query: the reply is a success holding null, unlike the
  // rejections from cancel_import and confirm_delete above.
  EXPECT_EQ(call("get_pipeline_status", Json{{"importId", 7}}), Reply::success(nullptr));
  EXPECT_EQ(call("get_all_import_statuses", Json::object()), Reply::success(nlohmann::ordered_json::array()));
  EXPECT_EQ(call("list_devices", Json::object()), Reply::success(nlohmann::ordered_json::array()));
  EXPECT_EQ(call("set_history_destination_hidden", Json{{"destinationRoot", "/d"}, {"hidden", true}, {"x", 1}}),
            rejection("No registry entry for destination: /d"));
  EXPECT_EQ(call("scan_directory", Json{{"directory", (root / "none").string()}}),
            rejection("Not a directory: " + (root / "none").string()));
  EXPECT_EQ(call("preview_pipeline", Json{{"sampleSource", 1}}),
            rejection("invalid args `config` for command `preview_pipeline`: command preview_pipeline missing "
                      "required key config"));
  EXPECT_EQ(call("read_import_history", Json::object()), Reply::success(nlohmann::ordered_json::array()));
  // The negative count is refused while the arguments are read, so the missing folder plays no
  // part yet. The same call with a count of 200 gets as far as the file and returns the system's
  // error text.
  EXPECT_EQ(call("read_history_files",
                 Json{{"destinationRoot", (root / "none").string()}, {"lineOffset", 0}, {"first", 0}, {"count", -1}}),
            rejection("invalid args `count` for command `read_history_files`: invalid value: -1, expected an "
                      "unsigned integer"));
  EXPECT_EQ(call("read_history_files",
                 Json{{"destinationRoot", (root / "none").string()}, {"lineOffset", 0}, {"first", 0}, {"count", 200}}),
            rejection("Failed to read manifest: No such file or directory"));
  const Reply config = call("get_config", Json::object());
  ASSERT_TRUE(config.ok);
  EXPECT_EQ(config.value, to_json_value(AppConfig::built_in()));
}

TEST_F(Dispatch, SaveConfigRefusedWhileBusyIsTheBareText) {
  // Keeps the run active so that the core is busy when save_config arrives. Watching the cancel
  // flag as well lets a cancelled run end even when a failed assertion leaves the test before
  // release is set.
  runner->script = [this](const PipelineRun& run) {
    while (!release.load() && !run.cancel_flag.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return FakePipeline::complete_run(run);
  };
  std::filesystem::create_directories(root / "folder");
  const Reply started = call("start_organize", Json{{"directory", (root / "folder").string()}});
  // The command replies with the id of the new import while its run is still held, so waiting for
  // this reply does not wait for the import.
  ASSERT_EQ(started, Reply::success(1));

  AppConfig next = AppConfig::built_in();
  const Json args{{"newConfig", Json::parse(next.to_json())}};
  EXPECT_EQ(call("save_config", args), rejection(std::string(commands::kSaveWhileBusyRefusal)));
  release = true;
}

TEST_F(Dispatch, MainCommandsAreAnsweredWhileATaskCommandIsHeld) {
  std::atomic<bool> release{false};
  std::atomic<bool> held{false};
  // The hook blocks whichever thread emits import-started. That happens within the start_organize
  // command, so its reply cannot come before release is set.
  ui().on_emit = [&](std::string_view name, const nlohmann::ordered_json&) {
    if (name != "import-started") return;
    held = true;
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  std::filesystem::create_directories(root / "folder");
  std::atomic<int> task_replies{0};
  core->invoke("start_organize", Json{{"directory", (root / "folder").string()}}, [&](Reply) { ++task_replies; });
  ASSERT_TRUE(ui().wait_for([&] { return held.load(); }));

  std::optional<Reply> answer;
  core->invoke("get_config", Json::object(), [&](Reply reply) { answer = std::move(reply); });
  ASSERT_TRUE(answer.has_value());  // answered inside invoke, on this thread
  EXPECT_TRUE(answer->ok);
  // The earlier command still has no reply, which shows that get_config did not queue up behind
  // it.
  EXPECT_EQ(task_replies, 0);

  release = true;
  // The callbacks hold references to locals of this test, so the reply must have arrived before
  // the test body ends.
  ASSERT_TRUE(ui().wait_for([&] { return task_replies.load() == 1; }));
}

}  // namespace
}  // namespace quarvelline
