/*
 * Builds the JSON bodies of events sent to the page. Text passes through lossy_utf8() first, since
 * dumping invalid UTF-8 throws by default, and ordered_json keeps the keys in the order of
 * assignment.
 */
#include "import_manager/events.h"

#include <nlohmann/json.hpp>

#include "util/text.h"

namespace quarvelline {

nlohmann::ordered_json ImportEventPayload::serialize() const {
  nlohmann::ordered_json json;
  json["import_id"] = import_id;
  json["label"] = text::lossy_utf8(label);
  json["mount_point"] = text::lossy_utf8(mount_point);
  return json;
}

nlohmann::ordered_json ImportQueuedPayload::serialize() const {
  nlohmann::ordered_json json;
  json["import_id"] = import_id;
  json["label"] = text::lossy_utf8(label);
  json["mount_point"] = text::lossy_utf8(mount_point);
  json["position"] = position;
  return json;
}

nlohmann::ordered_json ImportSummaryPayload::serialize() const {
  nlohmann::ordered_json json;
  json["import_id"] = import_id;
  nlohmann::ordered_json fields = import_summary_to_json(summary);
  // The summary's keys are moved up one level to stand beside import_id, in their own order; a
  // summary key of the same name would overwrite it.
  for (auto& [key, value] : fields.items()) json[key] = std::move(value);
  return json;
}

nlohmann::ordered_json ConfirmDeletePayload::serialize() const {
  nlohmann::ordered_json json;
  json["import_id"] = import_id;
  json["file_count"] = file_count;
  json["total_bytes"] = total_bytes;
  return json;
}

nlohmann::ordered_json mount_point_payload(std::string_view mount_point) { return text::lossy_utf8(mount_point); }

}  // namespace quarvelline
