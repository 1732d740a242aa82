// A metadata helper for the tests: serves requests like the program does, except for files
// whose names ask it to misbehave. "abort*" aborts, "exit*" exits with status 3, "hang*"
// writes its process id to a file named like it plus ".hanging" and never answers, "spin*"
// computes for ever, "garbage*" answers with a malformed record, "alloc*" allocates 384 MiB
// and answers "allocated" as the camera serial when that worked, and "pid*"
// answers with the helper's process id as the camera serial. Started with the argument
// "exit-at-start" it ends before it is ready.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "metadata/metadata.h"
#include "metadata/metadata_helper.h"

namespace {

using quarvelline::MetadataRead;

constexpr std::size_t kLargeAllocation = std::size_t{384} << 20;

MetadataRead read_with_hooks(const std::filesystem::path& path) {
  const std::string name = path.filename().native();
  const auto starts = [&name](std::string_view prefix) { return name.starts_with(prefix); };
  if (starts("abort")) std::abort();
  if (starts("exit")) ::_exit(3);
  if (starts("hang")) {
    std::ofstream(path.native() + ".hanging") << ::getpid();
    for (;;) ::pause();
  }
  if (starts("spin")) {
    volatile unsigned long turns = 0;
    for (;;) turns = turns + 1;
  }
  if (starts("garbage")) {
    // A frame of three bytes, which no record fits.
    [[maybe_unused]] const ssize_t written = ::write(1, "\3\0\0\0xyz", 7);
  }
  MetadataRead read = quarvelline::read_metadata_in_process(path);
  if (starts("alloc")) {
    auto* block = static_cast<volatile char*>(std::malloc(kLargeAllocation));
    if (block != nullptr) {
      block[kLargeAllocation - 1] = 1;  // used, so the allocation is not optimised away
      read.metadata.camera_serial = "allocated";
    }
    std::free(const_cast<char*>(block));
  }
  if (starts("pid")) read.metadata.camera_serial = std::to_string(::getpid());
  return read;
}

}  // namespace

int main(int argc, char** argv) {
  // As a helper that cannot load a library it needs would.
  if (argc > 1 && std::string_view(argv[1]) == "exit-at-start") ::_exit(127);
  return quarvelline::serve_metadata_requests(0, 1, read_with_hooks);
}
