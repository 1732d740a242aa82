#include "metadata/metadata.h"

namespace quarvelline {

MediaMetadata read_exif_metadata(const std::filesystem::path& path) {
  const FileNameParts names = split_file_name(path);
  MediaMetadata out;
  out.original_filename = names.stem;
  out.original_extension = names.extension;
  return out;
}

}  // namespace quarvelline
