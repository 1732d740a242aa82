/*
 * Maps a file extension to a FileType through two constant tables, and the enum values back to
 * their names. The RAW table is searched first, then the list of processed photos, sidecars and
 * videos, and an extension in neither gives Unknown. The RAW table serves both directions, so
 * apart from Other the name shown for a variant is also the extension that yields it.
 */
#include "scan/file_type.h"

#include <array>
#include <cstddef>
#include <string>
#include <utility>

#include "util/enum_names.h"
#include "util/text.h"

namespace quarvelline {

// Every RAW variant by its upper-case extension; `Other` is produced by no extension.
template <>
struct EnumNames<RawFormat> {
  static constexpr std::array<EnumName<RawFormat>, 33> table{{
      {RawFormat::CR2, "CR2"},     {RawFormat::CR3, "CR3"}, {RawFormat::CRW, "CRW"}, {RawFormat::NEF, "NEF"},
      {RawFormat::NRW, "NRW"},     {RawFormat::ARW, "ARW"}, {RawFormat::ARQ, "ARQ"}, {RawFormat::SR2, "SR2"},
      {RawFormat::SRF, "SRF"},     {RawFormat::RAF, "RAF"}, {RawFormat::ORF, "ORF"}, {RawFormat::RW2, "RW2"},
      {RawFormat::DNG, "DNG"},     {RawFormat::PEF, "PEF"}, {RawFormat::SRW, "SRW"}, {RawFormat::ThreeFR, "3FR"},
      {RawFormat::FFF, "FFF"},     {RawFormat::IIQ, "IIQ"}, {RawFormat::RWL, "RWL"}, {RawFormat::MOS, "MOS"},
      {RawFormat::MEF, "MEF"},     {RawFormat::MFW, "MFW"}, {RawFormat::MRW, "MRW"}, {RawFormat::X3F, "X3F"},
      {RawFormat::DCR, "DCR"},     {RawFormat::KDC, "KDC"}, {RawFormat::ERF, "ERF"}, {RawFormat::GPR, "GPR"},
      {RawFormat::ORI, "ORI"},     {RawFormat::PTX, "PTX"}, {RawFormat::CS1, "CS1"}, {RawFormat::RAW, "RAW"},
      {RawFormat::Other, "Other"},
  }};
};
static_assert(enum_names_are_unique<RawFormat>());
// Other is the last enumerator, so its value plus one is the number of variants: 32 + 1 = 33 rows.
// A variant added before it without a row stops the build; one added after it would escape this
// check.
static_assert(EnumNames<RawFormat>::table.size() == static_cast<std::size_t>(RawFormat::Other) + 1);

namespace {

// HEIF stills (HEIC, HEIF, and HIF as cameras name them) are processed photos like JPEGs.
constexpr std::array<std::pair<std::string_view, FileType::Kind>, 17> kOtherKinds = {{
    {"JPG", FileType::Kind::Jpeg},
    {"JPEG", FileType::Kind::Jpeg},
    {"THM", FileType::Kind::Jpeg},
    {"HEIC", FileType::Kind::Jpeg},
    {"HEIF", FileType::Kind::Jpeg},
    {"HIF", FileType::Kind::Jpeg},
    {"XMP", FileType::Kind::Sidecar},
    {"PP3", FileType::Kind::Sidecar},
    {"DOP", FileType::Kind::Sidecar},
    {"MOV", FileType::Kind::Video},
    {"MP4", FileType::Kind::Video},
    {"AVI", FileType::Kind::Video},
    {"MTS", FileType::Kind::Video},
    {"M2TS", FileType::Kind::Video},
    {"MXF", FileType::Kind::Video},
    {"MPG", FileType::Kind::Video},
    {"MPEG", FileType::Kind::Video},
}};

}  // namespace

std::string_view raw_format_name(RawFormat format) { return enum_name(format); }

std::string_view kind_name(FileType::Kind kind) {
  switch (kind) {
    case FileType::Kind::Jpeg: return "Jpeg";
    case FileType::Kind::Raw: return "Raw";
    case FileType::Kind::Sidecar: return "Sidecar";
    case FileType::Kind::Video: return "Video";
    case FileType::Kind::Unknown: return "Unknown";
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return "Unknown";
}

FileType FileType::from_extension(std::string_view extension) {
  const std::string upper = text::to_upper(extension);
  // Other has a row only so that it can be printed; the second test keeps a file with the
  // extension "other" from becoming Raw.
  if (auto raw = enum_named<RawFormat>(upper); raw && *raw != RawFormat::Other) return raw_file(*raw);
  for (const auto& [name, kind] : kOtherKinds) {
    // The raw field keeps its default, Other, so two types of the same non-RAW kind compare equal.
    // For example "jpg" becomes "JPG", matches no RAW row and returns Jpeg here.
    if (upper == name) return {kind};
  }
  return unknown();
}

}  // namespace quarvelline
