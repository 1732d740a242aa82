// Replacing a whole file so that readers, and a crash, see either the old content or the new
// one in full: the configuration, its backup, the manifest registry and the autostart entry
// are all written this way. Any thread; two replaces at once need two temporary paths.
#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

#include <tl/expected.hpp>

namespace quarvelline::platform {

// The step of a replace that failed, for the caller's message.
enum class ReplaceStep {
  CreateTemporary,  // creating the temporary file, or emptying one left over
  Write,            // writing the bytes into it
  Flush,            // flushing it to the device, or closing it (close reports late write errors)
  Rename,           // renaming it over the target
  FlushDirectory,   // flushing the folder, so the rename survives a crash
};

struct ReplaceError {
  ReplaceStep step = ReplaceStep::CreateTemporary;
  std::error_code error;
};

// Writes `bytes` to `temporary` (a sibling of `target`), flushes and closes it, renames it
// over `target` and flushes the folder. A failure before the rename leaves `target` as it
// was and removes the temporary file once it has been created; a failed folder flush is
// reported although `target` already holds the new bytes, as a crash could still undo it.
[[nodiscard]] tl::expected<void, ReplaceError> replace_file(const std::filesystem::path& target, std::string_view bytes,
                                                            const std::filesystem::path& temporary);

}  // namespace quarvelline::platform
