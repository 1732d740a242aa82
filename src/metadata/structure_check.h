// Bounded checks of a media file's structure, made before any library parses it. Some
// structures cost a library far more than their size: boxes nested thousands deep (each
// level read whole again), many tags that all point at one large value (each copied),
// tracks that declare millions of samples in a few bytes (each indexed). A file whose
// structure goes past what any camera writes is refused here at once; what the checks do
// not recognise, or find malformed, passes on to the libraries, which stop at it themselves.
// The checks read a bounded part of the file. Pure apart from those reads; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quarvelline::metadata_internal {

// Boxes (ISO BMFF: MP4, MOV, 3GP, CR3, HEIF) nested deeper than this are refused. Camera
// files nest about ten deep.
inline constexpr int kMaxBoxDepth = 32;
// Boxes in one file the video reader parses; it takes a few microseconds a box.
inline constexpr std::uint64_t kMaxBoxes = 1'000'000;
// Boxes in one file the EXIF library parses (CR3, HEIF): it takes 15-30 microseconds a box,
// 0.5 s for 10,000 on the machine measured. The test suite's HEIF, MOV and MP4 have 19 to 34
// boxes; a HEIF grid adds one item box per tile.
inline constexpr std::uint64_t kMaxStillBoxes = 10'000;
// Tracks of one movie. Camera files have up to about twenty (video, a few audio channels,
// time code, metadata).
inline constexpr std::uint64_t kMaxTracks = 64;
// Directories (IFDs) of one TIFF structure, and their tags.
inline constexpr std::uint64_t kMaxIfds = 256;
inline constexpr std::uint64_t kMaxTiffTags = 16'384;
// An XMP packet, in a TIFF tag, a BMFF box or a sidecar file. The EXIF library parses one at
// about 4 microseconds a byte (0.8 s for 180 KB on the machine measured). A camera's JPEG
// carries its packet in one segment, 64 KB at most; the test suite's files carry none.
inline constexpr std::uint64_t kMaxXmpBytes = 256 * 1024;

// Which reader is given the file: the box bound differs.
enum class MediaReader { Still, Video };

// Random access to the bytes of a file or of a part of one.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::uint64_t size() const = 0;
  // Reads up to buffer.size() bytes at `offset`; gives how many arrived (fewer at the end,
  // none on a failure).
  virtual std::size_t read_at(std::uint64_t offset, std::span<char> buffer) = 0;
};

// Bytes held in memory.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
  std::uint64_t size() const override { return bytes_.size(); }
  std::size_t read_at(std::uint64_t offset, std::span<char> buffer) override;

 private:
  std::string_view bytes_;
};

// Why the structure of the file behind `source` is beyond what `reader` is given ("its
// boxes are nested more than 32 deep"), or nothing. ISO BMFF files (whatever the type of
// their first box), TIFF files and the TIFF-based raw formats, the TIFF structures inside
// RAF and MRW files, and XMP packets are checked; anything else passes. The walk goes where
// the libraries go: a box that runs past its container is taken to end with it.
std::optional<std::string> check_structure(ByteSource& source, MediaReader reader);

// check_structure of the file at `path`; a file that cannot be opened passes.
std::optional<std::string> check_file_structure(const std::filesystem::path& path, MediaReader reader);

// The checks of one TIFF structure (an Exif block) on its own.
std::optional<std::string> check_tiff_structure(ByteSource& source);

}  // namespace quarvelline::metadata_internal
