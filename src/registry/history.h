// HistoryDestination: one destination root in the reply of the history command, with the
// sessions read from its manifest (without their file entries) and what the registry knows
// of it. Write-only records; serialisation is pure and may run on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "registry/history_sessions.h"

namespace quarvelline {

// "present" when the manifest gave at least one session, else "missing".
enum class DestinationPresence { Present, Missing };

std::string_view destination_presence_name(DestinationPresence presence);

struct HistoryDestination {
  std::string destination_root;
  DestinationPresence state = DestinationPresence::Missing;
  bool hidden = false;
  std::vector<HistorySession> sessions;
  std::uint32_t last_known_session_count = 0;
  std::optional<std::string> last_import;  // null for a root without registry entry

  nlohmann::ordered_json serialize() const;

  friend bool operator==(const HistoryDestination&, const HistoryDestination&) = default;
};

}  // namespace quarvelline
