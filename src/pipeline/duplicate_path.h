// find_free_duplicate_path: the first free sibling name of a destination path
// ("IMG_1_dup01.JPG", ... "_dup999", then a name made from the process id and the clock).
// "Free" means its metadata cannot be read. Any thread may call it.
#pragma once

#include <filesystem>
#include <functional>

#include "util/result.h"

namespace quarvelline {

[[nodiscard]] Result<std::filesystem::path> find_free_duplicate_path(const std::filesystem::path& destination);

// As above, also passing over names for which `also_taken` is true: paths a run has
// chosen whose copies are not on the disk yet.
[[nodiscard]] Result<std::filesystem::path> find_free_duplicate_path(
    const std::filesystem::path& destination, const std::function<bool(const std::filesystem::path&)>& also_taken);

}  // namespace quarvelline
