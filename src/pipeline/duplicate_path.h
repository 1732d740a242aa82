// find_free_duplicate_path: the first free sibling name of a destination path
// ("IMG_1_dup01.JPG", ... "_dup999", then a name made from the process id and the clock).
// "Free" means its metadata cannot be read. Any thread may call it.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "pipeline/copy_record.h"
#include "platform/file.h"
#include "util/result.h"

namespace quarvelline {

[[nodiscard]] Result<std::filesystem::path> find_free_duplicate_path(const std::filesystem::path& destination);

// As above, also passing over names for which `also_taken` is true: paths a run has
// chosen whose copies are not on the disk yet.
[[nodiscard]] Result<std::filesystem::path> find_free_duplicate_path(
    const std::filesystem::path& destination, const std::function<bool(const std::filesystem::path&)>& also_taken);

// Where a file goes when its destination is taken: the first free duplicate name, unless
// the search meets, before it, a duplicate that already holds this file's content (an
// earlier import's copy of it). That one is then the file's copy.
struct DuplicateSlot {
  std::filesystem::path path;
  // Set when `path` already holds the content: the copy as it was read to prove it.
  std::optional<FileIdentity> holds_content_as;

  friend bool operator==(const DuplicateSlot&, const DuplicateSlot&) = default;
};

// Tells whether an existing duplicate (with its lstat) holds the file's content, and if so
// gives its identity as it was read.
using HoldsContent =
    std::function<std::optional<FileIdentity>(const std::filesystem::path& candidate, const platform::FileStat& stat)>;

[[nodiscard]] Result<DuplicateSlot> find_duplicate_slot(
    const std::filesystem::path& destination, const std::function<bool(const std::filesystem::path&)>& also_taken,
    const HoldsContent& holds_content);

}  // namespace quarvelline
