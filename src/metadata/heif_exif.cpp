/*
 * Walks the boxes in the leading bytes of the file to turn the Exif item into a plain byte range.
 * locate_heif_exif takes the first meta box, collects its iinf and iloc children, gets the item's
 * number from exif_item_id and its place from item_range, then steps over the item's own prefix.
 * All parsing goes through Reader, whose failure is sticky: a short read gives zero or an empty
 * view, so several fields can be read before ok() is tested once.
 */
#include "metadata/heif_exif.h"

#include <vector>

namespace quarvelline::metadata_internal {

namespace {

// A bounds-checked big-endian reader over one box's content.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}

  bool ok() const { return ok_; }
  std::size_t position() const { return pos_; }
  std::string_view rest() const { return ok_ ? data_.substr(pos_) : std::string_view{}; }

  // Bytes 0x01 0x02 give 258. A width of zero consumes nothing and gives 0, which item_range
  // relies on for absent fields; a width above 8 would not fit the result and fails the reader.
  std::uint64_t number(unsigned bytes) {
    if (!ok_ || bytes > 8 || data_.size() - pos_ < bytes) {
      ok_ = false;
      return 0;
    }
    std::uint64_t value = 0;
    for (unsigned i = 0; i < bytes; ++i) value = (value << 8) | static_cast<unsigned char>(data_[pos_ + i]);
    pos_ += bytes;
    return value;
  }
  std::string_view bytes(std::size_t count) {
    if (!ok_ || data_.size() - pos_ < count) {
      ok_ = false;
      return {};
    }
    const std::string_view out = data_.substr(pos_, count);
    pos_ += count;
    return out;
  }

 private:
  std::string_view data_;
  // Never passes data_.size(), so the subtraction in the bounds tests cannot wrap.
  std::size_t pos_ = 0;
  bool ok_ = true;
};

struct Box {
  std::string_view type;
  std::string_view content;
};

// The next box of `reader`, or nothing at the end or on a malformed size.
std::optional<Box> next_box(Reader& reader) {
  if (reader.rest().size() < 8) return std::nullopt;
  std::uint64_t size = reader.number(4);
  const std::string_view type = reader.bytes(4);
  std::uint64_t header = 8;
  // A size of 1 means the real size follows as 64 bits, which makes the header 16 bytes; 0 means
  // the box runs to the end of the enclosing data.
  if (size == 1) {
    size = reader.number(8);
    header = 16;
  } else if (size == 0) {
    size = header + reader.rest().size();
  }
  // The size counts the header, so the two are compared before the subtraction: size 24 with an
  // 8-byte header leaves 16 bytes of content.
  if (!reader.ok() || size < header || size - header > reader.rest().size()) return std::nullopt;
  return Box{type, reader.bytes(static_cast<std::size_t>(size - header))};
}

std::optional<std::uint64_t> exif_item_id(std::string_view iinf) {
  Reader reader(iinf);
  const auto version = reader.number(1);
  reader.number(3);
  const std::uint64_t count = reader.number(version == 0 ? 2 : 4);
  for (std::uint64_t i = 0; i < count && reader.ok(); ++i) {
    const auto infe = next_box(reader);
    if (!infe || infe->type != "infe") return std::nullopt;
    Reader entry(infe->content);
    const auto entry_version = entry.number(1);
    entry.number(3);
    // Entries before version 2 carry no four-character item type to compare.
    if (entry_version < 2) continue;
    const std::uint64_t id = entry.number(entry_version == 2 ? 2 : 4);
    entry.number(2);  // protection index
    if (entry.bytes(4) == "Exif" && entry.ok()) return id;
  }
  return std::nullopt;
}

// The file range of item `id` when it is stored in the file as one extent.
std::optional<ByteRange> item_range(std::string_view iloc, std::uint64_t id) {
  Reader reader(iloc);
  const auto version = reader.number(1);
  reader.number(3);
  const auto sizes = reader.number(2);
  // Each width is four bits: 0x4400 gives 4-byte offsets and lengths and no base offset.
  const unsigned offset_size = static_cast<unsigned>(sizes >> 12) & 0xF;
  const unsigned length_size = static_cast<unsigned>(sizes >> 8) & 0xF;
  const unsigned base_offset_size = static_cast<unsigned>(sizes >> 4) & 0xF;
  const unsigned index_size = version >= 1 ? static_cast<unsigned>(sizes) & 0xF : 0;
  const std::uint64_t count = reader.number(version < 2 ? 2 : 4);
  for (std::uint64_t i = 0; i < count && reader.ok(); ++i) {
    const std::uint64_t item = reader.number(version < 2 ? 2 : 4);
    const std::uint64_t method = version >= 1 ? reader.number(2) & 0xF : 0;
    reader.number(2);  // data reference index
    const std::uint64_t base = reader.number(base_offset_size);
    const std::uint64_t extents = reader.number(2);
    std::optional<ByteRange> first;
    // The extents of unwanted items are read too, because the next item's entry begins right after
    // them.
    for (std::uint64_t e = 0; e < extents && reader.ok(); ++e) {
      reader.number(index_size);
      const std::uint64_t offset = reader.number(offset_size);
      const std::uint64_t length = reader.number(length_size);
      if (e == 0) first = ByteRange{base + offset, length};
    }
    if (!reader.ok()) return std::nullopt;
    if (item != id) continue;
    // Only data stored in the file itself, in one piece.
    if (method != 0 || extents != 1 || !first || first->offset < base) return std::nullopt;
    return first;
  }
  return std::nullopt;
}

}  // namespace

std::optional<ByteRange> locate_heif_exif(std::string_view head) {
  Reader file(head);
  std::optional<std::string_view> meta;
  // A box that runs past the end of `head` stops the walk, so a meta box behind it is not found.
  while (auto box = next_box(file)) {
    if (box->type == "meta") {
      meta = box->content;
      break;
    }
  }
  if (!meta || meta->size() < 4) return std::nullopt;
  Reader children(meta->substr(4));  // a full box: version and flags first
  std::optional<std::string_view> iinf;
  std::optional<std::string_view> iloc;
  while (auto box = next_box(children)) {
    if (box->type == "iinf") iinf = box->content;
    if (box->type == "iloc") iloc = box->content;
  }
  if (!iinf || !iloc) return std::nullopt;
  const auto id = exif_item_id(*iinf);
  if (!id) return std::nullopt;
  const auto item = item_range(*iloc, *id);
  // The item starts with the offset of the TIFF header behind a 4-byte field.
  if (!item || item->length < 4 || item->offset > head.size() || head.size() - item->offset < 4) return std::nullopt;
  Reader prefix(head.substr(static_cast<std::size_t>(item->offset), 4));
  // With 6 in the field, skip is 10: an item at 1000 of length 500 gives offset 1010 and length
  // 490. Only the field itself has to lie within `head`; the TIFF data may lie beyond it.
  const std::uint64_t skip = 4 + prefix.number(4);
  if (skip > item->length) return std::nullopt;
  return ByteRange{item->offset + skip, item->length - skip};
}

}  // namespace quarvelline::metadata_internal
