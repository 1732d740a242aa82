// Metadata extraction from a file's bytes: the first byte picks the extension (and with it
// the reader), the rest is the file. Whatever comes back holds the names and valid, capped
// text; nothing crashes, hangs or exhausts memory.
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_check.h"
#include "metadata/metadata.h"
#include "util/text.h"

namespace {

constexpr std::array<const char*, 16> kExtensions = {"JPG",  "NEF", "CR2", "CR3", "DNG", "RAF", "ORF", "X3F",
                                                     "HEIC", "MP4", "MOV", "MTS", "AVI", "MXF", "MKV", "RAW"};

const std::filesystem::path& scratch_folder() {
  static const std::filesystem::path folder = [] {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("quarvelline-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(path);
    return path;
  }();
  return folder;
}

void check_text(const std::optional<std::string>& field) {
  if (!field) return;
  FUZZ_CHECK(quarvelline::text::is_valid_utf8(*field));
  FUZZ_CHECK(field->size() <= quarvelline::MAX_TEXT_FIELD_BYTES);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string extension = kExtensions[data[0] % kExtensions.size()];
  const std::filesystem::path path = scratch_folder() / ("IMG_0001." + extension);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data) + 1, static_cast<std::streamsize>(size - 1));
  }
  const quarvelline::MediaMetadata metadata = quarvelline::extract_metadata(path);
  FUZZ_CHECK(metadata.original_filename == "IMG_0001");
  FUZZ_CHECK(metadata.original_extension == extension);
  for (const auto* field : {&metadata.camera_make, &metadata.camera_model, &metadata.camera_serial,
                            &metadata.lens_model, &metadata.artist, &metadata.copyright, &metadata.focal_length}) {
    check_text(*field);
  }
  std::filesystem::remove(path);
  return 0;
}
