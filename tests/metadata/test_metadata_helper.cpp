// A metadata helper for the tests: serves requests like the program does, except for files
// whose names ask it to misbehave. "abort*" aborts, "exit*" exits with status 3, "hang*"
// writes its process id to a file named like it plus ".hanging" and never answers, "garbage*" answers with a
// malformed record, and "pid*" answers with the helper's process id as the camera serial.
// Started with the argument "exit-at-start" it ends before it is ready.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "metadata/metadata.h"
#include "metadata/metadata_helper.h"

namespace {

using quarvelline::MediaMetadata;

MediaMetadata read_with_hooks(const std::filesystem::path& path) {
  const std::string name = path.filename().native();
  const auto starts = [&name](std::string_view prefix) { return name.starts_with(prefix); };
  if (starts("abort")) std::abort();
  if (starts("exit")) ::_exit(3);
  if (starts("hang")) {
    std::ofstream(path.native() + ".hanging") << ::getpid();
    for (;;) ::pause();
  }
  if (starts("garbage")) {
    // A frame of three bytes, which no record fits.
    [[maybe_unused]] const ssize_t written = ::write(1, "\3\0\0\0xyz", 7);
  }
  MediaMetadata metadata = quarvelline::read_metadata_in_process(path);
  if (starts("pid")) metadata.camera_serial = std::to_string(::getpid());
  return metadata;
}

}  // namespace

int main(int argc, char** argv) {
  // As a helper that cannot load a library it needs would.
  if (argc > 1 && std::string_view(argv[1]) == "exit-at-start") ::_exit(127);
  return quarvelline::serve_metadata_requests(0, 1, read_with_hooks);
}
