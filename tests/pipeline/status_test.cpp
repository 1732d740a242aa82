/*
 * Pins the JSON that a run's status turns into, and the small helpers that name states and errors.
 * The tests compare whole dumped strings, so key order, null handling and number text are part of
 * the contract, not just the values. Both payload types put import_id first and the status fields
 * at the same level, which is why one key text serves the bare status and the progress payload.
 */
#include "pipeline/status.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quarvelline {
namespace {

// Has no braces so that it can be wrapped alone or placed after an import_id. Unset current_file
// and current_shot are written as null and empty lists as [], so readers find the keys from the
// start.
constexpr const char* kNewStatusKeys =
    R"("state":"Idle","total_files":0,"completed_files":0,"total_bytes":0,"copied_bytes":0,)"
    R"("transferred_bytes":0,"total_verify_bytes":0,"verified_bytes":0,"current_file":null,)"
    R"("total_shots":0,"completed_shots":0,"current_shot":null,"errors":[],"destination_statuses":[])";

TEST(PipelineStatus, NewStatusWritesEveryKeyInOrderWithNulls) {
  EXPECT_EQ(PipelineStatus{}.serialize().dump(), std::string("{") + kNewStatusKeys + "}");
}

TEST(PipelineStatus, ProgressPayloadIsFlatWithImportIdFirst) {
  PipelineProgressPayload payload{.import_id = 3, .status = {}};
  EXPECT_EQ(payload.serialize().dump(), std::string(R"({"import_id":3,)") + kNewStatusKeys + "}");
}

TEST(PipelineStatus, DestinationStatusPayloadIsFlat) {
  // No error is set here, and its key is left out altogether, unlike current_file in a run's
  // status, which becomes null.
  DestinationStatusPayload payload{.import_id = 3,
                                   .status = {.dest_index = 0, .state = DestinationState::Ready, .verified_files = 2}};
  EXPECT_EQ(payload.serialize().dump(), R"({"import_id":3,"dest_index":0,"state":"ready","verified_files":2})");
}

TEST(PipelineStatus, FilledStatusKeepsLargeCountersExactAndListsInOrder) {
  PipelineStatus status;
  status.state = PipelineState::Verifying;
  status.total_files = 2;
  status.completed_files = 1;
  status.total_bytes = 9007199254740993ULL;  // 2^53 + 1: not representable as a double
  // The largest unsigned 64-bit value, 2^64 - 1; a signed counter would print it as -1.
  status.copied_bytes = 18446744073709551615ULL;
  status.transferred_bytes = 5;
  status.total_verify_bytes = 6;
  status.verified_bytes = 7;
  status.current_file = "/card/DCIM/IMG_0001.CR3";
  status.total_shots = 8;
  status.completed_shots = 9;
  status.current_shot = "IMG_0001";
  status.errors = {{.file = "a.jpg", .message = "read error: boom"}, {.file = "b", .message = "\"q\""}};
  // Index 1 stands before index 0 so that sorting by dest_index while writing would show up.
  status.destination_statuses = {{.dest_index = 1,
                                  .state = DestinationState::Error,
                                  .verified_files = 1,
                                  .error = "IMG_0001.JPG: Checksum mismatch"},
                                 {.dest_index = 0, .state = DestinationState::Verifying, .verified_files = 0}};
  EXPECT_EQ(status.serialize().dump(),
            R"({"state":"Verifying","total_files":2,"completed_files":1,"total_bytes":9007199254740993,)"
            R"("copied_bytes":18446744073709551615,"transferred_bytes":5,"total_verify_bytes":6,)"
            R"("verified_bytes":7,"current_file":"/card/DCIM/IMG_0001.CR3","total_shots":8,)"
            R"("completed_shots":9,"current_shot":"IMG_0001",)"
            R"("errors":[{"file":"a.jpg","message":"read error: boom"},{"file":"b","message":"\"q\""}],)"
            R"("destination_statuses":[{"dest_index":1,"state":"error","verified_files":1,)"
            R"("error":"IMG_0001.JPG: Checksum mismatch"},)"
            R"({"dest_index":0,"state":"verifying","verified_files":0}]})");
}

TEST(PipelineErrorEntry, AsALineNamesItsFileUnlessTheMessageDoes) {
  // The last path component goes before the message, except when the message already contains the
  // path, as with /dest, or when there is no such component, as with an empty path or one ending
  // in a slash.
  const std::pair<PipelineErrorEntry, const char*> cases[] = {
      {{"/dest/2024/IMG_0001.JPG", "Checksum mismatch"}, "IMG_0001.JPG: Checksum mismatch"},
      {{"/dest", "Destination failed at /dest/2024/IMG_0001.JPG: No space left on device"},
       "Destination failed at /dest/2024/IMG_0001.JPG: No space left on device"},
      {{"", "Import ended abnormally: boom"}, "Import ended abnormally: boom"},
      {{"/media/CARD/", "Source device removed during transfer"}, "Source device removed during transfer"},
  };
  for (const auto& [error, line] : cases) EXPECT_EQ(error_line(error), line) << error.file;
}

TEST(PipelineStatus, StateNamesAndFinality) {
  const std::pair<PipelineState, const char*> table[] = {
      {PipelineState::Idle, "Idle"},         {PipelineState::Scanning, "Scanning"},
      {PipelineState::Copying, "Copying"},   {PipelineState::Verifying, "Verifying"},
      {PipelineState::Moving, "Moving"},     {PipelineState::Cleaning, "Cleaning"},
      {PipelineState::Complete, "Complete"}, {PipelineState::Cancelled, "Cancelled"},
      {PipelineState::Error, "Error"},
  };
  for (const auto& [state, name] : table) {
    EXPECT_EQ(pipeline_state_name(state), name);
    // Finality follows the enum's order, with Complete, Cancelled and Error last. A new running
    // state must therefore be declared before Complete.
    EXPECT_EQ(is_final(state), state >= PipelineState::Complete) << name;
  }
  // Fixed answers on both sides of the boundary, since the loop's expectation is itself computed
  // from the enum order and would shift with it.
  EXPECT_FALSE(is_final(PipelineState::Cleaning));
  EXPECT_TRUE(is_final(PipelineState::Complete));
  EXPECT_EQ(destination_state_name(DestinationState::Copying), "copying");
}

}  // namespace
}  // namespace quarvelline
