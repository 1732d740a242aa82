// The card scan: the files of a card (or any drive or folder given as one) gathered into
// shot groups by their folder and upper-cased stem; a sidecar named after a file of a shot
// (IMG_0001.JPG.xmp) goes by that file's stem. Only the camera folders are scanned when one
// exists. Synchronous, reads the file system only; any thread may call, scans share nothing.
// The groups' metadata is read on a few threads of the scan's own: the reader it is given is
// called from them at once.
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "scan/shot_group.h"
#include "util/path_key.h"
#include "util/result.h"

namespace quarvelline {

// A card group is the files of one folder that share a stem: camera counters wrap and two
// bodies share cards, so IMG_0001 of 100CANON and of 101CANON are different shots. A RAW and
// its JPEG sit in one folder. Ordered by the key's bytes, then by the folder's components.
struct CardGroupKey {
  std::string key;  // the upper-cased stem, the group's base_name
  PathKey folder;

  friend bool operator==(const CardGroupKey&, const CardGroupKey&) = default;
  friend std::strong_ordering operator<=>(const CardGroupKey&, const CardGroupKey&) = default;
};

// Group key -> the files with that key, in the order the walk met them.
using CardFileMap = std::map<CardGroupKey, std::vector<ScannedFile>>;

// Scans DCIM, PRIVATE/M4ROOT/CLIP and PRIVATE/AVCHD/BDMV/STREAM of `root` (folder names in
// any letter case), or the whole root when none of them exists. Fails with
// "Not a directory: {root}" when the root is not an existing directory. Directories that
// could not be listed are reported beside the groups.
[[nodiscard]] Result<ScanReport> scan_card_report(const std::filesystem::path& root,
                                                  const MetadataReader& read = extract_metadata);

// The number of groups scan_card gives, from the walk alone: no file is opened and no
// metadata read, so a card of many thousand files is counted at once. Fails as scan_card.
[[nodiscard]] Result<std::uint64_t> count_card_groups(const std::filesystem::path& root);

// scan_card_report without the unreadable directories, for the scan commands.
[[nodiscard]] Result<std::vector<ShotGroup>> scan_card(const std::filesystem::path& root,
                                                       const MetadataReader& read = extract_metadata);

// True when `root` holds a directory named "DCIM" in any ASCII letter case (a link does not
// count). The one camera-card rule, shared by the card scan and the drive listing.
bool has_camera_folder(const std::filesystem::path& root);

struct CollectedFiles {
  std::vector<DirectoryReadError> unreadable;
  std::uint64_t links_skipped = 0;
  std::uint64_t special_files_skipped = 0;
};

// Adds every regular file below `folder` to `map`; reports the directories it could not
// read and the links and special files it passed over.
CollectedFiles collect_card_files(const std::filesystem::path& folder, CardFileMap& map);

// One group per key, sorted by the UTF-8 bytes of the stem, then by folder. The groups'
// metadata is read on several threads at once; the result is the same as on one.
std::vector<ShotGroup> build_card_groups(CardFileMap map, const MetadataReader& read = extract_metadata);

ShotGroup build_card_group(std::string key, std::vector<ScannedFile> files,
                           const MetadataReader& read = extract_metadata);

}  // namespace quarvelline
