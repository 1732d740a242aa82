// A metadata helper for the tests: serves requests like the program does, except for files
// whose names ask it to misbehave. "abort*" aborts, "exit*" exits with status 3, "hang*"
// writes its process id to a file named like it plus ".hanging" and never answers, "spin*"
// computes for ever, "garbage*" answers with a malformed record, "alloc*" allocates 384 MiB
// and answers "allocated" as the camera serial when that worked, and "pid*"
// answers with the helper's process id as the camera serial; "hold*" maps and touches as much
// memory as its bound lets it, holds it for half a second and answers how many MiB it got
// as the camera serial. Started with the argument "exit-at-start" it ends before it is
// ready. With QUARVELLINE_TEST_HELPER_LOG set, each request's path is appended to that file.
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "metadata/metadata.h"
#include "metadata/metadata_helper.h"

namespace {

using quarvelline::MetadataRead;

constexpr std::size_t kLargeAllocation = std::size_t{384} << 20;

// Maps 4 MiB pieces until the address-space bound refuses one, and touches them.
std::size_t hold_what_the_bound_allows() {
  constexpr std::size_t kPiece = std::size_t{4} << 20;
  std::vector<void*> pieces;
  for (;;) {
    void* piece = ::mmap(nullptr, kPiece, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (piece == MAP_FAILED) break;
    std::memset(piece, 1, kPiece);
    pieces.push_back(piece);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (void* piece : pieces) ::munmap(piece, kPiece);
  return pieces.size() * 4;
}

MetadataRead read_with_hooks(const std::filesystem::path& path) {
  if (const char* log = std::getenv("QUARVELLINE_TEST_HELPER_LOG"))
    std::ofstream(log, std::ios::app) << path.native() << '\n';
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
  if (starts("hold")) read.metadata.camera_serial = std::to_string(hold_what_the_bound_allows());
  return read;
}

}  // namespace

int main(int argc, char** argv) {
  // As a helper that cannot load a library it needs would.
  if (argc > 1 && std::string_view(argv[1]) == "exit-at-start") ::_exit(127);
  return quarvelline::serve_metadata_requests(0, 1, read_with_hooks);
}
