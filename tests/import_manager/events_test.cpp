/*
 * Pins the JSON that event payloads serialize to: key names, key order, number types and the
 * repair of invalid UTF-8. Order is checked on ordered_json or on the dumped text, since plain
 * nlohmann::json sorts its keys and would hide a change.
 */
#include "import_manager/events.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quarvelline {
namespace {

std::vector<std::string> keys_of(const nlohmann::ordered_json& json) {
  std::vector<std::string> keys;
  for (const auto& item : json.items()) keys.push_back(item.key());
  return keys;
}

TEST(EventPayloads, ImportSummaryIsFlatWithThirteenKeysOrFourteenWithAReason) {
  // The 2 is files_not_imported and 12345 is total_bytes_copied. The unset reason at the end
  // leaves its key out instead of writing null, which gives thirteen keys.
  ImportSummaryPayload payload{7, ImportSummary{"complete", 10, 9, 1, 9, 0, 0, 9, 0, 2, 12345, 1.5, std::nullopt}};
  const std::vector<std::string> thirteen = {
      "import_id",     "status",         "files_scanned",         "files_copied",
      "files_skipped", "files_verified", "verification_failures", "files_unverified",
      "files_deleted", "files_moved",    "files_not_imported",    "total_bytes_copied",
      "duration_secs"};
  nlohmann::ordered_json json = payload.serialize();
  EXPECT_EQ(keys_of(json), thirteen);
  EXPECT_EQ(json["import_id"], 7);
  EXPECT_EQ(json["files_not_imported"], 2);
  EXPECT_EQ(json["total_bytes_copied"], 12345);
  EXPECT_TRUE(json["duration_secs"].is_number_float());

  payload.summary.status = "error";
  payload.summary.failure_reason = std::string(kSourceRemovedReason);
  json = payload.serialize();
  std::vector<std::string> fourteen = thirteen;
  fourteen.push_back("failure_reason");
  EXPECT_EQ(keys_of(json), fourteen);
  EXPECT_EQ(json["failure_reason"], std::string(kSourceRemovedReason));
}

TEST(EventPayloads, ObjectsKeepTheirKeyOrderAndTextsBecomeValidUtf8) {
  EXPECT_EQ((ImportEventPayload{3, "EOS_DIGITAL", "e:/"}).serialize().dump(),
            R"({"import_id":3,"label":"EOS_DIGITAL","mount_point":"e:/"})");
  EXPECT_EQ((ImportEventPayload{4, "Removable Drive", ""}).serialize().dump(),
            R"({"import_id":4,"label":"Removable Drive","mount_point":""})");
  // A lone FF byte is invalid in UTF-8 and becomes U+FFFD, the bytes EF BF BD.
  EXPECT_EQ((ImportQueuedPayload{5, "/in\xFF", "/in\xFF", 2}).serialize().dump(),
            "{\"import_id\":5,\"label\":\"/in\xEF\xBF\xBD\",\"mount_point\":\"/in\xEF\xBF\xBD\",\"position\":2}");
  // The largest 64-bit unsigned value must come out digit for digit; a detour through a signed
  // integer or a double would change it.
  EXPECT_EQ((ConfirmDeletePayload{6, 120, 18446744073709551615u}).serialize().dump(),
            R"({"import_id":6,"file_count":120,"total_bytes":18446744073709551615})");
}

TEST(EventPayloads, MountPointEventsCarryABareString) {
  // The raw string shows the JSON escape: one backslash in the path, two in the text.
  EXPECT_EQ(mount_point_payload("E:\\").dump(), R"("E:\\")");
  EXPECT_EQ(mount_point_payload("/media/\xFE").dump(), "\"/media/\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace quarvelline
