// make_crafted_card: writes a card of files built to cost the metadata libraries far more than
// their size (see tests/support/crafted_media.h), or a card to compare them with, for
// import_bench. See README.md.
//
//   make_crafted_card ROOT [COPIES [SET]]
//
// SET: "checked" (the default: shapes the structure checks always refused, COPIES of each of
// four kinds), "walked" (shapes refused since the checks walk where the libraries walk, COPIES
// of each of six kinds), "stalled" (COPIES NEF files, which keep import_bench's helper busy
// until a bound stops it when QUARVELLINE_BENCH_STALL=NEF), "shots" (COPIES shots of a dated
// JPEG with a NEF and an MP4 of its name, the NEF and MP4 stalled likewise), "ordinary" (COPIES
// files of the fixtures: a JPEG, a NEF, an MP4 and a HEIF in turn).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/crafted_media.h"

namespace fs = std::filesystem;

namespace {

const fs::path kFixtures = QUARVELLINE_FIXTURES_DIR;

fs::path copy_fixture(const char* fixture, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(kFixtures / fixture, to, fs::copy_options::overwrite_existing);
  return to;
}

std::string read_fixture(const char* fixture) {
  std::ifstream in(kFixtures / fixture, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The JPEG fixture with an Exif segment: Make "Acme" and DateTimeOriginal 2024:05:17 14:03:09.
fs::path write_dated_jpeg(const fs::path& to) {
  namespace t = quarvelline::testing;
  constexpr std::uint16_t kAscii = 2;
  constexpr std::uint16_t kLong = 4;
  std::string tiff = t::tiff({{0x010F, kAscii, 5, 38}, {0x8769, kLong, 1, 44}});  // 38 bytes
  tiff += std::string("Acme\0\0", 6);
  tiff += t::tiff({{0x9003, kAscii, 20, 62}}).substr(8);  // the Exif directory at 44, 18 bytes
  tiff += std::string("2024:05:17 14:03:09\0", 20);
  const std::size_t segment = 2 + 6 + tiff.size();
  std::string jpeg = "\xFF\xD8\xFF\xE1";
  jpeg += static_cast<char>(segment >> 8);
  jpeg += static_cast<char>(segment & 0xFF);
  jpeg += std::string("Exif\0\0", 6) + tiff + read_fixture("still.jpg").substr(2);
  fs::create_directories(to.parent_path());
  std::ofstream(to, std::ios::binary | std::ios::trunc) << jpeg;
  return to;
}

std::string numbered(const char* stem, int number, const char* extension) {
  char name[48];
  std::snprintf(name, sizeof name, "%s_%04d.%s", stem, number, extension);
  return name;
}

std::vector<fs::path> write_set(const fs::path& root, int copies, const std::string& set) {
  namespace t = quarvelline::testing;
  if (set == "checked") return t::write_crafted_card(root, copies);
  if (set == "walked") return t::write_walked_card(root, copies);
  const fs::path folder = root / "DCIM" / "100BENCH";
  std::vector<fs::path> files;
  for (int i = 1; i <= copies; ++i) {
    if (set == "stalled") {
      files.push_back(copy_fixture("raw.NEF", folder / numbered("STALL", i, "NEF")));
    } else if (set == "shots") {
      files.push_back(write_dated_jpeg(folder / numbered("SHOT", i, "JPG")));
      files.push_back(copy_fixture("raw.NEF", folder / numbered("SHOT", i, "NEF")));
      files.push_back(copy_fixture("clip_offset.mp4", folder / numbered("SHOT", i, "MP4")));
    } else if (set == "ordinary") {
      static const char* const kFiles[][2] = {
          {"still.jpg", "JPG"}, {"raw.NEF", "NEF"}, {"clip_offset.mp4", "MP4"}, {"still.HEIC", "HEIC"}};
      const auto& [fixture, extension] = kFiles[(i - 1) % 4];
      files.push_back(copy_fixture(fixture, folder / numbered("FILE", i, extension)));
    } else {
      throw std::runtime_error("unknown set " + set);
    }
  }
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr, "usage: make_crafted_card ROOT [COPIES [checked|walked|stalled|shots|ordinary]]\n");
    return 2;
  }
  const int copies = argc >= 3 ? std::atoi(argv[2]) : 2;
  const std::string set = argc == 4 ? argv[3] : "checked";
  try {
    const auto files = write_set(argv[1], copies, set);
    std::printf("%zu files in %s\n", files.size(), files.empty() ? argv[1] : files.front().parent_path().c_str());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "make_crafted_card: %s\n", error.what());
    return 1;
  }
  return 0;
}
