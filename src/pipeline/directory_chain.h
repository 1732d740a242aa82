// The directories that make a new file's name durable: the file's directory and every
// directory above it on the same volume. Folders created for a copy are not on the device
// until their parents are synced too. Stateless; any thread may call them.
#pragma once

#include <filesystem>
#include <vector>

#include "platform/file.h"

namespace quarvelline {

// `dir` and its ancestors on the volume `dir` lies on, innermost first; just `dir` when its
// volume cannot be read.
std::vector<std::filesystem::path> directory_chain(const std::filesystem::path& dir);

// Syncs every directory of directory_chain(dir), innermost first, up to the first failure.
[[nodiscard]] platform::IoResult<void> sync_directory_chain(const std::filesystem::path& dir);

}  // namespace quarvelline
