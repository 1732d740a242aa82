// The card scan: the files of a card (or any drive or folder given as one) gathered into
// shot groups by their upper-cased stem. Only the camera folders are scanned when one
// exists. Synchronous, reads the file system only; any thread may call, scans share nothing.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "scan/shot_group.h"
#include "util/result.h"

namespace quarvelline {

// Group key -> the files with that key, in the order the walk met them.
using CardFileMap = std::map<std::string, std::vector<ScannedFile>>;

// Scans DCIM, PRIVATE/M4ROOT/CLIP and PRIVATE/AVCHD/BDMV/STREAM of `root` (folder names in
// any letter case), or the whole root when none of them exists. Fails with
// "Not a directory: {root}" when the root is not an existing directory. Directories that
// could not be listed are reported beside the groups.
[[nodiscard]] Result<ScanReport> scan_card_report(const std::filesystem::path& root,
                                                  const MetadataReader& read = extract_metadata);

// scan_card_report without the unreadable directories, for the scan commands.
[[nodiscard]] Result<std::vector<ShotGroup>> scan_card(const std::filesystem::path& root,
                                                      const MetadataReader& read = extract_metadata);

// Adds every regular file below `folder` to `map`; returns the directories it could not read.
std::vector<DirectoryReadError> collect_card_files(const std::filesystem::path& folder, CardFileMap& map);

// One group per key, sorted by the UTF-8 bytes of the key.
std::vector<ShotGroup> build_card_groups(CardFileMap map, const MetadataReader& read = extract_metadata);

ShotGroup build_card_group(std::string key, std::vector<ScannedFile> files,
                           const MetadataReader& read = extract_metadata);

}  // namespace quarvelline
