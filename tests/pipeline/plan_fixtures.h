// Small builders of shot groups and pipelines for the plan tests.
#pragma once

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "metadata/metadata.h"
#include "scan/shot_group.h"

namespace quarvelline::testing {

inline FileType jpeg() { return FileType::jpeg(); }
// CR2 stands in for raw files in general; a test that depends on another raw format has to build
// its own FileType.
inline FileType raw() { return FileType::raw_file(RawFormat::CR2); }
inline FileType sidecar() { return FileType::sidecar(); }
inline FileType video() { return FileType::video(); }
inline FileType unknown() { return FileType::unknown(); }

// Only describes a file, so the path need not exist on disk. The modified time stays at its
// default until group() sets it.
inline ScannedFile scanned(std::filesystem::path path, FileType type, std::uint64_t size = 100) {
  ScannedFile file;
  file.path = std::move(path);
  file.file_type = type;
  file.size_bytes = size;
  return file;
}

// Metadata dated 2024-05-17 14:03:09, so "{year}/{month}" renders 2024/05.
inline MediaMetadata dated_metadata() {
  using namespace std::chrono;
  MediaMetadata metadata;
  // A local time with no zone attached, so the rendered folders do not shift with the time zone of
  // the machine.
  metadata.date_time = local_days{2024y / May / 17} + hours{14} + minutes{3} + seconds{9};
  metadata.camera_make = "Acme";
  return metadata;
}

// A card group of the given files; the first file's modified time is `captured`.
inline ShotGroup group(std::string base_name, std::vector<ScannedFile> files,
                       std::optional<std::chrono::system_clock::time_point> captured = std::nullopt) {
  ShotGroup g;
  g.base_name = std::move(base_name);
  g.files = std::move(files);
  // Every file gets the same time, and the default nullopt also clears a time the caller had set
  // on a file beforehand.
  for (auto& file : g.files) file.modified = captured;
  g.metadata = dated_metadata();
  return g;
}

// With the default template a file keeps its name directly below the root: /c/A.JPG copied to /d
// lands at /d/A.JPG. The other fields keep their defaults, so a test that wants a disabled step
// changes the result afterwards.
inline CopyToDirectory copy_step(std::string root, FileFilter filter = {},
                                 std::string templ = "{original_filename}.{original_extension}") {
  CopyToDirectory step;
  step.destination_root = std::move(root);
  step.path_template = std::move(templ);
  step.file_filter = filter;
  return step;
}

// Built from copy_step so that the two differ in the transfer mode alone.
inline CopyToDirectory move_step(std::string root, FileFilter filter = {},
                                 std::string templ = "{original_filename}.{original_extension}") {
  CopyToDirectory step = copy_step(std::move(root), filter, std::move(templ));
  step.transfer_mode = TransferMode::Move;
  return step;
}

inline PipelineConfig pipeline(std::vector<PipelineStep> steps,
                               TimePriority time_priority = TimePriority::NewestFirst) {
  PipelineConfig config;
  config.steps = std::move(steps);
  config.time_priority = time_priority;
  return config;
}

// All four flags are spelled out so that none falls back to a default of FileFilter. Designated
// initialisers must follow the order in which the fields are declared.
inline constexpr FileFilter kJpegOnly{.jpeg = true, .raw = false, .sidecar = false, .video = false};
inline constexpr FileFilter kRawOnly{.jpeg = false, .raw = true, .sidecar = false, .video = false};
inline constexpr FileFilter kVideoOnly{.jpeg = false, .raw = false, .sidecar = false, .video = true};
inline constexpr FileFilter kSidecarOnly{.jpeg = false, .raw = false, .sidecar = true, .video = false};
inline constexpr FileFilter kNothing{.jpeg = false, .raw = false, .sidecar = false, .video = false};

// Counts from a fixed instant, so results do not depend on when the tests run; at_second(5) is
// five seconds after at_second(0). The sum is done in int, so with 32 bits s may be at most
// 447,483,647.
inline std::chrono::system_clock::time_point at_second(int s) {
  return std::chrono::system_clock::time_point{} + std::chrono::seconds{1'700'000'000 + s};
}

}  // namespace quarvelline::testing
