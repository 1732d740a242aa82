// The readers of metadata.h with the reason a bound of theirs cut a read short, for
// read_metadata_in_process. Any thread.
#pragma once

#include <filesystem>
#include <string_view>

#include "metadata/metadata.h"

namespace quarvelline::metadata_internal {

// The reason given when a library ran out of the memory it may use.
inline constexpr std::string_view kOutOfMemory = "reading it needed more memory than the reader may use";

MetadataRead read_exif(const std::filesystem::path& path);
MetadataRead read_raw(const std::filesystem::path& path);
MetadataRead read_video(const std::filesystem::path& path);

}  // namespace quarvelline::metadata_internal
