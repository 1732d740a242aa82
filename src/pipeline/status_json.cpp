/*
 * Turns the pipeline's status structs into ordered JSON and its enum values into fixed words. The
 * two payloads put `import_id` first and then have the nested status write its fields into the
 * same object through `serialize_flattened`; `serialize` wraps that same writer for a standalone
 * object. Keys appear in the order they are assigned, so moving a line changes the output.
 */
#include <filesystem>

#include <nlohmann/json.hpp>

#include "pipeline/status.h"
#include "util/path_key.h"

namespace quarvelline {
namespace {

nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return *text;
}

}  // namespace

// Prefixes the message with the last component of the path: "/card/A1.MOV" with "Checksum
// mismatch" gives "A1.MOV: Checksum mismatch". The message stands alone when it already quotes the
// full path, or when the path has no last component, as an empty one or one ending in a separator.
std::string error_line(const PipelineErrorEntry& error) {
  const std::string name = path_to_string(std::filesystem::path(error.file).filename());
  if (name.empty() || error.message.find(error.file) != std::string::npos) return error.message;
  return name + ": " + error.message;
}

std::string_view pipeline_state_name(PipelineState state) {
  switch (state) {
    case PipelineState::Idle: return "Idle";
    case PipelineState::Scanning: return "Scanning";
    case PipelineState::Copying: return "Copying";
    case PipelineState::Verifying: return "Verifying";
    case PipelineState::Moving: return "Moving";
    case PipelineState::Cleaning: return "Cleaning";
    case PipelineState::Complete: return "Complete";
    case PipelineState::Cancelled: return "Cancelled";
    case PipelineState::Error: return "Error";
  }
  // Reached only by a value outside the enumerators; with no `default` above, a compiler can warn
  // when a new state lacks its case.
  return "Error";
}

std::string_view destination_state_name(DestinationState state) {
  switch (state) {
    case DestinationState::Copying: return "copying";
    case DestinationState::Verifying: return "verifying";
    case DestinationState::Ready: return "ready";
    case DestinationState::Error: return "error";
  }
  return "error";
}

void DestinationStatus::serialize_flattened(nlohmann::ordered_json& into) const {
  into["dest_index"] = dest_index;
  into["state"] = destination_state_name(state);
  into["verified_files"] = verified_files;
  // Absent means no key at all, unlike `current_file` of the pipeline status, which is then
  // written as null.
  if (error) into["error"] = *error;
}

nlohmann::ordered_json DestinationStatus::serialize() const {
  auto json = nlohmann::ordered_json::object();
  serialize_flattened(json);
  return json;
}

void PipelineStatus::serialize_flattened(nlohmann::ordered_json& into) const {
  into["state"] = pipeline_state_name(state);
  into["total_files"] = total_files;
  into["completed_files"] = completed_files;
  into["total_bytes"] = total_bytes;
  into["copied_bytes"] = copied_bytes;
  into["transferred_bytes"] = transferred_bytes;
  into["total_verify_bytes"] = total_verify_bytes;
  into["verified_bytes"] = verified_bytes;
  into["current_file"] = optional_text(current_file);
  into["total_shots"] = total_shots;
  into["completed_shots"] = completed_shots;
  into["current_shot"] = optional_text(current_shot);
  auto error_list = nlohmann::ordered_json::array();
  for (const auto& error : errors) {
    nlohmann::ordered_json entry;
    entry["file"] = error.file;
    entry["message"] = error.message;
    error_list.push_back(std::move(entry));
  }
  into["errors"] = std::move(error_list);
  auto statuses = nlohmann::ordered_json::array();
  for (const auto& status : destination_statuses) statuses.push_back(status.serialize());
  into["destination_statuses"] = std::move(statuses);
  if (current_action) into["current_action"] = *current_action;
}

nlohmann::ordered_json PipelineStatus::serialize() const {
  auto json = nlohmann::ordered_json::object();
  serialize_flattened(json);
  return json;
}

nlohmann::ordered_json PipelineProgressPayload::serialize() const {
  nlohmann::ordered_json json;
  json["import_id"] = import_id;
  // The status keys land beside `import_id`, so no status field may take that name: it would
  // overwrite the id.
  status.serialize_flattened(json);
  return json;
}

nlohmann::ordered_json DestinationStatusPayload::serialize() const {
  nlohmann::ordered_json json;
  json["import_id"] = import_id;
  status.serialize_flattened(json);
  return json;
}

}  // namespace quarvelline
