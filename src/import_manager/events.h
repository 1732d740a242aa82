// The names of the events sent to the page and the payload records whose JSON forms they
// carry, keys in declaration order. Pure values; serialise on any thread. Every text goes
// into JSON as valid UTF-8 (invalid bytes become U+FFFD).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "pipeline/status.h"
#include "pipeline/summary.h"

namespace quarvelline {

namespace event {
inline constexpr std::string_view kDeviceConnected = "device-connected";
inline constexpr std::string_view kDeviceDisconnected = "device-disconnected";
inline constexpr std::string_view kAutoImport = "auto-import";
inline constexpr std::string_view kImportQueued = "import-queued";
inline constexpr std::string_view kImportStarted = "import-started";
inline constexpr std::string_view kPipelineProgress = "pipeline-progress";
inline constexpr std::string_view kDestinationStatus = "destination-status";
inline constexpr std::string_view kConfirmDelete = "confirm-delete";
inline constexpr std::string_view kImportSummary = "import-summary";
inline constexpr std::string_view kImportComplete = "import-complete";
inline constexpr std::string_view kActivityLogEntry = "activity-log-entry";
}  // namespace event

// "import-started" and "import-complete": {import_id, label, mount_point}.
struct ImportEventPayload {
  std::uint64_t import_id = 0;
  std::string label;
  std::string mount_point;  // the source's path text, or "" / the removed drive's mount point

  nlohmann::ordered_json serialize() const;

  friend bool operator==(const ImportEventPayload&, const ImportEventPayload&) = default;
};

// "import-queued": {import_id, label, mount_point, position}.
struct ImportQueuedPayload {
  std::uint64_t import_id = 0;
  std::string label;
  std::string mount_point;  // the path text as the page sent it
  std::uint64_t position = 0;

  nlohmann::ordered_json serialize() const;

  friend bool operator==(const ImportQueuedPayload&, const ImportQueuedPayload&) = default;
};

// "import-summary": import_id, then the summary's keys flat; failure_reason only when set.
struct ImportSummaryPayload {
  std::uint64_t import_id = 0;
  ImportSummary summary;

  nlohmann::ordered_json serialize() const;

  friend bool operator==(const ImportSummaryPayload&, const ImportSummaryPayload&) = default;
};

// "confirm-delete": {import_id, file_count, total_bytes}.
struct ConfirmDeletePayload {
  std::uint64_t import_id = 0;
  std::uint64_t file_count = 0;
  std::uint64_t total_bytes = 0;

  nlohmann::ordered_json serialize() const;

  friend bool operator==(const ConfirmDeletePayload&, const ConfirmDeletePayload&) = default;
};

// "pipeline-progress" and "destination-status" carry PipelineProgressPayload and
// DestinationStatusPayload (pipeline/status.h).

// "device-disconnected" and "auto-import": the mount point as a bare JSON string.
nlohmann::ordered_json mount_point_payload(std::string_view mount_point);

}  // namespace quarvelline
