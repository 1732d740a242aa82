#include "scan/file_type.h"

#include <array>
#include <cstddef>
#include <string>
#include <utility>

#include "util/text.h"

namespace quarvelline {

namespace {

// Indexed by RawFormat; the last entry is Other.
constexpr std::array<std::string_view, 33> kRawNames = {
    "CR2", "CR3", "CRW", "NEF", "NRW", "ARW", "ARQ", "SR2", "SRF", "RAF", "ORF",
    "RW2", "DNG", "PEF", "SRW", "3FR", "FFF", "IIQ", "RWL", "MOS", "MEF", "MFW",
    "MRW", "X3F", "DCR", "KDC", "ERF", "GPR", "ORI", "PTX", "CS1", "RAW", "Other",
};
static_assert(kRawNames.size() == static_cast<std::size_t>(RawFormat::Other) + 1);

// HEIF stills (HEIC, HEIF, and HIF as cameras name them) are processed photos like JPEGs.
constexpr std::array<std::pair<std::string_view, FileType::Kind>, 17> kOtherKinds = {{
    {"JPG", FileType::Kind::Jpeg},    {"JPEG", FileType::Kind::Jpeg},    {"THM", FileType::Kind::Jpeg},
    {"HEIC", FileType::Kind::Jpeg},   {"HEIF", FileType::Kind::Jpeg},    {"HIF", FileType::Kind::Jpeg},
    {"XMP", FileType::Kind::Sidecar}, {"PP3", FileType::Kind::Sidecar},  {"DOP", FileType::Kind::Sidecar},
    {"MOV", FileType::Kind::Video},   {"MP4", FileType::Kind::Video},    {"AVI", FileType::Kind::Video},
    {"MTS", FileType::Kind::Video},   {"M2TS", FileType::Kind::Video},   {"MXF", FileType::Kind::Video},
    {"MPG", FileType::Kind::Video},   {"MPEG", FileType::Kind::Video},
}};

}  // namespace

std::string_view raw_format_name(RawFormat format) {
  return kRawNames[static_cast<std::size_t>(format)];
}

std::string_view kind_name(FileType::Kind kind) {
  switch (kind) {
    case FileType::Kind::Jpeg: return "Jpeg";
    case FileType::Kind::Raw: return "Raw";
    case FileType::Kind::Sidecar: return "Sidecar";
    case FileType::Kind::Video: return "Video";
    case FileType::Kind::Unknown: return "Unknown";
  }
  return "Unknown";
}

FileType FileType::from_extension(std::string_view extension) {
  const std::string upper = text::to_upper(extension);
  for (std::size_t i = 0; i + 1 < kRawNames.size(); ++i) {
    if (upper == kRawNames[i]) return raw_file(static_cast<RawFormat>(i));
  }
  for (const auto& [name, kind] : kOtherKinds) {
    if (upper == name) return {kind};
  }
  return unknown();
}

}  // namespace quarvelline
