/*
 * Checks that the recording date and camera maker are found in H.264 byte streams. The helpers
 * build a stream from the inside out: entries form an MDPM block, the block becomes a user-data
 * message, and messages are wrapped in an SEI unit that can stand beside other units. A table then
 * runs find_mdpm() on each stream and compares both fields, with damaged and foreign data expected
 * to give empty ones.
 */
#include "metadata/avchd_date.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "support/photos.h"

namespace quarvelline {
namespace {

using metadata_internal::find_mdpm;
using metadata_internal::MdpmFields;
using testing::local_time;

using namespace std::string_literals;

// The `s` suffix matters wherever a literal holds a zero byte: without it this string would stop
// before the 0x00 and keep 11 of its 16 bytes.
const std::string kMdpmId = "\x17\xee\x8c\x60\xf8\x4d\x11\xd9\x8c\xd6\x08\x00\x20\x0c\x9a\x66"s;

// An MDPM block: the entry count, then each entry's tag and four bytes.
std::string mdpm(std::initializer_list<std::pair<unsigned char, std::string>> entries) {
  // The helper does not check lengths, so each value passed in must be four bytes long.
  std::string block = kMdpmId + "MDPM" + static_cast<char>(entries.size());
  for (const auto& [tag, value] : entries) block += static_cast<char>(tag) + value;
  return block;
}

// One SEI message: type 5 (unregistered user data), its size, its payload.
std::string user_data(const std::string& payload) {
  std::string message = "\x05"s;
  std::size_t size = payload.size();
  // The size is written as one 0xFF for each full 255 and then the rest, which may be zero: 341
  // becomes 0xFF and 86.
  for (; size >= 255; size -= 255) message += '\xFF';
  return message + static_cast<char>(size) + payload;
}

// An SEI NAL unit behind a start code, with the emulation prevention bytes an encoder adds.
std::string sei_nal(const std::string& messages) {
  std::string nal = "\x00\x00\x00\x01\x06"s;
  int zeros = 0;
  for (const char c : messages + "\x80") {
    // After two zero bytes a value of 3 or less could pass for a start code, so 0x03 goes in
    // first: 17 00 00 02 becomes 17 00 00 03 02. The cast keeps bytes from 0x80 up from counting
    // as negative where char is signed.
    if (zeros >= 2 && static_cast<unsigned char>(c) <= 3) {
      nal += '\x03';
      zeros = 0;
    }
    nal += c;
    zeros = c == '\0' ? zeros + 1 : 0;
  }
  return nal;
}

const std::string kSps = "\x00\x00\x00\x01\x67\x42\xc0\x0a"s;
// The last four bytes are a start code with no unit behind it, so a stream ending in this slice
// also ends that way.
const std::string kSlice = "\x00\x00\x01\x65\x88\x84\x00\x00\x00\x01"s;

// 2024-05-17 10:03:09 at +09:00, then a maker code (Sony's) and a model code.
const std::string kDate = "\x12\x20\x24\x05"s;
// Decimal digits are stored as hex digits, and the day leads this entry: 17, then 10:03:09. The
// date entry holds only year and month, so a full date needs both.
const std::string kTime = "\x17\x10\x03\x09"s;
const std::string kMaker = "\x01\x08\x30\x01"s;

TEST(AvchdDate, FindsTheMdpmDateAndMakerOfAnAccessUnit) {
  const auto recorded = local_time(2024, 5, 17, 10, 3, 9);
  const MdpmFields sony{recorded, "SONY"};
  const MdpmFields undated{std::nullopt, std::nullopt};
  const std::string encoder_note = user_data(std::string(16, '\x42') + "x264 - core 164");
  // The block has 21 bytes of header, four entries of 5 bytes and 300 of padding, 341 in all. Its
  // first entry has a tag that must be skipped.
  const std::string long_block = mdpm({{0x13, "\x01\x02\x03\x04"s}, {0x18, kDate}, {0x19, kTime}, {0xe0, kMaker}}) +
                                 std::string(300, '\x55');  // a size written as 0xFF and a rest
  // The fields are independent: a maker survives a missing time, and maker and date may come from
  // different SEI units. The day that does not exist is 30 February 2023.
  const struct {
    const char* name;
    std::string stream;
    MdpmFields expected;
  } cases[] = {
      {"date, time and maker entries",
       kSps + sei_nal(user_data(mdpm({{0x18, kDate}, {0x19, kTime}, {0xe0, kMaker}}))) + kSlice, sony},
      {"after another user-data message, in a long block", sei_nal(encoder_note + user_data(long_block)) + kSlice,
       sony},
      {"zero bytes escaped in the stream",
       sei_nal(user_data(mdpm({{0x18, kDate}, {0x19, "\x17\x00\x00\x02"s}}))),
       {local_time(2024, 5, 17, 0, 0, 2), std::nullopt}},
      {"in the second of two SEI units",
       sei_nal(encoder_note) + sei_nal(user_data(mdpm({{0x18, kDate}, {0x19, kTime}}))),
       {recorded, std::nullopt}},
      {"the other makers' codes",
       sei_nal(user_data(mdpm({{0x18, kDate}, {0x19, kTime}, {0xe0, "\x01\x03\x00\x00"s}}))),
       {recorded, "Panasonic"}},
      {"Canon", sei_nal(user_data(mdpm({{0xe0, "\x10\x11\x00\x00"s}}))), {std::nullopt, "Canon"}},
      {"JVC", sei_nal(user_data(mdpm({{0xe0, "\x11\x04\x00\x00"s}}))), {std::nullopt, "JVC"}},
      {"an unknown maker code",
       sei_nal(user_data(mdpm({{0x18, kDate}, {0x19, kTime}, {0xe0, "\x77\x77\x00\x00"s}}))),
       {recorded, std::nullopt}},
      {"a maker without a date, then a date",
       sei_nal(user_data(mdpm({{0xe0, kMaker}}))) + sei_nal(user_data(mdpm({{0x18, kDate}, {0x19, kTime}}))), sony},
      {"no time entry after the date",
       sei_nal(user_data(mdpm({{0x18, kDate}, {0xe0, kMaker}}))),
       {std::nullopt, "SONY"}},
      {"an unset date (0xFF)", sei_nal(user_data(mdpm({{0x18, "\xff\xff\xff\xff"s}, {0x19, "\xff\xff\xff\xff"s}}))),
       undated},
      {"a day that does not exist",
       sei_nal(user_data(mdpm({{0x18, "\x12\x20\x23\x02"s}, {0x19, "\x30\x10\x00\x00"s}}))), undated},
      {"a time entry cut short", sei_nal(user_data(mdpm({{0x18, kDate}}) + "\x19\x17"s)), undated},
      {"a maker entry cut short", sei_nal(user_data(kMdpmId + "MDPM\x01\xe0\x01\x08"s)), undated},
      {"another UUID", sei_nal(user_data(std::string(16, '\x11') + "MDPM\x02\x18"s + kDate + "\x19" + kTime)), undated},
      {"a message larger than its unit", "\x00\x00\x01\x06\x05\xF0"s + kMdpmId + "MDPM", undated},
      {"the block in a slice, not an SEI", "\x00\x00\x01\x65\x05\x1e"s + mdpm({{0x18, kDate}, {0x19, kTime}}), undated},
      {"nothing", "", undated},
  };
  for (const auto& c : cases) {
    const MdpmFields found = find_mdpm(c.stream);
    EXPECT_EQ(found.date_time, c.expected.date_time) << c.name;
    EXPECT_EQ(found.camera_make, c.expected.camera_make) << c.name;
  }
}

}  // namespace
}  // namespace quarvelline
