/*
 * Builds the JSON object of one destination root, its keys in the order they are set here and its
 * sessions nested through their own serialize().
 */
#include "registry/history.h"

#include <nlohmann/json.hpp>

namespace quarvelline {

std::string_view destination_presence_name(DestinationPresence presence) {
  return presence == DestinationPresence::Present ? "present" : "missing";
}

nlohmann::ordered_json HistoryDestination::serialize() const {
  nlohmann::ordered_json json;
  json["destination_root"] = destination_root;
  json["state"] = destination_presence_name(state);
  json["hidden"] = hidden;
  // Set before the loop, so a root without sessions gives an empty array, not a lacking key.
  json["sessions"] = nlohmann::ordered_json::array();
  for (const auto& session : sessions) json["sessions"].push_back(session.serialize());
  json["last_known_session_count"] = last_known_session_count;
  json["last_import"] = last_import ? nlohmann::ordered_json(*last_import) : nullptr;
  return json;
}

}  // namespace quarvelline
