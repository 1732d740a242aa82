// The folder scan of organize runs: finds the shots of a folder already on disk (RAW beside
// JPEG, edited copies, exports in recognised subfolders, sidecars) and decides for every
// file which shot it travels with and under which relative name. Files that join no shot
// are left out. Synchronous; any thread may call, scans share nothing.
#pragma once

#include <filesystem>
#include <vector>

#include "scan/shot_group.h"
#include "util/result.h"

namespace quarvelline {

// Scans `folder` and every level below it. Fails with "Not a directory: {folder}" when it
// is not an existing directory. Groups are sorted by anchor path, then by base name.
// Metadata is read at most once per file during one scan.
[[nodiscard]] Result<ScanReport> scan_folder_report(const std::filesystem::path& folder,
                                                    const MetadataReader& read = extract_metadata);

// scan_folder_report without the unreadable directories, for the scan commands.
[[nodiscard]] Result<std::vector<ShotGroup>> scan_folder(const std::filesystem::path& folder,
                                                         const MetadataReader& read = extract_metadata);

}  // namespace quarvelline
