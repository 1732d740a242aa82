// File checks shared by the metadata readers. Pure apart from one stat; any thread.
#pragma once

#include <filesystem>

#include "metadata/metadata.h"

namespace quarvelline::metadata_internal {

// True when `path` is a regular file (links followed). Readers open nothing else: a FIFO or
// a device node would block or never end.
bool is_regular_file(const std::filesystem::path& path);

// A record holding only the two name fields of `path`.
MediaMetadata names_of(const std::filesystem::path& path);

}  // namespace quarvelline::metadata_internal
