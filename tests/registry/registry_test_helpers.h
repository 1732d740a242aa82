// Pipelines and copy records for the registry tests.
#pragma once

#include <filesystem>
#include <string>

#include "config/config.h"
#include "pipeline/copy_record.h"

namespace quarvelline::testing {

PipelineStep copy_step(std::string root, bool enabled = true);
// A verified record of one card file copied to `destination`.
CopyRecord record_at(const std::filesystem::path& destination);

}  // namespace quarvelline::testing
