#include "metadata/structure_check.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "platform/file.h"

namespace quarvelline::metadata_internal {

namespace {

// Samples a movie may declare: one byte each, with room for compressed audio counted per
// sample frame, plus a fixed allowance for tiny files.
constexpr std::uint64_t kSamplesPerByte = 8;
constexpr std::uint64_t kSampleAllowance = 1'000'000;
// Tag values a TIFF structure may point at: twice its size (the values of a maker note that
// carries its own directory are counted twice), plus an allowance.
constexpr std::uint64_t kValueBytesAllowance = 1 << 20;
// Maker notes that carry a TIFF structure of their own, nested at most this deep.
constexpr int kMaxMakerNoteNesting = 2;
// Box headers are read through a window of this many bytes: the boxes of one container
// follow each other, and a jump past large data reads one window.
constexpr std::size_t kWindowBytes = 16 * 1024;
// The box that holds a CR3's XMP packet: "uuid" with this identifier.
constexpr std::string_view kXmpUuid = "\xBE\x7A\xCF\xCB\x97\xA9\x42\xE8\x9C\x71\x99\x94\x91\xE3\xAF\xAC";
constexpr std::uint64_t kXmpTag = 0x02BC;

std::optional<std::string> xmp_refusal(std::uint64_t size) {
  if (size <= kMaxXmpBytes) return std::nullopt;
  return fmt::format("its XMP packet of {} bytes is larger than any camera writes", size);
}

// A part of another source: `size` bytes from `begin`.
class PartSource final : public ByteSource {
 public:
  PartSource(ByteSource& whole, std::uint64_t begin, std::uint64_t size) : whole_(whole), begin_(begin), size_(size) {}
  std::uint64_t size() const override { return size_; }
  std::size_t read_at(std::uint64_t offset, std::span<char> buffer) override {
    if (offset >= size_) return 0;
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size_ - offset));
    return whole_.read_at(begin_ + offset, buffer.first(wanted));
  }

 private:
  ByteSource& whole_;
  const std::uint64_t begin_;
  const std::uint64_t size_;
};

class FileSource final : public ByteSource {
 public:
  FileSource(platform::File file, std::uint64_t size) : file_(std::move(file)), size_(size) {}
  std::uint64_t size() const override { return size_; }
  std::size_t read_at(std::uint64_t offset, std::span<char> buffer) override {
    std::size_t done = 0;
    while (done < buffer.size()) {
      const auto got = file_.read_at(offset + done, std::as_writable_bytes(buffer.subspan(done)));
      if (!got || *got == 0) break;
      done += *got;
    }
    return done;
  }

 private:
  platform::File file_;
  const std::uint64_t size_;
};

// Reads exactly out.size() bytes at `offset`, or nothing.
bool read_exact(ByteSource& source, std::uint64_t offset, std::span<char> out) {
  return source.read_at(offset, out) == out.size();
}

std::uint64_t big_endian(const char* bytes, std::size_t count) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < count; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  return value;
}

std::uint64_t little_endian(const char* bytes, std::size_t count) {
  std::uint64_t value = 0;
  for (std::size_t i = count; i-- > 0;) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  return value;
}

// ---- ISO BMFF ----------------------------------------------------------------------------

struct Box {
  std::string_view type;  // points into the walk's header buffer; valid until the next read
  std::uint64_t content = 0;
  std::uint64_t end = 0;
};

// Boxes whose content starts with their children. Fragments (moof, mfra) are left out: a
// long recording holds thousands, and their parse costs no more than their size.
bool is_plain_container(std::string_view type) {
  static constexpr std::array<std::string_view, 21> kTypes = {"moov", "trak", "mdia", "minf", "stbl", "dinf", "edts",
                                                              "udta", "mvex", "tref", "iprp", "ipco", "grpl", "ilst",
                                                              "tapt", "wave", "sinf", "schi", "rinf", "gmhd", "clip"};
  return std::find(kTypes.begin(), kTypes.end(), type) != kTypes.end();
}

bool is_tiff_box(std::string_view type) { return type == "CMT1" || type == "CMT2" || type == "CMT3" || type == "CMT4"; }

// Walks the box tree, depth first, keeping the counts that bound a library's work.
class BoxWalk {
 public:
  BoxWalk(ByteSource& source, MediaReader reader)
      : source_(source), max_boxes_(reader == MediaReader::Still ? kMaxStillBoxes : kMaxBoxes) {}

  std::optional<std::string> run() {
    walk(0, source_.size(), 1);
    return std::move(refusal_);
  }

 private:
  void walk(std::uint64_t begin, std::uint64_t end, int depth) {
    for (std::uint64_t pos = begin; !refusal_ && end - pos >= 8;) {
      const std::optional<Box> box = header(pos, end);
      if (!box) return;  // malformed: the libraries stop here too
      if (depth > kMaxBoxDepth) return refuse(fmt::format("its boxes are nested more than {} deep", kMaxBoxDepth));
      if (++boxes_ > max_boxes_) return refuse(fmt::format("it has more than {} boxes", max_boxes_));
      const Box current = *box;
      const std::string type(box->type);
      visit(type, current);
      const auto offset = children_offset(type, current);
      if (offset && *offset <= current.end - current.content) walk(current.content + *offset, current.end, depth + 1);
      pos = current.end;
    }
  }

  // Counts what a box declares.
  void visit(const std::string& type, const Box& box) {
    if (type == "trak" && ++tracks_ > kMaxTracks) return refuse(fmt::format("it has more than {} tracks", kMaxTracks));
    if (type == "stsz" || type == "stz2") {
      // Both give the sample count after the version, flags and a 4-byte field.
      char count[4];
      if (box.end - box.content < 12 || !read(box.content + 8, count)) return;
      samples_ += big_endian(count, 4);
      const std::uint64_t size = source_.size();
      if (samples_ > kSampleAllowance + kSamplesPerByte * size) {
        return refuse(fmt::format("its tracks declare {} samples in {} bytes", samples_, size));
      }
    }
    if (is_tiff_box(type)) {
      PartSource tiff(source_, box.content, box.end - box.content);
      if (auto refused = check_tiff_structure(tiff)) refuse(std::move(*refused));
    }
    if (type == "uuid" && box.end - box.content > 16) {
      char id[16];
      if (read(box.content, id) && std::string_view(id, 16) == kXmpUuid) refuse_large_xmp(box.end - box.content - 16);
    }
  }

  void refuse_large_xmp(std::uint64_t size) {
    if (auto refused = xmp_refusal(size)) refuse(std::move(*refused));
  }

  // Where the children of a container start within its content; nothing for other boxes.
  std::optional<std::uint64_t> children_offset(const std::string& type, const Box& box) {
    if (is_plain_container(type)) return 0;
    if (type == "uuid") return 16;
    if (type == "stsd" || type == "dref") return 8;  // version, flags and an entry count
    if (type == "iinf") {
      char version = 0;
      if (!read(box.content, std::span(&version, 1))) return std::nullopt;
      return version == 0 ? 6 : 8;
    }
    if (type == "meta") {
      // An ISO meta box has a version and flags before its children; a QuickTime one starts
      // with its handler box.
      char start[8];
      if (box.end - box.content >= 8 && read(box.content, start) && std::string_view(start + 4, 4) == "hdlr") return 0;
      return 4;
    }
    return std::nullopt;
  }

  std::optional<Box> header(std::uint64_t pos, std::uint64_t end) {
    char bytes[16];
    const std::uint64_t room = end - pos;
    if (!read(pos, std::span(bytes, 8))) return std::nullopt;
    std::uint64_t size = big_endian(bytes, 4);
    std::uint64_t header_size = 8;
    if (size == 1) {
      if (room < 16 || !read(pos, std::span(bytes, 16))) return std::nullopt;
      size = big_endian(bytes + 8, 8);
      header_size = 16;
    } else if (size == 0) {
      size = room;  // to the end of its container
    }
    if (size < header_size) return std::nullopt;
    // The libraries read a box that runs past its container as ending with it.
    size = std::min(size, room);
    type_.assign(bytes + 4, 4);
    return Box{type_, pos + header_size, pos + size};
  }

  bool read(std::uint64_t offset, std::span<char> out) {
    const bool inside = offset >= window_start_ && offset - window_start_ <= window_.size() &&
                        window_.size() - (offset - window_start_) >= out.size();
    if (!inside) {
      window_.resize(std::max(kWindowBytes, out.size()));
      window_.resize(source_.read_at(offset, window_));
      window_start_ = offset;
      if (window_.size() < out.size()) return false;
    }
    std::memcpy(out.data(), window_.data() + (offset - window_start_), out.size());
    return true;
  }

  void refuse(std::string why) {
    if (!refusal_) refusal_ = std::move(why);
  }

  ByteSource& source_;
  const std::uint64_t max_boxes_;
  std::string window_;
  std::uint64_t window_start_ = 0;
  std::string type_;
  std::uint64_t boxes_ = 0;
  std::uint64_t tracks_ = 0;
  std::uint64_t samples_ = 0;
  std::optional<std::string> refusal_;
};

// A file that starts with a box header: a size and a type of four printable characters.
// The libraries walk a file whose first box they do not know, so the check does too.
bool looks_like_bmff(std::string_view head) {
  if (head.size() < 8) return false;
  const std::uint64_t size = big_endian(head.data(), 4);
  const std::string_view type = head.substr(4, 4);
  return (size == 0 || size == 1 || size >= 8) &&
         std::all_of(type.begin(), type.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

// ---- TIFF --------------------------------------------------------------------------------

// The magic numbers after the byte order: TIFF's 42, Olympus' "RO" and "RS", Panasonic's 0x55.
bool is_tiff_magic(std::uint64_t magic) { return magic == 42 || magic == 0x4F52 || magic == 0x5352 || magic == 0x55; }

bool looks_like_tiff(std::string_view head) {
  if (head.size() < 8 || (head.substr(0, 2) != "II" && head.substr(0, 2) != "MM")) return false;
  const bool little = head[0] == 'I';
  return is_tiff_magic(little ? little_endian(head.data() + 2, 2) : big_endian(head.data() + 2, 2));
}

std::uint64_t type_size(std::uint64_t type) {
  switch (type) {
    case 1:
    case 2:
    case 6:
    case 7: return 1;  // BYTE, ASCII, SBYTE, UNDEFINED
    case 3:
    case 8: return 2;  // SHORT, SSHORT
    case 4:
    case 9:
    case 11:
    case 13: return 4;  // LONG, SLONG, FLOAT, IFD
    case 5:
    case 10:
    case 12:
    case 16:
    case 17:
    case 18: return 8;  // rationals, DOUBLE, 64-bit
    default: return 0;
  }
}

bool is_sub_ifd_tag(std::uint64_t tag) {
  return tag == 0x014A /* SubIFDs */ || tag == 0x8769 /* Exif */ || tag == 0x8825 /* GPS */ ||
         tag == 0xA005 /* Interoperability */;
}

constexpr std::uint64_t kMakerNoteTag = 0x927C;

// What every TIFF structure of one file adds up to, maker notes included.
struct TiffCounts {
  std::uint64_t ifds = 0;
  std::uint64_t tags = 0;
  std::uint64_t value_bytes = 0;
  std::uint64_t whole_size = 0;  // of the outermost structure
  std::optional<std::string> refusal;
};

// Walks the directories of the TIFF structure at the start of `source`; offsets count
// from there, and values past its end are not read by the libraries, so not counted.
class TiffWalk {
 public:
  TiffWalk(ByteSource& source, TiffCounts& counts, int nesting) : source_(source), counts_(counts), nesting_(nesting) {}

  void run() {
    char head[8];
    if (!read_exact(source_, 0, head) || !looks_like_tiff(std::string_view(head, 8))) return;
    little_ = head[0] == 'I';
    std::vector<std::uint64_t> pending = {number(head + 4, 4)};
    std::unordered_set<std::uint64_t> visited;
    while (!pending.empty() && !counts_.refusal) {
      const std::uint64_t offset = pending.back();
      pending.pop_back();
      if (offset == 0 || !visited.insert(offset).second) continue;
      directory(offset, pending);
    }
  }

 private:
  // One directory: its tags, the directories it points at, the next one in its chain.
  void directory(std::uint64_t offset, std::vector<std::uint64_t>& pending) {
    if (++counts_.ifds > kMaxIfds) return refuse(fmt::format("it has more than {} TIFF directories", kMaxIfds));
    char count_bytes[2];
    if (!read_exact(source_, offset, count_bytes)) return;
    const std::uint64_t count = number(count_bytes, 2);
    counts_.tags += count;
    if (counts_.tags > kMaxTiffTags) return refuse(fmt::format("it has more than {} TIFF tags", kMaxTiffTags));
    std::string entries(static_cast<std::size_t>(count * 12 + 4), '\0');
    const std::size_t got = source_.read_at(offset + 2, entries);
    for (std::uint64_t i = 0; i < count && (i + 1) * 12 <= got && !counts_.refusal; ++i) {
      entry(entries.data() + i * 12, pending);
    }
    if (got == entries.size()) pending.push_back(number(entries.data() + count * 12, 4));
  }

  void entry(const char* bytes, std::vector<std::uint64_t>& pending) {
    const std::uint64_t tag = number(bytes, 2);
    const std::uint64_t unit = type_size(number(bytes + 2, 2));
    const std::uint64_t count = number(bytes + 4, 4);
    const std::uint64_t length = unit * count;
    const std::uint64_t offset = length <= 4 ? 0 : number(bytes + 8, 4);
    const std::uint64_t size = source_.size();
    const bool inline_value = length <= 4;
    if (!inline_value && (offset > size || length > size - offset)) return;  // past the end: not read
    if (!inline_value) {
      counts_.value_bytes += length;
      if (counts_.value_bytes > 2 * counts_.whole_size + kValueBytesAllowance) {
        return refuse(fmt::format("its tags' values add up to {} bytes, more than its {} bytes hold",
                                  counts_.value_bytes, counts_.whole_size));
      }
    }
    if (tag == kXmpTag) {
      if (auto refused = xmp_refusal(length)) return refuse(std::move(*refused));
    }
    if (is_sub_ifd_tag(tag) && unit == 4) sub_directories(bytes, count, offset, inline_value, pending);
    if (tag == kMakerNoteTag && !inline_value) maker_note(offset, length);
  }

  void sub_directories(const char* bytes, std::uint64_t count, std::uint64_t offset, bool inline_value,
                       std::vector<std::uint64_t>& pending) {
    if (inline_value) {
      if (count == 1) pending.push_back(number(bytes + 8, 4));
      return;
    }
    std::string offsets(static_cast<std::size_t>(std::min<std::uint64_t>(count, kMaxIfds) * 4), '\0');
    const std::size_t got = source_.read_at(offset, offsets);
    for (std::size_t i = 0; i + 4 <= got; i += 4) pending.push_back(number(offsets.data() + i, 4));
  }

  // A maker note that starts with a TIFF header of its own within its first bytes (Nikon's
  // does, after "Nikon\0" and a version) holds directories with offsets from that header.
  void maker_note(std::uint64_t offset, std::uint64_t length) {
    if (nesting_ >= kMaxMakerNoteNesting) return;
    char head[32];
    const std::size_t got = source_.read_at(offset, std::span(head, std::min<std::uint64_t>(sizeof head, length)));
    for (std::size_t at = 0; at + 8 <= got; at += 2) {
      if (!looks_like_tiff(std::string_view(head + at, 8))) continue;
      PartSource note(source_, offset + at, length - at);
      TiffWalk(note, counts_, nesting_ + 1).run();
      return;
    }
  }

  std::uint64_t number(const char* bytes, std::size_t count) const {
    return little_ ? little_endian(bytes, count) : big_endian(bytes, count);
  }

  void refuse(std::string why) {
    if (!counts_.refusal) counts_.refusal = std::move(why);
  }

  ByteSource& source_;
  TiffCounts& counts_;
  const int nesting_;
  bool little_ = true;
};

// ---- RAF and MRW -------------------------------------------------------------------------

constexpr std::string_view kRafMagic = "FUJIFILMCCD-RAW ";
constexpr std::string_view kMrwMagic = std::string_view("\0MRM", 4);

// check_tiff_structure of `size` bytes at `offset`, when they lie inside the file.
std::optional<std::string> check_tiff_part(ByteSource& source, std::uint64_t offset, std::uint64_t size) {
  if (offset > source.size() || size > source.size() - offset) return std::nullopt;
  PartSource part(source, offset, size);
  return check_tiff_structure(part);
}

// A RAF names two parts the EXIF library parses as TIFF: its JPEG preview after the first
// 12 bytes (the markers and "Exif\0\0"), and the raw data's header.
std::optional<std::string> check_raf(ByteSource& source) {
  char offsets[24];
  if (!read_exact(source, 84, offsets)) return std::nullopt;
  const std::uint64_t jpeg = big_endian(offsets, 4);
  const std::uint64_t jpeg_size = big_endian(offsets + 4, 4);
  if (jpeg_size > 12) {
    if (auto refused = check_tiff_part(source, jpeg + 12, jpeg_size - 12)) return refused;
  }
  return check_tiff_part(source, big_endian(offsets + 16, 4), big_endian(offsets + 20, 4));
}

// An MRW is a chain of blocks, each a 4-byte name and a 4-byte size; the one named "\0TTW"
// holds the TIFF structure the EXIF library parses.
std::optional<std::string> check_mrw(ByteSource& source) {
  constexpr int kMaxBlocks = 64;  // a camera writes five
  std::uint64_t at = 8;
  for (int i = 0; i < kMaxBlocks; ++i) {
    char block[8];
    if (!read_exact(source, at, block)) return std::nullopt;
    const std::uint64_t size = big_endian(block + 4, 4);
    if (std::string_view(block + 1, 3) == "TTW") {
      return check_tiff_part(source, at + 8, size);
    }
    at += 8 + size;
  }
  return std::nullopt;
}

}  // namespace

std::size_t MemorySource::read_at(std::uint64_t offset, std::span<char> buffer) {
  if (offset >= bytes_.size()) return 0;
  const std::string_view part = bytes_.substr(static_cast<std::size_t>(offset), buffer.size());
  std::memcpy(buffer.data(), part.data(), part.size());
  return part.size();
}

std::optional<std::string> check_tiff_structure(ByteSource& source) {
  TiffCounts counts;
  counts.whole_size = source.size();
  TiffWalk(source, counts, 0).run();
  return std::move(counts.refusal);
}

std::optional<std::string> check_structure(ByteSource& source, MediaReader reader) {
  char head[16];
  const std::size_t got = source.read_at(0, head);
  const std::string_view start(head, got);
  if (start.starts_with(kRafMagic)) return check_raf(source);
  if (start.starts_with(kMrwMagic)) return check_mrw(source);
  if (start.starts_with("<?xpacket") || start.starts_with("<x:xmpmeta")) return xmp_refusal(source.size());
  if (looks_like_tiff(start)) return check_tiff_structure(source);
  if (looks_like_bmff(start)) return BoxWalk(source, reader).run();
  return std::nullopt;
}

std::optional<std::string> check_file_structure(const std::filesystem::path& path, MediaReader reader) {
  auto file = platform::File::open_read(path);
  if (!file) return std::nullopt;
  const auto stat = file->stat();
  if (!stat) return std::nullopt;
  FileSource source(std::move(*file), stat->size);
  return check_structure(source, reader);
}

}  // namespace quarvelline::metadata_internal
