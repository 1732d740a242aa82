// What a metadata read costs in this process, and what the same read costs when a persistent
// helper process does it and sends the record back over a pipe (the set-up that would keep a
// library abort on a crafted file from taking the application down). Prints one JSON line
// per file: microseconds per read in-process and through the helper, and the difference.
//
//   metadata_bench [--reads N] FILE...
#include <sys/wait.h>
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

namespace {

using Clock = std::chrono::steady_clock;

bool write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Buffered line reading from a pipe.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // One line of text, without its line feed; false at the end.
  bool next(std::string& line) {
    for (;;) {
      const std::size_t end = buffer_.find('\n');
      if (end != std::string::npos) {
        line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return true;
      }
      char chunk[4096];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buffer_;
};

// The helper: one path per line in, one metadata record as a JSON line out.
[[noreturn]] void serve(int in, int out) {
  LineReader lines(in);
  std::string path;
  while (lines.next(path)) {
    const auto metadata = quarvelline::extract_metadata(path);
    if (!write_all(out, metadata.serialize().dump() + "\n")) break;
  }
  std::_Exit(0);
}

struct Helper {
  pid_t pid = -1;
  int to = -1;
  int from = -1;
  LineReader replies{-1};

  static Helper start() {
    int down[2];
    int up[2];
    if (::pipe(down) != 0 || ::pipe(up) != 0) std::abort();
    const pid_t pid = ::fork();  // this benchmark has one thread: a plain fork is safe
    if (pid == 0) {
      ::close(down[1]);
      ::close(up[0]);
      serve(down[0], up[1]);
    }
    ::close(down[0]);
    ::close(up[1]);
    return Helper{pid, down[1], up[0], LineReader(up[0])};
  }
  nlohmann::json read(const std::string& path) {
    if (!write_all(to, path + "\n")) std::abort();
    std::string line;
    if (!replies.next(line)) std::abort();
    return nlohmann::json::parse(line);
  }
  void stop() const {
    ::close(to);
    ::close(from);
    ::waitpid(pid, nullptr, 0);
  }
};

}  // namespace

int main(int argc, char** argv) {
  int reads = 200;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--reads" && i + 1 < argc) {
      reads = std::atoi(argv[++i]);
      continue;
    }
    files.push_back(arg);
  }
  if (files.empty() || reads <= 0) {
    std::fprintf(stderr, "usage: metadata_bench [--reads N] FILE...\n");
    return 2;
  }

  const auto spawn_start = Clock::now();
  Helper helper = Helper::start();
  helper.read(files.front());  // the helper's libraries are initialised by its first read
  const double spawn_ms = std::chrono::duration<double, std::milli>(Clock::now() - spawn_start).count();

  for (const std::string& file : files) {
    quarvelline::extract_metadata(file);  // warm the page cache and the libraries
    // Alternate short batches of the two ways, so a change in the machine's load touches both.
    Clock::duration in_process_total{};
    Clock::duration helper_total{};
    for (int done = 0; done < reads;) {
      const int batch = std::min(10, reads - done);
      const auto a = Clock::now();
      for (int i = 0; i < batch; ++i) quarvelline::extract_metadata(file);
      const auto b = Clock::now();
      for (int i = 0; i < batch; ++i) helper.read(file);
      helper_total += Clock::now() - b;
      in_process_total += b - a;
      done += batch;
    }
    const double in_process = std::chrono::duration<double, std::micro>(in_process_total).count() / reads;
    const double through_helper = std::chrono::duration<double, std::micro>(helper_total).count() / reads;
    nlohmann::ordered_json line;
    line["file"] = std::filesystem::path(file).filename().string();
    line["in_process_us"] = in_process;
    line["helper_us"] = through_helper;
    line["overhead_us"] = through_helper - in_process;
    line["helper_start_ms"] = spawn_ms;
    std::printf("%s\n", line.dump().c_str());
  }
  helper.stop();
  return 0;
}
