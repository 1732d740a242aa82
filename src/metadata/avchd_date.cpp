#include "metadata/avchd_date.h"

#include <cstddef>
#include <string>

#include "metadata/internal_date.h"

namespace quarvelline::metadata_internal {

namespace {

constexpr unsigned kSeiNalType = 6;
constexpr unsigned kUserDataUnregistered = 5;
// The user-data UUID 17ee8c60-f84d-11d9-8cd6-0800200c9a66, then "MDPM".
constexpr std::string_view kMdpmPrefix{"\x17\xee\x8c\x60\xf8\x4d\x11\xd9\x8c\xd6\x08\x00\x20\x0c\x9a\x66MDPM", 20};
// The date entry (zone, century, year, month) and the time entry right after it (day,
// hour, minute, second); an entry is a tag byte and four data bytes.
constexpr unsigned char kDateTag = 0x18;
constexpr unsigned char kTimeTag = 0x19;
constexpr std::size_t kEntryBytes = 5;

unsigned byte_at(std::string_view bytes, std::size_t pos) { return static_cast<unsigned char>(bytes[pos]); }

std::optional<int> bcd(unsigned value) {
  const unsigned high = value >> 4;
  const unsigned low = value & 0x0F;
  if (high > 9 || low > 9) return std::nullopt;
  return static_cast<int>(high * 10 + low);
}

// `date` and `time` are the four data bytes of the two entries.
std::optional<LocalDateTime> bcd_date_time(std::string_view date, std::string_view time) {
  const auto century = bcd(byte_at(date, 1));
  const auto year = bcd(byte_at(date, 2));
  const auto month = bcd(byte_at(date, 3));
  const auto day = bcd(byte_at(time, 0));
  const auto hour = bcd(byte_at(time, 1));
  const auto minute = bcd(byte_at(time, 2));
  const auto second = bcd(byte_at(time, 3));
  if (!century || !year || !month || !day || !hour || !minute || !second) return std::nullopt;
  return local_date_time(*century * 100 + *year, *month, *day, *hour, *minute, *second);
}

// The maker entry: a code of the maker, then one of the model.
constexpr unsigned char kMakerTag = 0xE0;

std::optional<std::string> maker_name(std::string_view value) {
  switch (byte_at(value, 0) << 8 | byte_at(value, 1)) {
    case 0x0103: return "Panasonic";
    case 0x0108: return "SONY";
    case 0x1011: return "Canon";
    case 0x1104: return "JVC";
    default: return std::nullopt;
  }
}

// `block` follows "MDPM": an entry count, then the entries in ascending tag order.
MdpmFields mdpm_block_fields(std::string_view block) {
  MdpmFields fields;
  if (block.empty()) return fields;
  const unsigned count = byte_at(block, 0);
  std::size_t pos = 1;
  for (unsigned i = 0; i < count && pos + kEntryBytes <= block.size(); ++i, pos += kEntryBytes) {
    const unsigned tag = byte_at(block, pos);
    if (tag == kMakerTag && !fields.camera_make) fields.camera_make = maker_name(block.substr(pos + 1, 4));
    if (tag != kDateTag || fields.date_time) continue;
    const std::size_t time = pos + kEntryBytes;
    if (time + kEntryBytes > block.size() || byte_at(block, time) != kTimeTag) continue;
    fields.date_time = bcd_date_time(block.substr(pos + 1, 4), block.substr(time + 1, 4));
  }
  return fields;
}

// A payload type or size: a run of 0xFF bytes, each adding 255, and the byte that ends it.
std::optional<std::size_t> read_sei_number(std::string_view rbsp, std::size_t& pos) {
  std::size_t value = 0;
  while (pos < rbsp.size()) {
    const unsigned byte = byte_at(rbsp, pos++);
    value += byte;
    if (byte != 0xFF) return value;
  }
  return std::nullopt;
}

// `rbsp` is an SEI NAL unit's payload without its header byte and emulation prevention.
void read_sei_mdpm(std::string_view rbsp, MdpmFields& found) {
  std::size_t pos = 0;
  // The last byte holds the stop bit, not a message.
  while (pos + 1 < rbsp.size() && !found.date_time) {
    const auto type = read_sei_number(rbsp, pos);
    const auto size = type ? read_sei_number(rbsp, pos) : std::nullopt;
    if (!size || *size > rbsp.size() - pos) return;
    const std::string_view payload = rbsp.substr(pos, *size);
    pos += *size;
    if (*type != kUserDataUnregistered || !payload.starts_with(kMdpmPrefix)) continue;
    found.fill_missing(mdpm_block_fields(payload.substr(kMdpmPrefix.size())));
  }
}

// The payload of a NAL unit with each emulation prevention byte (a 3 after two zeros) removed.
std::string unescape(std::string_view nal) {
  std::string rbsp;
  rbsp.reserve(nal.size());
  int zeros = 0;
  for (const char c : nal) {
    if (zeros >= 2 && c == '\x03') {
      zeros = 0;
      continue;
    }
    zeros = c == '\0' ? zeros + 1 : 0;
    rbsp.push_back(c);
  }
  return rbsp;
}

constexpr std::string_view kStartCode{"\0\0\1", 3};

}  // namespace

MdpmFields find_mdpm(std::string_view annex_b) {
  MdpmFields found;
  std::size_t start = annex_b.find(kStartCode);
  while (start != std::string_view::npos && !found.date_time) {
    const std::size_t begin = start + kStartCode.size();
    const std::size_t next = annex_b.find(kStartCode, begin);
    std::string_view nal =
        annex_b.substr(begin, next == std::string_view::npos ? std::string_view::npos : next - begin);
    // Zero bytes before the next start code belong to it, not to this unit.
    while (!nal.empty() && nal.back() == '\0') nal.remove_suffix(1);
    if (!nal.empty() && (byte_at(nal, 0) & 0x1F) == kSeiNalType) read_sei_mdpm(unescape(nal.substr(1)), found);
    start = next;
  }
  return found;
}

}  // namespace quarvelline::metadata_internal
