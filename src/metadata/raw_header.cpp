#include "metadata/raw_header.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "metadata/internal_date.h"
#include "platform/file.h"
#include "util/text.h"

namespace quarvelline::metadata_internal {

namespace {

// Up to `length` bytes at `offset`: fewer at the end of the file, none when the read fails.
std::string read_bytes(platform::File& file, std::uint64_t offset, std::size_t length) {
  std::string bytes(length, '\0');
  const auto got = file.read_at(offset, std::as_writable_bytes(std::span(bytes.data(), bytes.size())));
  if (!got) return {};
  bytes.resize(*got);
  return bytes;
}

std::uint32_t u32_le(std::string_view bytes, std::size_t pos) {
  std::uint32_t value = 0;
  for (std::size_t i = 4; i-- > 0;) value = (value << 8) | static_cast<unsigned char>(bytes[pos + i]);
  return value;
}

std::optional<std::string> text_field(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return cap_text_field(text);
}

// --- Kyocera (Contax N Digital): a fixed header whose texts are stored backwards.

constexpr std::size_t kKyoceraHeaderBytes = 156;

// The text of `length` bytes at `pos`, cut at its first NUL, then turned around.
std::string backwards_text(std::string_view head, std::size_t pos, std::size_t length) {
  std::string text(head.substr(pos, length));
  text.resize(std::min(text.find('\0'), text.size()));
  std::reverse(text.begin(), text.end());
  return text;
}

std::optional<RawIdentity> read_kyocera(std::string_view head) {
  if (head.size() < kKyoceraHeaderBytes || head.substr(0x19, 7) != "ARECOYK") return std::nullopt;
  RawIdentity identity;
  identity.make = text_field(backwards_text(head, 0x19, 7));
  identity.model = text_field(backwards_text(head, 0x0C, 12));
  identity.date_time = parse_date_time(backwards_text(head, 0x21, 20), ':');
  return identity;
}

// --- Sigma X3F: sections listed by a directory whose offset ends the file.

constexpr std::uint32_t kMaxSections = 64;
constexpr std::size_t kMaxPropertyBytes = 64 << 10;
// A property's name or value is read up to this many characters: the names looked for are
// short, and longer values are cut to the text cap anyway.
constexpr std::size_t kMaxPropertyChars = 256;
// An Exif segment is at most 64 KiB; the preview's first segments are read, not its image.
constexpr std::size_t kPreviewHeadBytes = 256 << 10;

struct X3fSection {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::string kind;  // "PROP", "IMAG", "IMA2", ...
};

std::vector<X3fSection> read_x3f_directory(platform::File& file, std::uint64_t size) {
  if (size < 8) return {};
  const std::string pointer = read_bytes(file, size - 4, 4);
  if (pointer.size() != 4) return {};
  const std::uint64_t directory = u32_le(pointer, 0);
  const std::string head = read_bytes(file, directory, 12);
  if (head.size() != 12 || !head.starts_with("SECd")) return {};
  const std::uint32_t count = std::min(u32_le(head, 8), kMaxSections);
  const std::string entries = read_bytes(file, directory + 12, std::size_t{count} * 12);
  std::vector<X3fSection> sections;
  for (std::size_t pos = 0; pos + 12 <= entries.size(); pos += 12) {
    sections.push_back({u32_le(entries, pos), u32_le(entries, pos + 4), entries.substr(pos + 8, 4)});
  }
  return sections;
}

// The NUL-terminated UTF-16LE text starting at character `index` of `chars`, at most
// kMaxPropertyChars long.
std::string utf16_text(std::string_view chars, std::size_t index) {
  const auto unit_at = [&](std::size_t i) -> char32_t {
    return static_cast<unsigned char>(chars[2 * i]) | static_cast<unsigned char>(chars[2 * i + 1]) << 8;
  };
  const std::size_t units = std::min(chars.size() / 2, index + kMaxPropertyChars);
  std::string text;
  for (std::size_t i = index; i < units; ++i) {
    char32_t c = unit_at(i);
    if (c == 0) break;
    const bool high = c >= 0xD800 && c <= 0xDBFF;
    const bool paired = high && i + 1 < units && unit_at(i + 1) >= 0xDC00 && unit_at(i + 1) <= 0xDFFF;
    if (paired) {
      c = 0x10000 + ((c - 0xD800) << 10) + (unit_at(++i) - 0xDC00);
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    text::append_utf8(text, c);
  }
  return text;
}

// The capture time, seconds since 1970 counted in the camera's own clock: its calendar
// fields are the camera's wall-clock time.
std::optional<LocalDateTime> x3f_time(std::string_view value) {
  constexpr std::int64_t kYear10000 = 253402300800;
  std::int64_t seconds = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
  if (seconds <= 0 || seconds >= kYear10000) return std::nullopt;
  return LocalDateTime{std::chrono::seconds{seconds}};
}

// A "SECp" section: name and value positions, then the UTF-16 characters they point into.
RawIdentity read_x3f_properties(std::string_view section) {
  RawIdentity identity;
  if (section.size() < 24 || !section.starts_with("SECp") || u32_le(section, 12) != 0) return identity;
  const std::uint64_t entries = u32_le(section, 8);
  const std::uint64_t table_end = 24 + 8 * entries;
  if (table_end > section.size()) return identity;
  const std::string_view chars = section.substr(table_end);
  for (std::uint64_t pos = 24; pos < table_end; pos += 8) {
    const std::string name = utf16_text(chars, u32_le(section, pos));
    if (name != "CAMMANUF" && name != "CAMMODEL" && name != "TIME") continue;
    const std::string value = utf16_text(chars, u32_le(section, pos + 4));
    if (name == "CAMMANUF") identity.make = text_field(value);
    if (name == "CAMMODEL") identity.model = text_field(value);
    if (name == "TIME") identity.date_time = x3f_time(value);
  }
  return identity;
}

// The TIFF data of the Exif segment among the first segments of a JPEG.
std::optional<std::string_view> jpeg_exif(std::string_view jpeg) {
  if (!jpeg.starts_with("\xFF\xD8")) return std::nullopt;
  std::size_t pos = 2;
  while (pos + 4 <= jpeg.size() && jpeg[pos] == '\xFF') {
    const unsigned marker = static_cast<unsigned char>(jpeg[pos + 1]);
    if (marker == 0xDA || marker == 0xD9) return std::nullopt;  // the image data: no Exif before it
    const std::size_t length = static_cast<std::size_t>(static_cast<unsigned char>(jpeg[pos + 2])) << 8 |
                               static_cast<unsigned char>(jpeg[pos + 3]);
    if (length < 2 || pos + 2 + length > jpeg.size()) return std::nullopt;
    const std::string_view payload = jpeg.substr(pos + 4, length - 2);
    if (marker == 0xE1 && payload.starts_with(std::string_view("Exif\0\0", 6))) return payload.substr(6);
    pos += 2 + length;
  }
  return std::nullopt;
}

// An "SECi" section holding a JPEG (type 2, format 18): the preview every X3F camera since
// the SD14 embeds, with the camera's Exif.
RawIdentity read_x3f_preview(platform::File& file, const X3fSection& section) {
  constexpr std::size_t kImageHeader = 28;
  if (section.length <= kImageHeader) return {};
  const std::string head = read_bytes(file, section.offset, kImageHeader);
  if (head.size() != kImageHeader || !head.starts_with("SECi") || u32_le(head, 8) != 2 || u32_le(head, 12) != 18) {
    return {};
  }
  const std::size_t length =
      static_cast<std::size_t>(std::min<std::uint64_t>(section.length - kImageHeader, kPreviewHeadBytes));
  const std::string jpeg = read_bytes(file, section.offset + kImageHeader, length);
  const auto tiff = jpeg_exif(jpeg);
  if (!tiff) return {};
  return read_exif_identity(*tiff);
}

void fill_missing(RawIdentity& identity, const RawIdentity& more) {
  if (!identity.make) identity.make = more.make;
  if (!identity.model) identity.model = more.model;
  if (!identity.date_time) identity.date_time = more.date_time;
}

bool complete(const RawIdentity& identity) { return identity.make && identity.model && identity.date_time; }

// The properties first, then the previews' Exif for what they leave out.
RawIdentity read_x3f(platform::File& file, std::uint64_t size) {
  RawIdentity identity;
  const std::vector<X3fSection> sections = read_x3f_directory(file, size);
  for (const X3fSection& section : sections) {
    if (section.kind != "PROP" || section.length > kMaxPropertyBytes) continue;
    fill_missing(identity, read_x3f_properties(read_bytes(file, section.offset, section.length)));
  }
  for (const X3fSection& section : sections) {
    if (complete(identity)) break;
    if (section.kind == "IMA2" || section.kind == "IMAG") fill_missing(identity, read_x3f_preview(file, section));
  }
  return identity;
}

// --- Canon CR3: ISO BMFF. Canon's uuid box in the movie box holds CMT1, a TIFF structure
// with the camera's first directory (make, model, time), and CMT2, one with its Exif
// directory (the capture time).

constexpr std::string_view kCanonUuid{"\x85\xC0\xB6\x87\x82\x0F\x11\xE0\x81\x11\xF4\xCE\x46\x2B\x6A\x48", 16};
// Boxes looked at in one container: a CR3 has about ten in each.
constexpr std::size_t kMaxBoxesPerLevel = 64;
// A CMT box holds a few KB.
constexpr std::uint64_t kMaxCmtBytes = 1 << 20;

std::uint64_t big_endian(std::string_view bytes, std::size_t pos, std::size_t count) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < count; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[pos + i]);
  return value;
}

struct BoxSpan {
  std::string type;
  std::uint64_t content = 0;  // file offsets
  std::uint64_t end = 0;
};

// The boxes that follow each other in [begin, end) of the file, up to a malformed one.
std::vector<BoxSpan> boxes_in(platform::File& file, std::uint64_t begin, std::uint64_t end) {
  std::vector<BoxSpan> boxes;
  for (std::uint64_t pos = begin; boxes.size() < kMaxBoxesPerLevel && pos < end && end - pos >= 8;) {
    const std::string head = read_bytes(file, pos, 16);
    if (head.size() < 8) break;
    std::uint64_t size = big_endian(head, 0, 4);
    std::uint64_t header = 8;
    if (size == 1) {
      if (head.size() < 16) break;
      size = big_endian(head, 8, 8);
      header = 16;
    } else if (size == 0) {
      size = end - pos;  // to the end of its container
    }
    if (size < header || size > end - pos) break;
    boxes.push_back({head.substr(4, 4), pos + header, pos + size});
    pos += size;
  }
  return boxes;
}

const BoxSpan* find_box(const std::vector<BoxSpan>& boxes, std::string_view type) {
  const auto it = std::find_if(boxes.begin(), boxes.end(), [&](const BoxSpan& box) { return box.type == type; });
  return it == boxes.end() ? nullptr : &*it;
}

// The content of the box `type` among `boxes`; empty when it is missing or too large.
std::string box_content(platform::File& file, const std::vector<BoxSpan>& boxes, std::string_view type) {
  const BoxSpan* box = find_box(boxes, type);
  if (box == nullptr || box->end - box->content > kMaxCmtBytes) return {};
  return read_bytes(file, box->content, static_cast<std::size_t>(box->end - box->content));
}

RawIdentity read_canon_box(platform::File& file, const BoxSpan& canon) {
  const std::vector<BoxSpan> children = boxes_in(file, canon.content + kCanonUuid.size(), canon.end);
  RawIdentity identity = read_exif_identity(box_content(file, children, "CMT1"));
  // The capture time, as the EXIF reader prefers it; CMT1 has only the file's time.
  if (auto taken = read_exif_directory_date(box_content(file, children, "CMT2"))) identity.date_time = taken;
  return identity;
}

RawIdentity read_cr3(platform::File& file, std::uint64_t size) {
  const std::vector<BoxSpan> top = boxes_in(file, 0, size);
  const BoxSpan* movie = find_box(top, "moov");
  if (movie == nullptr) return {};
  for (const BoxSpan& box : boxes_in(file, movie->content, movie->end)) {
    if (box.type == "uuid" && read_bytes(file, box.content, kCanonUuid.size()) == kCanonUuid) {
      return read_canon_box(file, box);
    }
  }
  return {};
}

bool is_cr3(std::string_view head) { return head.size() >= 12 && head.substr(4, 8) == "ftypcrx "; }

}  // namespace

RawIdentity read_raw_header(const std::filesystem::path& path) {
  auto file = platform::File::open_read(path);
  if (!file) return {};
  const auto stat = file->stat();
  if (!stat) return {};
  const std::string head = read_bytes(*file, 0, kKyoceraHeaderBytes);
  if (auto kyocera = read_kyocera(head)) return *kyocera;
  if (head.starts_with("FOVb")) return read_x3f(*file, stat->size);
  if (is_cr3(head)) return read_cr3(*file, stat->size);
  return {};
}

}  // namespace quarvelline::metadata_internal
