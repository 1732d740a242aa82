/*
 * Builds a copy pipeline step and a fixed, already verified copy record, so that a registry test
 * states only the destination and, for a step, whether it is enabled.
 */
#include "registry_test_helpers.h"

#include <utility>

namespace quarvelline::testing {

PipelineStep copy_step(std::string root, bool enabled) {
  CopyToDirectory step;
  step.destination_root = std::move(root);
  step.enabled = enabled;
  return step;
}

CopyRecord record_at(const std::filesystem::path& destination) {
  return CopyRecord{.source = "/card/A.JPG",
                    .destination = destination,
                    .hash = std::string(64, 'e'),
                    .size_bytes = 1,
                    .dest_index = 0,
                    .file_id = 1,
                    .verified = true};
}

}  // namespace quarvelline::testing
