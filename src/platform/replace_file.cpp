#include "platform/replace_file.h"

#include "platform/file.h"

namespace quarvelline::platform {

tl::expected<void, ReplaceError> replace_file(const std::filesystem::path& target, std::string_view bytes,
                                              const std::filesystem::path& temporary) {
  auto file = File::create_truncate(temporary);
  if (!file) return tl::unexpected(ReplaceError{ReplaceStep::CreateTemporary, file.error()});

  // A temporary file that will not become the target is only clutter beside it.
  const auto abandon = [&](ReplaceStep step, std::error_code error) {
    (void)remove_file(temporary);
    return tl::unexpected(ReplaceError{step, error});
  };
  if (auto written = file->write_all(bytes); !written) return abandon(ReplaceStep::Write, written.error());
  if (auto synced = file->sync(); !synced) return abandon(ReplaceStep::Flush, synced.error());
  if (auto closed = file->close(); !closed) return abandon(ReplaceStep::Flush, closed.error());
  if (auto renamed = rename_replace(temporary, target); !renamed) {
    return abandon(ReplaceStep::Rename, renamed.error());
  }
  // fsync the folder too: a rename alone is not durable on ext4.
  const std::filesystem::path parent = target.parent_path();
  if (auto flushed = sync_directory(parent.empty() ? std::filesystem::path(".") : parent); !flushed) {
    return tl::unexpected(ReplaceError{ReplaceStep::FlushDirectory, flushed.error()});
  }
  return {};
}

}  // namespace quarvelline::platform
