/*
 * Saves the configuration as JSON, each file being replaced as a whole through a temporary
 * sibling. A save runs validation, creation of the parent directory, serialisation, then two
 * replacements: the configuration, whose failure is returned, and its backup, whose failure is
 * only logged. The writer and the cleanup build temporary names from the same prefix, which must
 * stay in step for leftovers to be found.
 */
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/replace_file.h"
#include "util/log.h"
#include "util/text.h"

namespace quarvelline {
namespace {

constexpr std::string_view kLogTarget = "quarvelline::config";

std::string reason(const std::error_code& error) { return platform::error_text(error); }

// ".{name}.tmp-": the temporary sibling's name without the process id.
std::string temporary_prefix(const std::filesystem::path& target) {
  // For "config.json" the prefix is ".config.json.tmp-", and process 412 writes
  // ".config.json.tmp-412". A path that ends in a separator has no filename.
  const std::string name = target.has_filename() ? text::lossy_utf8(target.filename().native()) : "config";
  return fmt::format(".{}.tmp-", name);
}

std::string replace_failure(const platform::ReplaceError& failure, std::string_view label) {
  const std::string error = reason(failure.error);
  switch (failure.step) {
    case platform::ReplaceStep::CreateTemporary: return fmt::format("Failed to create temp {} file: {}", label, error);
    case platform::ReplaceStep::Write: return fmt::format("Failed to write temp {} file: {}", label, error);
    case platform::ReplaceStep::Flush: return fmt::format("Failed to flush temp {} file: {}", label, error);
    // These two steps leave the switch for the general message below, which also covers a value
    // outside the enumerators.
    case platform::ReplaceStep::Rename:
    case platform::ReplaceStep::FlushDirectory: break;
  }
  return fmt::format("Failed to replace {} file: {}", label, error);
}

}  // namespace

Status write_file_atomically(const std::filesystem::path& target, std::string_view bytes, std::string_view label) {
  // A bare root such as "/" is refused, while "config.json" passes and is placed in the current
  // directory.
  if (target.empty() || !target.has_relative_path()) {
    return fail(fmt::format("Failed to resolve parent directory for {}", label));
  }
  const std::filesystem::path parent = target.parent_path();
  const std::filesystem::path dir = parent.empty() ? std::filesystem::path(".") : parent;
  // The temporary sits beside the target because a rename cannot cross file systems.
  const std::filesystem::path temp = dir / fmt::format("{}{}", temporary_prefix(target), platform::process_id());

  auto replaced = platform::replace_file(target, bytes, temp);
  if (!replaced) return fail(replace_failure(replaced.error(), label));
  return {};
}

Status AppConfig::save(const std::filesystem::path& path) const {
  if (auto valid = validate(); !valid) return valid;
  return store(path);
}

Status AppConfig::store(const std::filesystem::path& path) const {
  const std::filesystem::path parent = path.parent_path();
  if (!parent.empty()) {
    if (auto made = platform::make_directories(parent); !made) {
      return fail("Failed to create config directory: " + reason(made.error()));
    }
  }
  std::string text;
  try {
    // Both files receive this one text, so a JSON exception returns before either is touched.
    text = to_pretty_json();
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string("Failed to serialize config: ") + e.what());
  }
  // A failure here returns before the backup is touched, so the backup still holds the earlier
  // text.
  if (auto written = write_file_atomically(path, text, "config"); !written) return written;

  // The new configuration is in place; a stale backup is a warning, not a failed save. The
  // backup is replaced through a temporary file of its own, so a crash meanwhile leaves the
  // old backup whole.
  if (auto backed_up = write_file_atomically(config_backup_path(path), text, "config backup"); !backed_up) {
    log::warn(kLogTarget, "Failed to refresh config backup: " + backed_up.error());
  }
  return {};
}

void remove_stale_config_temporaries(const std::filesystem::path& path) {
  const std::filesystem::path parent = path.parent_path();
  const std::filesystem::path dir = parent.empty() ? std::filesystem::path(".") : parent;
  // The prefix leaves out the process id, so leftovers of other processes match too.
  for (const auto& target : {path, config_backup_path(path)}) {
    (void)platform::remove_orphaned_temporaries(dir, temporary_prefix(target));
  }
}

}  // namespace quarvelline
