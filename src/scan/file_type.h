// File kinds by extension: `FileType` (Jpeg, Raw with its `RawFormat`, Sidecar, Video,
// Unknown) and the extension table that decides it. Pure values; any thread may call.
#pragma once

#include <string_view>

namespace quarvelline {

// The RAW variants, each named by the upper-case extension that produces it. `Other` is
// produced by no extension. The one name that cannot be an identifier, "3FR", is `ThreeFR`.
enum class RawFormat {
  CR2,
  CR3,
  CRW,
  NEF,
  NRW,
  ARW,
  ARQ,
  SR2,
  SRF,
  RAF,
  ORF,
  RW2,
  DNG,
  PEF,
  SRW,
  ThreeFR,
  FFF,
  IIQ,
  RWL,
  MOS,
  MEF,
  MFW,
  MRW,
  X3F,
  DCR,
  KDC,
  ERF,
  GPR,
  ORI,
  PTX,
  CS1,
  RAW,
  Other,
};

// The extension-style name of a RAW variant: "CR2", "3FR", ... and "Other".
std::string_view raw_format_name(RawFormat format);

struct FileType {
  // Declaration order is the kind rank that orders the files of a shot group.
  enum class Kind { Jpeg, Raw, Sidecar, Video, Unknown };

  Kind kind = Kind::Unknown;
  RawFormat raw = RawFormat::Other;  // meaningful only when kind is Raw

  // Looks the extension (without the dot, any letter case) up in the table; anything not
  // in it, the empty text included, is Unknown.
  static FileType from_extension(std::string_view extension);

  static constexpr FileType jpeg() { return {Kind::Jpeg}; }
  static constexpr FileType raw_file(RawFormat format) { return {Kind::Raw, format}; }
  static constexpr FileType sidecar() { return {Kind::Sidecar}; }
  static constexpr FileType video() { return {Kind::Video}; }
  static constexpr FileType unknown() { return {Kind::Unknown}; }

  friend bool operator==(const FileType&, const FileType&) = default;
};

// 0 for Jpeg up to 4 for Unknown.
inline int kind_rank(FileType type) { return static_cast<int>(type.kind); }

// "Jpeg", "Raw", "Sidecar", "Video" or "Unknown".
std::string_view kind_name(FileType::Kind kind);

}  // namespace quarvelline
