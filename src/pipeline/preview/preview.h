// The run preview: what a pipeline would do with a scanned card, as lines of text for the
// page (a blank line is an empty text). Plans only a few sample shots; reads no
// destination and writes nothing. Callable from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "config/config.h"
#include "scan/shot_group.h"
#include "util/result.h"

namespace quarvelline {

// Fails with the first planning error of a sample shot, unchanged. A sample shot without
// metadata has it read with `read` as a scan reads a group's (pick_group_metadata), so the
// scan before a preview need not read the metadata of every shot of a large card.
[[nodiscard]] Result<std::vector<std::string>> build_preview(const std::filesystem::path& source,
                                                             const std::vector<ShotGroup>& groups,
                                                             const PipelineConfig& config,
                                                             const MetadataReader& read = extract_metadata);

}  // namespace quarvelline
