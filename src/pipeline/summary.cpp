#include "pipeline/summary.h"

#include <nlohmann/json.hpp>

namespace quarvelline {

nlohmann::ordered_json import_summary_to_json(const ImportSummary& summary) {
  nlohmann::ordered_json json;
  json["status"] = summary.status;
  json["files_scanned"] = summary.files_scanned;
  json["files_copied"] = summary.files_copied;
  json["files_skipped"] = summary.files_skipped;
  json["files_verified"] = summary.files_verified;
  json["verification_failures"] = summary.verification_failures;
  json["files_unverified"] = summary.files_unverified;
  json["files_deleted"] = summary.files_deleted;
  json["files_moved"] = summary.files_moved;
  json["total_bytes_copied"] = summary.total_bytes_copied;
  json["duration_secs"] = summary.duration_secs;
  if (summary.failure_reason) json["failure_reason"] = *summary.failure_reason;
  return json;
}

}  // namespace quarvelline
