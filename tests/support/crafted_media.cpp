/*
 * Builds media files in memory from the inside out: a box or directory needs the size of its
 * content, so the content is finished first and then wrapped. The BMFF builders nest box and
 * full_box, the TIFF-based ones go through tiff, whose offsets count from its own header wherever
 * it is embedded. Two functions then alter a finished file in place, and the card writers put the
 * results on disk.
 */
#include "support/crafted_media.h"

#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace quarvelline::testing {

namespace {

// Writes the lowest `bytes` bytes of the value, most significant first: 258 in two bytes gives 01
// 02. Higher bytes are dropped silently, so the caller must pick a width that fits.
void put_big_endian(std::string& out, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

void put_little_endian(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

std::string big_endian(std::uint64_t value, int bytes) {
  std::string out;
  put_big_endian(out, value, bytes);
  return out;
}

// Brands are four characters each, padded with a space where needed as in "crx ", since a reader
// splits the list by position. The zero between them is the minor version.
std::string file_type(std::string_view brand, std::string_view compatible) {
  return box("ftyp", std::string(brand) + big_endian(0, 4) + std::string(compatible));
}

// One video track of `samples` samples of one byte each, all in one chunk at offset 8.
std::string track(int id, std::uint32_t samples) {
  const std::string header = full_box(
      "tkhd", 0,
      big_endian(0, 8) + big_endian(id, 4) + std::string(4, '\0') + big_endian(1000, 4) + std::string(60, '\0'));
  const std::string media_header =
      full_box("mdhd", 0, big_endian(0, 8) + big_endian(1000, 4) + big_endian(1000, 4) + std::string(4, '\0'));
  const std::string handler = full_box("hdlr", 0, std::string(4, '\0') + "vide" + std::string(12, '\0') + "v\0");
  // The fixed part of a video sample entry: data reference 1, then a picture of 64 by 48. The zero
  // runs keep these fields at the positions a reader expects.
  const std::string entry = std::string(6, '\0') + big_endian(1, 2) + std::string(16, '\0') + big_endian(64, 2) +
                            big_endian(48, 2) + std::string(50, '\0');
  // The tables describe the samples by runs, so their size does not depend on `samples`. The
  // sample size table gives one common size of 1 and a count, with no list after it, and the
  // timing and chunk tables have one entry each. That is how 2.5 million samples fit in a few
  // hundred bytes.
  const std::string table = box(
      "stbl", full_box("stsd", 0, big_endian(1, 4) + box("mp4v", entry)) +
                  full_box("stts", 0, big_endian(1, 4) + big_endian(samples, 4) + big_endian(1, 4)) +
                  full_box("stsc", 0, big_endian(1, 4) + big_endian(1, 4) + big_endian(samples, 4) + big_endian(1, 4)) +
                  full_box("stsz", 0, big_endian(1, 4) + big_endian(samples, 4)) +
                  full_box("stco", 0, big_endian(1, 4) + big_endian(8, 4)));
  const std::string media =
      box("mdia", media_header + handler + box("minf", full_box("vmhd", 0, std::string(8, '\0')) + table));
  return box("trak", header + media);
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A failed open is caught here too, since writing to a stream that did not open leaves it in a
  // failed state.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// TIFF field types. A tag's count is in units of its type: bytes for kUndefined and kAscii,
// four-byte integers for kLong.
constexpr std::uint16_t kUndefined = 7;
constexpr std::uint16_t kAscii = 2;
constexpr std::uint16_t kLong = 4;

}  // namespace

// The size includes the eight header bytes, so an empty box says 8. It is a 32-bit field, so
// header and content together must stay below 4 GiB.
std::string box(std::string_view type, std::string_view content) {
  return big_endian(8 + content.size(), 4) + std::string(type) + std::string(content);
}

std::string full_box(std::string_view type, std::uint8_t version, std::string_view content) {
  // The version takes the top byte and the 24 flag bits stay zero: version 1 gives 01 00 00 00.
  return box(type, big_endian(std::uint64_t{version} << 24, 4) + std::string(content));
}

namespace {

// `depth` empty boxes, each inside the one before: the headers alone, outermost first.
std::string chain(int depth, std::string_view outer_type, std::string_view inner_type) {
  std::string out;
  for (int level = 0; level < depth; ++level) {
    // A box spans its own header and all those inside it, so a depth of 3 gives sizes 24, 16 and
    // 8. Writing the headers in one pass avoids calling box for each level, which would copy the
    // growing content every time.
    put_big_endian(out, 8 * static_cast<std::uint64_t>(depth - level), 4);
    out += level % 2 == 0 ? outer_type : inner_type;
  }
  return out;
}

}  // namespace

std::string nested_cr3(int depth, std::string_view type) {
  return file_type("crx ", "crx isom") + chain(depth, type, type);
}

std::string nested_heif(int depth) {
  const std::string handler = full_box("hdlr", 0, std::string(4, '\0') + "pict" + std::string(13, '\0'));
  // The chain sits beside the handler inside the meta box. It starts with "iprp" at level 0 and
  // alternates with "ipco" from there.
  return file_type("heic", "mif1heic") + full_box("meta", 0, handler + chain(depth, "iprp", "ipco"));
}

std::string tracks_mp4(int tracks, std::uint32_t samples) {
  std::string movie =
      full_box("mvhd", 0, big_endian(0, 8) + big_endian(1000, 4) + big_endian(1000, 4) + std::string(80, '\0'));
  // Track numbers start at 1 because zero is not a valid track ID in this format.
  for (int i = 0; i < tracks; ++i) movie += track(i + 1, samples);
  return file_type("isom", "isommp41") + box("moov", movie) + box("mdat", std::string(16, '\0'));
}

std::string cr3_with_exif(std::string_view exif) {
  // Canon's metadata box: a uuid box holding CMT1 (IFD0) among others.
  const std::string canon_uuid = "\x85\xc0\xb6\x87\x82\x0f\x11\xe0\x81\x11\xf4\xce\x46\x2b\x6a\x48";
  // A uuid box is identified by the 16 bytes that open its content, so they must come before the
  // CMT1 box.
  return file_type("crx ", "crx isom") + box("moov", box("uuid", canon_uuid + box("CMT1", exif)));
}

// The directory ends at 14 + 12 * tags bytes, which callers rely on to compute where their values
// go. A `size` smaller than that cuts nothing off. Values are stored as four little-endian bytes,
// so a short lands in the first two, where TIFF wants it.
std::string tiff(const std::vector<TiffTag>& tags, std::size_t size, std::uint32_t next) {
  std::string out = "II*";
  out.push_back('\0');
  put_little_endian(out, 8, 4);
  put_little_endian(out, tags.size(), 2);
  for (const TiffTag& tag : tags) {
    put_little_endian(out, tag.tag, 2);
    put_little_endian(out, tag.type, 2);
    put_little_endian(out, tag.count, 4);
    put_little_endian(out, tag.value, 4);
  }
  put_little_endian(out, next, 4);
  if (out.size() < size) out.resize(size, '\0');
  return out;
}

std::string shared_value_nef(int tags, std::size_t size) {
  // The first byte after the directory. For 255 tags it is 3074, so in a 4 MiB file each tag
  // claims 4,191,230 bytes, over 1 GB if every value is copied. `size` must exceed this offset, or
  // the count below wraps round.
  const auto value = static_cast<std::uint32_t>(8 + 2 + 12 * tags + 4);
  std::vector<TiffTag> entries;
  for (int i = 0; i < tags; ++i) {
    entries.push_back(
        {static_cast<std::uint16_t>(0xC000 + i), kUndefined, static_cast<std::uint32_t>(size) - value, value});
  }
  return tiff(entries, size);
}

std::string chained_tiff(int directories) {
  constexpr std::uint32_t kDirectoryBytes = 2 + 12 + 4;
  std::string out = tiff({{0x0100, 3, 1, 16}}, 0, directories > 1 ? 8 + kDirectoryBytes : 0);
  for (int i = 1; i < directories; ++i) {
    // Directories take 18 bytes each, so they start at 8, 26, 44 and so on. With three, the first
    // points to 26, the second to 44, and the last holds 0 to end the chain.
    const std::uint32_t next = i + 1 < directories ? 8 + kDirectoryBytes * (i + 1) : 0;
    // Only the first directory keeps the TIFF header; the eight header bytes are cut from the
    // others so that the offsets above hold.
    const std::string directory = tiff({{0x0100, 3, 1, 16}}, 0, next).substr(8);
    out += directory;
  }
  return out;
}

std::string nikon_maker_note_nef(int tags, std::size_t value_size) {
  // The maker note's own TIFF: its directory at 8, the shared value after it.
  const auto value = static_cast<std::uint32_t>(8 + 2 + 12 * tags + 4);
  std::vector<TiffTag> entries;
  for (int i = 0; i < tags; ++i) {
    entries.push_back(
        {static_cast<std::uint16_t>(0x0100 + i), kUndefined, static_cast<std::uint32_t>(value_size), value});
  }
  // The length is given because the prefix contains zero bytes, which would otherwise end the
  // string early. Offsets inside the note count from the TIFF header after these ten bytes, not
  // from the start of the file.
  std::string note = std::string("Nikon\0\x02\x10\0\0", 10) + tiff(entries, value + value_size);

  // IFD0 at 8: Make and the Exif pointer; the Exif directory, the make and the note follow.
  constexpr std::uint32_t kExif = 8 + 2 + 2 * 12 + 4;
  // The offsets work out to 38 for the Exif directory, 56 for the make and 62 for the note. They
  // hold only while the pieces are appended in that order with those sizes.
  constexpr std::uint32_t kMake = kExif + 2 + 12 + 4;
  constexpr std::uint32_t kNote = kMake + 6;
  std::string out = tiff({{0x010F, kAscii, 6, kMake}, {0x8769, kLong, 1, kExif}});
  out += tiff({{0x927C, kUndefined, static_cast<std::uint32_t>(note.size()), kNote}}).substr(8);
  out += std::string("NIKON\0", 6);
  return out + note;
}

std::string raf(std::string_view preview_tiff, std::string_view raw_tiff) {
  std::string out = "FUJIFILMCCD-RAW 0201FF383501";
  out.resize(84, '\0');
  // The preview starts right after the header: 84 bytes, then six 4-byte fields, make 108. The raw
  // part follows the preview, so a preview TIFF of 100 bytes gives a size of 112 and puts the raw
  // part at 220.
  const std::uint32_t preview = 108;
  const auto preview_size = static_cast<std::uint32_t>(12 + preview_tiff.size());
  put_big_endian(out, preview, 4);
  put_big_endian(out, preview_size, 4);
  put_big_endian(out, 0, 8);  // the raw data's header, unused here
  put_big_endian(out, preview + preview_size, 4);
  put_big_endian(out, raw_tiff.size(), 4);
  return out + std::string("\xFF\xD8\xFF\xE1\0\0Exif\0\0", 12) + std::string(preview_tiff) + std::string(raw_tiff);
}

std::string mrw(std::string_view tiff) {
  std::string out("\0MRM", 4);
  // Counts what follows the first eight bytes: the PRD header and its 16 bytes, the TTW header and
  // the TIFF. The TIFF itself therefore starts at byte 40.
  put_big_endian(out, 8 + 16 + 8 + tiff.size(), 4);
  out += std::string("\0PRD", 4) + big_endian(16, 4) + std::string(16, '\0');
  out += std::string("\0TTW", 4) + big_endian(tiff.size(), 4);
  return out + std::string(tiff);
}

std::string xmp_packet(std::size_t size) {
  const std::string head =
      "<?xpacket begin=\"\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?><x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
      "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description rdf:about=\"\" "
      "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:subject><rdf:Bag>";
  const std::string tail = "</rdf:Bag></dc:subject></rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end=\"w\"?>";
  const std::string item = "<rdf:li>x</rdf:li>";
  std::string out = head;
  while (out.size() + item.size() + tail.size() <= size) out += item;
  // Fills the gap left when no further item fits, fewer than 18 spaces, to reach the exact size.
  // `size` must cover at least the head and the tail, or this unsigned count wraps round.
  out.append(size - out.size() - tail.size(), ' ');
  return out + tail;
}

std::string xmp_tiff(std::size_t size) {
  constexpr std::uint16_t kByte = 1;
  const std::string packet = xmp_packet(size);
  // With a single tag the directory ends at 26, exactly where the packet is appended.
  return tiff({{0x02BC, kByte, static_cast<std::uint32_t>(size), 8 + 2 + 12 + 4}}) + packet;
}

std::string many_boxes_cr3(int count) {
  std::string children;
  // Empty boxes take eight bytes each and lie side by side, so this file is wide where the nested
  // ones are deep.
  for (int i = 0; i < count; ++i) children += box("free", "");
  return file_type("crx ", "crx isom") + box("moov", children);
}

std::string box_past_its_container(std::string bytes) {
  std::size_t type_size = 0;
  // The first box's size is also the offset of the second box; for nested_cr3 that is 24. The
  // unsigned cast keeps bytes above 127 from being sign-extended. Only the declared size is
  // replaced, so the file keeps its length.
  for (int i = 0; i < 4; ++i) type_size = (type_size << 8) | static_cast<unsigned char>(bytes[i]);
  bytes.replace(type_size, 4, big_endian(0x7FFFFFF0, 4));
  return bytes;
}

// The type is at bytes 4 to 7 and its replacement has the same length, so the sizes and offsets in
// the file still hold.
std::string unknown_first_box(std::string bytes) { return bytes.replace(4, 4, "junk"); }

namespace {

std::vector<std::filesystem::path> write_kinds(const std::filesystem::path& folder,
                                               const std::vector<std::pair<std::string, std::string>>& kinds,
                                               int copies) {
  std::filesystem::create_directories(folder);
  std::vector<std::filesystem::path> files;
  int number = 0;
  for (int copy = 0; copy < copies; ++copy) {
    for (const auto& [extension, bytes] : kinds) {
      char name[32];
      // The number runs on across kinds and copies, so two kinds with the same extension cannot
      // overwrite each other. With six kinds, the second copy starts at CRAFT_0007.
      std::snprintf(name, sizeof name, "CRAFT_%04d.%s", ++number, extension.c_str());
      files.push_back(folder / name);
      write_file(files.back(), bytes);
    }
  }
  return files;
}

}  // namespace

std::vector<std::filesystem::path> write_walked_card(const std::filesystem::path& root, int copies) {
  return write_kinds(root / "DCIM" / "101CRAFT",
                     {
                         {"CR3", box_past_its_container(nested_cr3(20'000))},
                         {"HEIC", unknown_first_box(nested_heif(20'000))},
                         {"RAF", raf(shared_value_nef(255, 4 << 20), "")},
                         {"MRW", mrw(shared_value_nef(255, 4 << 20))},
                         {"NEF", xmp_tiff(4 << 20)},
                         {"CR3", many_boxes_cr3(200'000)},
                     },
                     copies);
}

std::vector<std::filesystem::path> write_crafted_card(const std::filesystem::path& root, int copies) {
  // Numbering restarts for each card, so the separate folder lets both cards share one root
  // without clashing names.
  return write_kinds(root / "DCIM" / "100CRAFT",
                     {
                         {"CR3", nested_cr3(20'000)},
                         {"HEIC", nested_heif(20'000)},
                         {"NEF", shared_value_nef(255, 4 << 20)},
                         {"MP4", tracks_mp4(16, 2'500'000)},
                     },
                     copies);
}

}  // namespace quarvelline::testing
