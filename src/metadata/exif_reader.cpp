// EXIF of still images through Exiv2. Exiv2 0.27 declares its owning pointers as
// std::auto_ptr, which C++20 deprecates; the warning is silenced for this file only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#include <exiv2/exiv2.hpp>

#include <cstdint>
#include <exception>
#include <mutex>
#include <new>
#include <span>
#include <string>

#include "metadata/heif_exif.h"
#include "metadata/internal_date.h"
#include "metadata/internal_file.h"
#include "metadata/internal_read.h"
#include "metadata/metadata.h"
#include "metadata/raw_header.h"
#include "metadata/structure_check.h"
#include "platform/file.h"
#include "util/text.h"

namespace quarvelline {

namespace {

void initialize_exiv2_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    Exiv2::LogMsg::setHandler(nullptr);
    Exiv2::XmpParser::initialize();
    // CR3 support is compiled in but off until asked for.
    Exiv2::enableBMFF(true);
  });
}

const Exiv2::Exifdatum* find_tag(const Exiv2::ExifData& exif, std::uint16_t tag, const char* group) {
  const auto it = exif.findKey(Exiv2::ExifKey(tag, group));
  if (it == exif.end()) return nullptr;
  return &*it;
}

std::optional<std::string> display_text(const Exiv2::ExifData& exif, std::uint16_t tag, const char* group) {
  const Exiv2::Exifdatum* datum = find_tag(exif, tag, group);
  if (datum == nullptr) return std::nullopt;
  return text::lossy_utf8(datum->print(&exif));
}

std::optional<LocalDateTime> read_date(const Exiv2::ExifData& exif, std::uint16_t tag, const char* group) {
  const auto shown = display_text(exif, tag, group);
  if (!shown) return std::nullopt;
  return metadata_internal::parse_exif_date_time(*shown);
}

std::optional<std::string> read_text(const Exiv2::ExifData& exif, std::uint16_t tag, const char* group) {
  const auto shown = display_text(exif, tag, group);
  if (!shown) return std::nullopt;
  std::string_view value = *shown;
  while (!value.empty() && value.front() == '"') value.remove_prefix(1);
  while (!value.empty() && value.back() == '"') value.remove_suffix(1);
  return cap_text_field(value);
}

std::optional<std::uint32_t> read_iso(const Exiv2::ExifData& exif) {
  const Exiv2::Exifdatum* datum = find_tag(exif, 0x8827, "Photo");
  if (datum == nullptr || datum->count() == 0) return std::nullopt;
  const Exiv2::TypeId type = datum->typeId();
  if (type != Exiv2::unsignedShort && type != Exiv2::unsignedLong) return std::nullopt;
  return static_cast<std::uint32_t>(datum->toLong(0));
}

// The still-image types this reader is for. Exiv2 picks its parser from the content, and
// its video parsers (Matroska, QuickTime, RIFF, ASF) abort the process on crafted files:
// a video named like a photo must never reach them.
bool is_still_image_type(int type) {
  switch (type) {
    case Exiv2::ImageType::jpeg:
    case Exiv2::ImageType::tiff:  // also DNG, NEF, PEF, ARW, SR2, SRW and other TIFF-based RAW
    case Exiv2::ImageType::crw:
    case Exiv2::ImageType::mrw:
    case Exiv2::ImageType::cr2:
    case Exiv2::ImageType::raf:
    case Exiv2::ImageType::orf:
    case Exiv2::ImageType::rw2:
    case Exiv2::ImageType::bmff:  // CR3, HEIF
      return true;
    default: return false;
  }
}

constexpr std::size_t kHeifHeadBytes = 1 << 20;
constexpr std::uint64_t kMaxExifBytes = 4 << 20;

// The Exif of a HEIF still into `exif`, located by our own bounded reader: Exiv2 0.27 misreads
// the item locations that common HEIF writers use. Gives why it was not decoded when its
// structure is beyond the readers' bounds.
std::optional<std::string> read_heif_exif(const std::filesystem::path& path, Exiv2::ExifData& exif) {
  auto file = platform::File::open_read(path);
  if (!file) return std::nullopt;
  std::string head(kHeifHeadBytes, '\0');
  const auto got = file->read_full(std::as_writable_bytes(std::span(head.data(), head.size())));
  if (!got) return std::nullopt;
  head.resize(*got);
  const auto range = metadata_internal::locate_heif_exif(head);
  if (!range || range->length > kMaxExifBytes) return std::nullopt;
  std::string tiff(static_cast<std::size_t>(range->length), '\0');
  const auto read = file->read_at(range->offset, std::as_writable_bytes(std::span(tiff.data(), tiff.size())));
  if (!read || *read != tiff.size()) return std::nullopt;
  metadata_internal::MemorySource source(tiff);
  if (auto refused = metadata_internal::check_tiff_structure(source)) return refused;
  Exiv2::ExifParser::decode(exif, reinterpret_cast<const Exiv2::byte*>(tiff.data()),
                            static_cast<std::uint32_t>(tiff.size()));
  return std::nullopt;
}

// The fields of an Exif block; an empty block leaves them all absent.
void fill_fields(const Exiv2::ExifData& exif, MediaMetadata& out) {
  if (exif.empty()) return;
  out.date_time = read_date(exif, 0x9003, "Photo");
  if (!out.date_time) out.date_time = read_date(exif, 0x0132, "Image");
  out.camera_make = read_text(exif, 0x010F, "Image");
  out.camera_model = read_text(exif, 0x0110, "Image");
  out.camera_serial = read_text(exif, 0xA431, "Photo");
  out.lens_model = read_text(exif, 0xA434, "Photo");
  out.artist = read_text(exif, 0x013B, "Image");
  out.copyright = read_text(exif, 0x8298, "Image");
  out.iso = read_iso(exif);
  if (const auto focal = display_text(exif, 0x920A, "Photo")) out.focal_length = cap_text_field(*focal);
}

// Fills `out` from the file's Exif; gives why the read was cut short, when a bound cut it.
std::optional<std::string> read_fields(const std::filesystem::path& path, MediaMetadata& out) {
  // A FileIo of its own, so a name that looks like a URL is still read as a local file.
  Exiv2::BasicIo::AutoPtr io(new Exiv2::FileIo(path.string()));
  if (io->open() != 0) return std::nullopt;
  const int type = Exiv2::ImageFactory::getType(*io);
  io->close();
  if (!is_still_image_type(type)) return std::nullopt;
  Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(io);
  if (image.get() == nullptr || image->imageType() != type) return std::nullopt;
  image->readMetadata();
  Exiv2::ExifData exif = image->exifData();
  if (exif.empty() && type == Exiv2::ImageType::bmff) {
    if (auto refused = read_heif_exif(path, exif)) return refused;
  }
  fill_fields(exif, out);
  return std::nullopt;
}

}  // namespace

MetadataRead metadata_internal::read_exif(const std::filesystem::path& path) {
  const MediaMetadata out = metadata_internal::names_of(path);
  if (!metadata_internal::is_regular_file(path)) return out;
  initialize_exiv2_once();
  MediaMetadata read = out;
  try {
    if (auto refused = read_fields(path, read)) return {out, std::move(refused)};
  } catch (const std::bad_alloc&) {
    return {out, std::string(metadata_internal::kOutOfMemory)};
  } catch (const std::exception&) {
    // Unreadable, unsupported or damaged: the names alone.
    return out;
  }
  return read;
}

namespace {

// The tags of a TIFF structure held in memory; empty when it is beyond the readers' bounds.
Exiv2::ExifData decode_tiff(std::string_view tiff) {
  initialize_exiv2_once();
  Exiv2::ExifData exif;
  metadata_internal::MemorySource source(tiff);
  if (tiff.empty() || metadata_internal::check_tiff_structure(source)) return exif;
  Exiv2::ExifParser::decode(exif, reinterpret_cast<const Exiv2::byte*>(tiff.data()),
                            static_cast<std::uint32_t>(tiff.size()));
  return exif;
}

}  // namespace

metadata_internal::RawIdentity metadata_internal::read_exif_identity(std::string_view tiff) {
  MediaMetadata read;
  try {
    fill_fields(decode_tiff(tiff), read);
  } catch (const std::exception&) {
    return {};
  }
  return {read.camera_make, read.camera_model, read.date_time};
}

std::optional<LocalDateTime> metadata_internal::read_exif_directory_date(std::string_view tiff) {
  try {
    // The library files the tags of a first directory under IFD0, whatever they are.
    return read_date(decode_tiff(tiff), 0x9003, "Image");
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

MediaMetadata read_exif_metadata(const std::filesystem::path& path) {
  return metadata_internal::read_exif(path).metadata;
}

}  // namespace quarvelline

#pragma GCC diagnostic pop
