#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "engine_test_helpers.h"
#include "pipeline/copier/partial_file.h"
#include "support/bytes.h"
#include "support/temp_dir.h"

namespace quarvelline {
namespace {

using namespace std::chrono_literals;
using testing::bytes_of;
using testing::kMiB;
using testing::read_file;
using testing::TempDir;
using testing::Watchdog;

// Another program getting at a copy while it is written and read back.
struct Intrusion {
  const char* name;
  std::function<void(const std::filesystem::path&)> act;
  bool changes_the_copy;
};

void open_and(const std::filesystem::path& path, int flags, const std::function<void(int)>& then) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  then(fd);
  ::close(fd);
}

TEST(ReadBackWhileWriting, ACopyOpenedByAnyoneElseIsNotProvenAndTheyAreLetThrough) {
  Watchdog watchdog("opened while written", 30s);  // well under the system's 45 s lease break
  const Intrusion intrusions[] = {
      {"opened to be read", [](const auto& path) { open_and(path, O_RDONLY, [](int) {}); }, false},
      {"one byte written into a window already read back",
       [](const auto& path) { open_and(path, O_WRONLY, [](int fd) { EXPECT_EQ(::pwrite(fd, "!", 1, 10), 1); }); },
       true},
      {"cut short", [](const auto& path) { EXPECT_EQ(::truncate(path.c_str(), 1000), 0); }, true},
  };
  for (const Intrusion& intrusion : intrusions) {
    SCOPED_TRACE(intrusion.name);
    TempDir dir;
    const auto target = dir / "clip.mov";
    const std::string content = bytes_of(6 * kMiB, 8);
    const auto bytes = std::as_bytes(std::span(content));
    auto file = PartialFile::create(target, 1);
    ASSERT_TRUE(file);
    file->read_back_while_writing(kMiB);
    // Three windows: the first is on the device and read back, under the lease.
    for (std::size_t at = 0; at < 3 * kMiB; at += kMiB) ASSERT_TRUE(file->write(bytes.subspan(at, kMiB)));
    ASSERT_TRUE(file->holds_lease());

    std::atomic<bool> done{false};
    std::jthread other([&] {
      intrusion.act(file->temp_path());
      done = true;
    });
    // The writer looks at its lease between writes; the other program waits until then.
    while (!done) {
      file->poll_lease();
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_FALSE(file->holds_lease());
    for (std::size_t at = 3 * kMiB; at < content.size(); at += kMiB) ASSERT_TRUE(file->write(bytes.subspan(at, kMiB)));

    auto committed = std::move(*file).commit(CommitMode::Replace);
    ASSERT_TRUE(committed);
    // Unproven, so the verifier reads the whole copy back after the commit and sees the change.
    EXPECT_FALSE(committed->read_back);
    EXPECT_EQ(read_file(target) != content, intrusion.changes_the_copy);
  }
}

}  // namespace
}  // namespace quarvelline
