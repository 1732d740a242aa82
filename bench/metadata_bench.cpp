// What a metadata read costs in this process, and what the same read costs through the
// application's helper processes (MetadataHelperPool, with this program as its own helper, as
// the application does). Prints one JSON line per file: microseconds per read in-process and
// through the helper, their difference, and the milliseconds of the first read through a
// fresh pool (starting the helper, setting its libraries up, one read). --helper names another
// program to start as the helper, such as the application itself.
//
//   metadata_bench [--reads N] [--helper PROGRAM] FILE...
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "metadata/metadata.h"
#include "metadata/metadata_helper.h"

namespace {

using Clock = std::chrono::steady_clock;

double elapsed_ms(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quarvelline;
  if (argc > 1 && argv[1] == kMetadataHelperArgument) return serve_metadata_requests(STDIN_FILENO, STDOUT_FILENO);

  int reads = 200;
  MetadataHelperCommand helper{"/proc/self/exe", {"metadata_bench", std::string(kMetadataHelperArgument)}};
  std::vector<std::filesystem::path> files;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--reads" && i + 1 < argc) {
      reads = std::atoi(argv[++i]);
      continue;
    }
    if (arg == "--helper" && i + 1 < argc) {
      helper.program = argv[++i];
      continue;
    }
    files.emplace_back(arg);
  }
  if (files.empty() || reads <= 0) {
    std::fprintf(stderr, "usage: metadata_bench [--reads N] [--helper PROGRAM] FILE...\n");
    return 2;
  }

  for (const auto& file : files) {
    read_metadata_in_process(file);  // warm the page cache and this process's libraries
    const auto start = Clock::now();
    MetadataHelperPool pool(helper, {.max_helpers = 1});
    pool.read(file);
    const double first_read_ms = elapsed_ms(start);

    // Alternate short batches of the two ways, so a change in the machine's load touches both.
    Clock::duration in_process_total{};
    Clock::duration helper_total{};
    for (int done = 0; done < reads;) {
      const int batch = std::min(10, reads - done);
      const auto a = Clock::now();
      for (int i = 0; i < batch; ++i) read_metadata_in_process(file);
      const auto b = Clock::now();
      for (int i = 0; i < batch; ++i) pool.read(file);
      helper_total += Clock::now() - b;
      in_process_total += b - a;
      done += batch;
    }
    const double in_process = std::chrono::duration<double, std::micro>(in_process_total).count() / reads;
    const double through_helper = std::chrono::duration<double, std::micro>(helper_total).count() / reads;
    nlohmann::ordered_json line;
    line["file"] = file.filename().string();
    line["in_process_us"] = in_process;
    line["helper_us"] = through_helper;
    line["overhead_us"] = through_helper - in_process;
    line["first_read_ms"] = first_read_ms;
    std::printf("%s\n", line.dump().c_str());
  }
  return 0;
}
