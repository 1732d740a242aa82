// The byte form of a MediaMetadata passed between the application and a metadata helper
// process: every field in declaration order, each optional one behind a presence byte, texts
// as a length and their bytes, the date as microseconds. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "metadata/metadata.h"

namespace quarvelline::metadata_internal {

std::string encode_metadata(const MediaMetadata& metadata);

// The record `bytes` encodes; absent unless `bytes` is exactly one well-formed record.
std::optional<MediaMetadata> decode_metadata(std::string_view bytes);

}  // namespace quarvelline::metadata_internal
