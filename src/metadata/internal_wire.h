// The byte form of a MetadataRead passed between the application and a metadata helper
// process: every field of the record in declaration order, then the failure, each optional
// one behind a presence byte, texts as a length and their bytes, the date as microseconds.
// Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "metadata/metadata.h"

namespace quarvelline::metadata_internal {

std::string encode_metadata(const MetadataRead& read);

// The read `bytes` encodes; absent unless `bytes` is exactly one well-formed read that a
// reader could give: every text valid UTF-8, the texts taken from the file at most
// MAX_TEXT_FIELD_BYTES long.
std::optional<MetadataRead> decode_metadata(std::string_view bytes);

}  // namespace quarvelline::metadata_internal
