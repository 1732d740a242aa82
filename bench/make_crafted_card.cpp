// make_crafted_card: writes a card of files built to cost the metadata libraries far more than
// their size (see tests/support/crafted_media.h), for import_bench. See README.md.
//
//   make_crafted_card ROOT [COPIES]
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>

#include "support/crafted_media.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: make_crafted_card ROOT [COPIES]\n");
    return 2;
  }
  const int copies = argc == 3 ? std::atoi(argv[2]) : 2;
  try {
    const auto files = quarvelline::testing::write_crafted_card(argv[1], copies);
    std::printf("%zu files in %s\n", files.size(), (std::filesystem::path(argv[1]) / "DCIM" / "100CRAFT").c_str());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "make_crafted_card: %s\n", error.what());
    return 1;
  }
  return 0;
}
