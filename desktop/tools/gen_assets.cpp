// gen_assets DIST FALLBACK OUTPUT
// Writes OUTPUT, the C++ source of frontend_assets(), from the front end's build output in
// DIST; when DIST does not exist (the page has not been built yet) from FALLBACK instead.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "desktop/tools/asset_pack.h"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  if (argc != 4) {
    std::fprintf(stderr, "usage: gen_assets DIST FALLBACK OUTPUT\n");
    return 2;
  }
  const fs::path dist = argv[1];
  std::error_code ec;
  const fs::path source = fs::is_directory(dist, ec) ? dist : fs::path(argv[2]);
  if (source != dist) {
    std::fprintf(stderr,
                 "gen_assets: %s does not exist; the program gets the page that says the front end "
                 "was not built\n",
                 dist.c_str());
  }

  auto assets = quarvelline::pack_folder(source);
  if (!assets) {
    std::fprintf(stderr, "gen_assets: %s\n", assets.error().c_str());
    return 1;
  }
  auto table = quarvelline::make_asset_table(*assets);
  if (!table) {
    std::fprintf(stderr, "gen_assets: %s\n", table.error().c_str());
    return 1;
  }

  const fs::path output = argv[3];
  const fs::path temporary = output.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << quarvelline::asset_table_source(*assets, table->seed(), source.filename().string());
    if (!out.flush()) {
      std::fprintf(stderr, "gen_assets: cannot write %s\n", temporary.c_str());
      return 1;
    }
  }
  fs::rename(temporary, output, ec);
  if (ec) {
    std::fprintf(stderr, "gen_assets: cannot write %s: %s\n", output.c_str(), ec.message().c_str());
    return 1;
  }
  return 0;
}
