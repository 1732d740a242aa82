// Kills a process that imports (deleting the verified card files) and saves the
// configuration at random moments, restarts, and checks that nothing was lost: every card
// file is still on the card or present, intact and listed in a manifest in every
// destination; manifests, registry, configuration and its backup read; no temporary file
// survives the restart. The child is a fork of this test: it runs what the application
// runs (start-up, then a card import that deletes and a registry update, with the
// configuration saved over and over meanwhile). The seed is printed;
// QUARVELLINE_CRASH_SEED replays one.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/app_core.h"
#include "config/config.h"
#include "pipeline/content_index.h"
#include "pipeline/destination_reservations.h"
#include "pipeline/manifest.h"
#include "pipeline/run_pipeline.h"
#include "platform/file.h"
#include "registry/manifest_registry.h"
#include "registry/record_import.h"
#include "support/bytes.h"
#include "support/fuse_volume.h"
#include "support/temp_dir.h"

namespace quarvelline {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kKills = 60;
const fs::path kMemoryBacked = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
constexpr int kMaxRounds = 200;

struct CardFile {
  fs::path path;
  std::string hash;
};

AppConfig configuration(const std::vector<fs::path>& destinations, std::uint32_t retention_days) {
  AppConfig config = AppConfig::built_in();
  const CopyToDirectory first = std::get<CopyToDirectory>(config.auto_import.steps.at(0));
  config.auto_import.steps.clear();
  for (const auto& destination : destinations) {
    CopyToDirectory step = first;
    step.destination_root = destination.string();
    step.path_template = "{original_filename}.{original_extension}";
    config.auto_import.steps.emplace_back(step);
  }
  config.auto_import.auto_delete_after_verify = true;
  config.general.log_retention_days = retention_days;
  return config;
}

// Tells the test each state the run enters, one byte per state, through a pipe.
class StateSignal : public ProgressReporter {
 public:
  explicit StateSignal(int fd) : fd_(fd) {}
  void emit_progress(const PipelineStatus& status) noexcept override {
    if (status.state == last_) return;
    last_ = status.state;
    const auto byte = static_cast<char>(status.state);
    (void)!::write(fd_, &byte, 1);
  }

 private:
  int fd_;
  PipelineState last_ = PipelineState::Idle;
};

// The application's start-up as far as files go: what crashes left behind is removed, the
// registry is loaded (an unreadable one would be kept aside).
void start_up(const fs::path& data, const std::vector<fs::path>& destinations) {
  std::ostringstream ignored;
  remove_crash_leftovers(data, destinations, ignored);
  (void)ManifestRegistry::load(data / kRegistryFile);
}

// The child's whole life: start-up, one card import that deletes the verified card files,
// the registry update, and configuration saves all through it. Never returns.
[[noreturn]] void child_main(const fs::path& data, const fs::path& card, const std::vector<fs::path>& destinations,
                             int states_fd) {
  fs::create_directories(data);
  start_up(data, destinations);
  SharedManifestRegistry registry;
  registry.registry = ManifestRegistry::load(data / kRegistryFile);

  std::atomic<bool> importing{true};
  std::thread saver([&] {
    std::uint32_t days = 30;
    do {
      days = days == 30 ? 31 : 30;
      if (!configuration(destinations, days).save(data / kConfigFile)) ::_exit(3);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } while (importing.load());
  });
  const AppConfig config = configuration(destinations, 30);
  const DeletePolicy policy{
      .source_root = card, .confirm_delete_callback = {}, .auto_delete = true, .confirm_before_delete = false};
  const ImportContext context{std::make_shared<DestinationReservations>(), std::make_shared<ContentIndex>(), 1};
  StateSignal reporter(states_fd);
  const std::atomic<bool> cancel{false};
  const PipelineRunResult result = run_pipeline({.source = card,
                                                 .config = config.auto_import,
                                                 .delete_policy = policy,
                                                 .source_info = SourceInfo{card.string(), std::nullopt},
                                                 .context = context},
                                                reporter, cancel);
  record_import_in_registry(registry, data / kRegistryFile, result.records, config.auto_import, {});
  importing = false;
  saver.join();
  for (const auto& error : result.errors) std::cerr << error.file << ": " << error.message << '\n';
  // No exit handlers: this is a copy of the test process.
  ::_exit(result.state == PipelineState::Complete ? 0 : 1);
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

class CrashConsistency : public ::testing::Test {
 protected:
  void SetUp() override {
    data = dir / "data";
    card = dir / "card";
    fs::create_directories(card / "DCIM" / "100TEST");
    destinations.push_back(dir / "local");
    fs::create_directories(destinations.back());
    if (!testing::fuse_unavailable()) {
      volume = std::make_unique<testing::FuseVolume>(testing::VolumeKind::ExFat, 128, kMemoryBacked);
      destinations.push_back(volume->root() / "Photos");
    } else {
      destinations.push_back(dir / "second");
    }
    fs::create_directories(destinations.back());

    const char* replay = std::getenv("QUARVELLINE_CRASH_SEED");
    seed = replay != nullptr ? std::stoull(replay) : std::random_device{}();
    std::cout << "crash-consistency seed " << seed << " (replay with QUARVELLINE_CRASH_SEED=" << seed << ")\n";
    random.seed(seed);
  }

  struct Child {
    pid_t pid = -1;
    int states = -1;  // read end of the child's state signals
  };

  Child spawn_child() const {
    std::cout.flush();
    std::cerr.flush();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      child_main(data, card, destinations, fds[1]);
    }
    ::close(fds[1]);
    return Child{pid, fds[0]};
  }

  static int finish(const Child& child) {
    const int status = wait_for(child.pid);
    ::close(child.states);
    return status;
  }

  // Waits until the child enters `state` (or ends); false when it ended first.
  static bool wait_for_state(const Child& child, PipelineState state) {
    char byte = 0;
    while (::read(child.states, &byte, 1) == 1) {
      if (static_cast<PipelineState>(byte) == state) return true;
    }
    return false;
  }

  // A few new shots on the card: JPEGs, some with their RAW file beside them.
  void add_shots() {
    const int shots = std::uniform_int_distribution<int>(1, 3)(random);
    for (int i = 0; i < shots; ++i) {
      const int n = next_shot++;
      std::vector<std::string> names = {fmt::format("IMG_{:04}.JPG", n)};
      if (random() % 2 == 0) names.push_back(fmt::format("IMG_{:04}.CR2", n));
      for (const auto& name : names) {
        const std::size_t size = std::uniform_int_distribution<std::size_t>(1000, 400'000)(random);
        std::string content(size, '\0');
        for (char& c : content) c = static_cast<char>(random());
        const fs::path path = card / "DCIM" / "100TEST" / name;
        testing::write_file(path, content);
        files.push_back(CardFile{path, testing::file_hash(path)});
      }
    }
  }

  // What a restart must find, whatever moment the kill hit.
  void check_after_restart(const std::string& when) {
    SCOPED_TRACE(when);
    for (const auto& destination : destinations) {
      for (const auto& entry : fs::recursive_directory_iterator(destination)) {
        const std::string name = entry.path().filename().string();
        EXPECT_EQ(name.find(".partial-"), std::string::npos) << entry.path();
        EXPECT_FALSE(name.starts_with(kManifestRoomPrefix)) << entry.path();
        if (entry.is_regular_file() && name != kManifestFileName) {
          EXPECT_GT(entry.file_size(), 0u) << "an empty name placeholder was left: " << entry.path();
        }
      }
    }
    for (const auto& entry : fs::directory_iterator(data)) {
      const std::string name = entry.path().filename().string();
      EXPECT_EQ(name.find(".tmp-"), std::string::npos) << entry.path();
      EXPECT_EQ(name.find(".bad-"), std::string::npos) << "the registry was unreadable: " << entry.path();
    }
    if (fs::exists(data / "config.json")) {
      EXPECT_TRUE(AppConfig::load_file(data / "config.json")) << "config.json";
      auto backup = AppConfig::load_file(data / "config.json.bak");
      EXPECT_TRUE(backup && fs::exists(data / "config.json.bak")) << "config.json.bak";
    }
    if (fs::exists(data / "manifest_registry.json")) {
      auto text = platform::read_file(data / "manifest_registry.json");
      ASSERT_TRUE(text);
      EXPECT_TRUE(parse_registry(*text)) << *text;
    }

    std::vector<std::vector<ImportSession>> manifests;
    for (const auto& destination : destinations) {
      auto sessions = read_manifest(destination);
      ASSERT_TRUE(sessions) << sessions.error();
      manifests.push_back(std::move(*sessions));
    }
    for (const auto& file : files) {
      if (fs::exists(file.path)) {
        EXPECT_EQ(copy_hash(file.path), file.hash) << "changed on the card: " << file.path;
        continue;
      }
      for (std::size_t d = 0; d < destinations.size(); ++d) {
        EXPECT_TRUE(listed_and_intact(destinations[d], manifests[d], file))
            << file.path << " is gone from the card but not safe in " << destinations[d];
      }
    }
  }

  bool listed_and_intact(const fs::path& root, const std::vector<ImportSession>& sessions, const CardFile& file) {
    for (const auto& session : sessions) {
      for (const auto& entry : session.files) {
        if (entry.source != file.path.string() || entry.blake3_hash != file.hash) continue;
        if (copy_hash(root / entry.destination) == file.hash) return true;
      }
    }
    return false;
  }

  // Files are only ever replaced whole (a new inode) or written anew, so a file whose
  // identity, size and time are unchanged since it was hashed still has that hash.
  std::string copy_hash(const fs::path& path) {
    const auto info = platform::stat(path);
    if (!info) return {};
    const auto key = std::make_tuple(info->device, info->inode, info->size, info->modified);
    auto found = hashes.find(key);
    if (found == hashes.end()) found = hashes.emplace(key, testing::file_hash(path)).first;
    return found->second;
  }

  // In memory: a kill is not a power cut, so the disk's flushes only cost time here.
  testing::TempDir dir{kMemoryBacked};
  fs::path data;
  fs::path card;
  std::vector<fs::path> destinations;
  std::unique_ptr<testing::FuseVolume> volume;
  std::uint64_t seed = 0;
  std::mt19937_64 random;
  std::vector<CardFile> files;
  int next_shot = 1;
  std::map<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::chrono::system_clock::time_point>, std::string>
      hashes;
};

TEST_F(CrashConsistency, KilledImportsAndSavesLoseNothing) {
  // One whole run gives the span over which kills are spread.
  add_shots();
  const auto started = Clock::now();
  ASSERT_EQ(finish(spawn_child()), 0);
  const auto whole_run = std::max<std::chrono::microseconds>(
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started), std::chrono::milliseconds(20));
  check_after_restart("after a whole run");

  // Half of the kills fall anywhere in a run; the other half shortly after the run enters
  // one of its phases, so the short ones (deleting, the manifest lines) are hit too.
  const PipelineState phases[] = {PipelineState::Copying, PipelineState::Verifying, PipelineState::Cleaning,
                                  PipelineState::Complete};
  int kills = 0;
  for (int round = 0; round < kMaxRounds && kills < kKills; ++round) {
    add_shots();
    const bool in_phase = random() % 2 == 0;
    const PipelineState phase = phases[random() % std::size(phases)];
    const auto delay = std::chrono::microseconds(
        std::uniform_int_distribution<std::int64_t>(0, in_phase ? 3000 : whole_run.count() * 6 / 5)(random));
    const Child child = spawn_child();
    if (!in_phase || wait_for_state(child, phase)) std::this_thread::sleep_for(delay);
    ::kill(child.pid, SIGKILL);
    const int status = finish(child);
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) ++kills;

    start_up(data, destinations);  // the restart
    check_after_restart(fmt::format("round {} (seed {}): killed {} us after {}", round, seed, delay.count(),
                                    in_phase ? pipeline_state_name(phase) : "the start"));
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_GE(kills, kKills);

  // The re-run finishes the work: every card file copied, listed and deleted.
  ASSERT_EQ(finish(spawn_child()), 0);
  check_after_restart("after the final run");
  for (const auto& file : files) EXPECT_FALSE(fs::exists(file.path)) << file.path;
}

}  // namespace
}  // namespace quarvelline
