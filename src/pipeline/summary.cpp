#include "pipeline/summary.h"

#include <nlohmann/json.hpp>

#include "pipeline/stored_json.h"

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

Result<ImportSummary> import_summary_from_json(const json::Value& value) {
  if (auto ok = stored_json::expect_record(value, "summary"); !ok) return fail(ok.error());
  ImportSummary summary;
  auto status = stored_json::required_string(value, "status");
  if (!status) return fail(status.error());
  summary.status = std::move(*status);

  const std::pair<const char*, std::uint64_t ImportSummary::*> counts[] = {
      {"files_scanned", &ImportSummary::files_scanned},
      {"files_copied", &ImportSummary::files_copied},
      {"files_skipped", &ImportSummary::files_skipped},
      {"files_verified", &ImportSummary::files_verified},
      {"verification_failures", &ImportSummary::verification_failures},
      {"files_unverified", &ImportSummary::files_unverified},
      {"files_deleted", &ImportSummary::files_deleted},
      {"files_moved", &ImportSummary::files_moved},
      {"total_bytes_copied", &ImportSummary::total_bytes_copied},
  };
  for (const auto& [key, field] : counts) {
    auto count = stored_json::required_u64(value, key);
    if (!count) return fail(count.error());
    summary.*field = *count;
  }
  auto duration = stored_json::required_number(value, "duration_secs");
  if (!duration) return fail(duration.error());
  summary.duration_secs = *duration;
  auto reason = stored_json::optional_string(value, "failure_reason");
  if (!reason) return fail(reason.error());
  summary.failure_reason = std::move(*reason);
  return summary;
}

}  // namespace quarvelline
