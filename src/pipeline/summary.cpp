/*
 * Condenses a run's copy records and final status into an ImportSummary, and converts that summary
 * to and from JSON. `build_import_summary` leaves the failure reason empty; `failure_reason_for`
 * works it out separately from the status word, the errors and the source path. The JSON writer
 * and reader name their keys independently, so a required key renamed in one has to be renamed in
 * the other or the summary no longer loads.
 */
#include "pipeline/summary.h"

#include <unordered_set>

#include <nlohmann/json.hpp>

#include "platform/file.h"
#include "util/path_key.h"
#include "util/stored_json.h"

namespace quarvelline {

namespace {

std::string status_word(PipelineState state) {
  switch (state) {
    case PipelineState::Complete: return "complete";
    case PipelineState::Cancelled: return "cancelled";
    case PipelineState::Error: return "error";
    // A run that is summarised while still idle or in one of the working states.
    default: return "incomplete";
  }
}

}  // namespace

ImportSummary build_import_summary(const std::vector<CopyRecord>& records, const PipelineStatus& status,
                                   std::chrono::steady_clock::time_point started, std::uint64_t files_scanned,
                                   std::uint64_t files_deleted, std::uint64_t files_moved,
                                   std::uint64_t files_not_imported, Verification verification) {
  const bool verification_finished = verification == Verification::Finished;
  std::unordered_set<PathKey, PathKeyHash> all_sources;
  std::unordered_set<PathKey, PathKeyHash> copied_sources;
  std::uint64_t verified = 0;
  for (const auto& record : records) {
    // Sources are counted once however many destinations they went to, verification per record.
    // Source A streamed to two destinations, one of them verified, and source B with a verified
    // record of `file_id` 0 give 1 copied, 1 skipped, 2 verified and 1 unverified.
    PathKey key(record.source);
    // Inserted as a copy because the key is moved from just below. Each copied source also enters
    // `all_sources`, so the subtraction for `files_skipped` cannot wrap below zero.
    if (record.file_id != 0) copied_sources.insert(key);
    all_sources.insert(std::move(key));
    if (record.verified) ++verified;
  }
  const std::uint64_t unverified = records.size() - verified;

  const auto elapsed = std::chrono::steady_clock::now() - started;
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  // Whole seconds and the remainder are converted apart: 2.5 s becomes 2 and 500000000 ns, which
  // add up to 2.5 again.
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - whole);

  return ImportSummary{
      .status = status_word(status.state),
      .files_scanned = files_scanned,
      .files_copied = copied_sources.size(),
      .files_skipped = all_sources.size() - copied_sources.size(),
      .files_verified = verified,
      .verification_failures = verification_finished ? unverified : 0,
      .files_unverified = verification_finished ? 0 : unverified,
      .files_deleted = files_deleted,
      .files_moved = files_moved,
      .files_not_imported = files_not_imported,
      .total_bytes_copied = status.copied_bytes,
      .duration_secs = static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1e9,
      .failure_reason = std::nullopt,
  };
}

std::optional<std::string> failure_reason_for(std::string_view status, const std::vector<PipelineErrorEntry>& errors,
                                              const std::filesystem::path& source) {
  if (status == "complete") return std::nullopt;
  for (const auto& error : errors) {
    // Matched by wording, anywhere in the message, so this text has to stay the same as in the
    // error that reports the removal.
    if (error.message.find("Source device removed during transfer") != std::string::npos) {
      return std::string(kSourceRemovedReason);
    }
  }
  // Asked only when no error names the removal, and as things stand at the call: a source that is
  // back by then gives no reason, one that vanished after a cancel does.
  if (!platform::stat(source)) return std::string(kSourceRemovedReason);
  return std::nullopt;
}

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
  json["files_not_imported"] = summary.files_not_imported;
  json["total_bytes_copied"] = summary.total_bytes_copied;
  json["duration_secs"] = summary.duration_secs;
  if (summary.failure_reason) json["failure_reason"] = *summary.failure_reason;
  return json;
}

Result<ImportSummary> import_summary_from_json(const json::Value& value, stored_json::IgnoredKeys* ignored) {
  if (auto ok = stored_json::expect_record(value, "summary"); !ok) return fail(ok.error());
  ImportSummary summary;
  auto status = stored_json::required_string(value, "status");
  if (!status) return fail(status.error());
  summary.status = std::move(*status);

  // Pairs each required count with the member it fills, so one loop reads them all and stops at
  // the first bad one. A required count left out of this table would keep its default of 0 without
  // an error.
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
  // Written only by later versions: older lines have no such key.
  summary.files_not_imported = stored_json::or_absent(stored_json::optional_u64(value, "files_not_imported"),
                                                      "summary.files_not_imported", ignored)
                                   .value_or(0);
  auto duration = stored_json::required_number(value, "duration_secs");
  if (!duration) return fail(duration.error());
  summary.duration_secs = *duration;
  auto reason = stored_json::optional_string(value, "failure_reason");
  // An absent reason is a success that holds no value; only a reason that cannot be read fails the
  // summary.
  if (!reason) return fail(reason.error());
  summary.failure_reason = std::move(*reason);
  return summary;
}

}  // namespace quarvelline
