// run_pipeline carries out one import (a card) or one organize run (a folder) from the scan
// to the final state: plans, copies through the writer pool, verifies every copy, moves,
// deletes verified card files and writes the manifest lines. It runs on the caller's thread
// (plus the writer and verifier threads it starts and joins) and never fails as a whole:
// every failure becomes an entry of `errors` and shapes `state`.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <vector>

#include "config/config.h"
#include "metadata/metadata_cache.h"
#include "pipeline/copy_record.h"
#include "pipeline/run.h"
#include "pipeline/status.h"
#include "pipeline/summary.h"
#include "platform/drives.h"

namespace quarvelline {

// What the source is: a card is scanned for camera files, a folder (an organize run) for
// every file below it.
enum class SourceKind { Card, Folder };

// The volume a destination root was on, by the root as its step names it.
struct DestinationVolume {
  std::filesystem::path root;
  platform::VolumeIdentity volume;

  friend bool operator==(const DestinationVolume&, const DestinationVolume&) = default;
};

// Everything one run is given besides its reporter and cancel flag.
struct PipelineRequest {
  std::filesystem::path source{};
  PipelineConfig config{};
  std::optional<DeletePolicy> delete_policy{};  // card imports only
  std::optional<SourceInfo> source_info{};
  std::optional<ImportContext> context{};
  SourceKind source_kind = SourceKind::Card;
  // Where destination roots were at their last import: a root now on another volume (its
  // drive not plugged in, another drive in its place) receives nothing.
  std::vector<DestinationVolume> known_volumes{};
  // The file naming the mount points of drives: a root below one that holds no drive now
  // receives nothing.
  std::filesystem::path fstab = "/etc/fstab";
};

struct PipelineRunResult {
  std::vector<CopyRecord> records;
  std::vector<PipelineErrorEntry> errors;  // the same list the final status carries
  ImportSummary summary;
  PipelineState state = PipelineState::Idle;  // Complete, Cancelled or Error
  // Scanned files that no step takes, left where they are (their number is the summary's
  // files_not_imported).
  std::vector<std::filesystem::path> not_imported{};
  // The volume of each destination root this run found in place, to be remembered for the
  // next import.
  std::vector<DestinationVolume> destination_volumes{};
  // Sources whose metadata read failed (a bound of the readers was reached, or the helper
  // reading them failed): their date and camera may be missing from their target paths.
  std::vector<MetadataFailure> metadata_failures{};
};

PipelineRunResult run_pipeline(const PipelineRequest& request, ProgressReporter& reporter,
                               const std::atomic<bool>& cancel_flag);

}  // namespace quarvelline
