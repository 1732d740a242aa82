// What the import task hands to one run of the pipeline: the shared reservations and
// content index with the import's id, the delete policy of a card import, and the
// source's description for the manifest. Plain records; the run reads them on its thread.
// Also the log target of the run's own events.
//
// Cancellation: every import owns one std::atomic<bool>, false at the start, set by
// "cancel_import", by the removal of its card and by Quit. The run and everything below it
// take it as `const std::atomic<bool>&` and only load it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quarvelline {

// The events of one run: its phases, the inline verifier's results and the manifests it
// writes at its end. Users filter on this name through QUARVELLINE_LOG; it does not change.
inline constexpr std::string_view kRunLogTarget = "quarvelline::pipeline::orchestrator";

class DestinationReservations;
class ContentIndex;

struct ImportContext {
  std::shared_ptr<DestinationReservations> reservations;
  std::shared_ptr<ContentIndex> content_index;
  std::uint64_t import_id = 0;

  friend bool operator==(const ImportContext&, const ImportContext&) = default;
};

// Asks the user to approve deleting `file_count` files of `total_bytes` in total; blocks
// the run's thread until the page answers. A closed channel or a cancelled import is a
// refusal (false).
using ConfirmDeleteCallback = std::function<bool(std::uint64_t file_count, std::uint64_t total_bytes)>;

// Built for card imports only; organize runs have none.
struct DeletePolicy {
  std::filesystem::path source_root;  // the card's mount point
  ConfirmDeleteCallback confirm_delete_callback;
  bool auto_delete = false;            // the pipeline's auto_delete_after_verify
  bool confirm_before_delete = false;  // the general setting
};

// The source as the manifest records it.
struct SourceInfo {
  std::string source_path;
  std::optional<std::string> volume_serial;

  friend bool operator==(const SourceInfo&, const SourceInfo&) = default;
};

}  // namespace quarvelline
