#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "metadata/internal_wire.h"
#include "metadata/metadata.h"
#include "metadata/metadata_helper.h"
#include "support/crafted_media.h"
#include "support/photos.h"
#include "support/temp_dir.h"
#include "util/log.h"

namespace quarvelline {
namespace {

using namespace std::chrono_literals;
using testing::fixture;
using testing::local_time;
using testing::names_only;
using testing::TempDir;

MetadataHelperCommand test_helper() { return {QUARVELLINE_TEST_HELPER, {}}; }

// A copy of a fixture under `name`, which the test helper's hooks look at.
std::filesystem::path copy_as(const TempDir& dir, const std::string& from, const std::string& name) {
  const std::filesystem::path to = dir / name;
  std::filesystem::copy_file(fixture(from), to);
  return to;
}

std::size_t warnings(const log::ScopedCapture& capture) {
  std::size_t count = 0;
  for (const log::Record& record : capture.records()) count += record.level == log::Level::Warn ? 1 : 0;
  return count;
}

std::string helper_pid(MetadataHelperPool& pool, const TempDir& dir) {
  if (!std::filesystem::exists(dir / "pid.jpg")) copy_as(dir, "still.jpg", "pid.jpg");
  return pool.read(dir / "pid.jpg").metadata.camera_serial.value_or("");
}

// True once process `pid` has ended within `patience`: gone, or a zombie not yet reaped
// whose other threads are gone too (until they are, its files may still be open).
bool ends_within(const std::string& pid, std::chrono::seconds patience) {
  const auto until = std::chrono::steady_clock::now() + patience;
  for (;;) {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string fields;
    if (!std::getline(stat, fields)) return true;
    std::error_code gone;
    const auto threads = std::distance(std::filesystem::directory_iterator("/proc/" + pid + "/task", gone), {});
    if (fields.find(") Z ") != std::string::npos && threads <= 1) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(1ms);
  }
}

TEST(MetadataWire, CarriesEveryFieldExactlyAndRefusesAnythingElse) {
  MediaMetadata full = names_only("IMG\xEF\xBF\xBD_1", "JPG");
  full.date_time = local_time(2024, 5, 17, 14, 3, 9) + 123'456us;
  full.camera_make = "Acme \"Falcon\"";
  full.camera_model = std::string("nul\0inside", 10);
  full.camera_serial = "";
  full.lens_model = "\xE2\x82\xAC 50mm";
  full.artist = " Jo ";
  full.copyright = std::string(100, 'c');
  full.iso = 4'294'967'295u;
  full.focal_length = "50.0 mm";
  MediaMetadata old = names_only("", "");
  old.date_time = local_time(1601, 1, 1, 0, 0, 0);
  const MetadataRead refused(names_only("DEEP", "CR3"), "its boxes are nested more than 32 deep");
  for (const MetadataRead& read :
       {MetadataRead(full), MetadataRead(names_only("clip", "mov")), MetadataRead(old), refused}) {
    EXPECT_EQ(metadata_internal::decode_metadata(metadata_internal::encode_metadata(read)), read);
  }

  const std::string bytes = metadata_internal::encode_metadata(full);
  for (std::size_t size = 0; size < bytes.size(); ++size) {
    EXPECT_EQ(metadata_internal::decode_metadata(bytes.substr(0, size)), std::nullopt) << size;
  }
  EXPECT_EQ(metadata_internal::decode_metadata(bytes + '\0'), std::nullopt);
  std::string bad_flag = bytes;
  bad_flag[0] = 2;
  EXPECT_EQ(metadata_internal::decode_metadata(bad_flag), std::nullopt);

  // Texts no reader gives: not UTF-8 (a lone continuation byte, a cut sequence, a surrogate),
  // or a file's text longer than its cap.
  const auto with = [](auto change) {
    MetadataRead read(names_only("IMG_0001", "JPG"));
    change(read);
    return metadata_internal::encode_metadata(read);
  };
  const std::string refusals[] = {
      with([](MetadataRead& r) { r.metadata.camera_make = "Ac\x84me"; }),
      with([](MetadataRead& r) { r.metadata.original_filename = "IMG\xC2"; }),
      with([](MetadataRead& r) { r.metadata.original_extension = "\xED\xA0\x80"; }),
      with([](MetadataRead& r) { r.failure = "bad \xFF"; }),
      with([](MetadataRead& r) { r.metadata.artist = std::string(MAX_TEXT_FIELD_BYTES + 1, 'a'); }),
  };
  for (const std::string& refusal : refusals) EXPECT_EQ(metadata_internal::decode_metadata(refusal), std::nullopt);
}

// One persistent helper reads what this process reads, names that are not UTF-8 included.
TEST(MetadataHelper, ReadsWhatThisProcessReads) {
  TempDir dir;
  const std::vector<std::filesystem::path> files = {fixture("still.jpg"),
                                                    fixture("still.HEIC"),
                                                    fixture("raw.NEF"),
                                                    fixture("kyocera.RAW"),
                                                    fixture("clip.mov"),
                                                    fixture("clip_offset.mp4"),
                                                    copy_as(dir, "still.jpg", "caf\xe9 \xff.jpg"),
                                                    copy_as(dir, "clip.mov", "line\nbreak.mov"),
                                                    dir / "missing.jpg",
                                                    dir.path()};
  log::ScopedCapture capture;
  MetadataHelperPool pool(test_helper(), {.max_helpers = 1});
  const std::string pid = helper_pid(pool, dir);
  ASSERT_FALSE(pid.empty());
  EXPECT_NE(pid, std::to_string(::getpid()));
  for (const auto& file : files) EXPECT_EQ(pool.read(file), read_metadata_in_process(file)) << file;
  EXPECT_EQ(helper_pid(pool, dir), pid);
  EXPECT_EQ(warnings(capture), 0u);
}

// A helper that dies or answers nonsense costs that file its metadata, and only that file.
TEST(MetadataHelper, AFileThatBreaksTheHelperGetsItsNamesOnlyOnce) {
  struct Case {
    std::string name;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"abort", "the metadata helper was killed by signal SIGABRT"},
      {"exit", "the metadata helper exited with status 3"},
      {"garbage", "the metadata helper sent a malformed answer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::filesystem::path bad = copy_as(dir, "still.jpg", c.name + "\xff.jpg");
    const std::filesystem::path good = fixture("still.jpg");
    const MetadataRead names(names_only(c.name + "\xEF\xBF\xBD", "jpg"), c.cause);
    log::ScopedCapture capture;
    MetadataHelperPool pool(test_helper(), {.max_helpers = 1});

    EXPECT_EQ(pool.read(bad), names);
    ASSERT_EQ(warnings(capture), 1u);
    EXPECT_EQ(capture.records().back().message,
              "Metadata of " + (dir / c.name).string() + "\xEF\xBF\xBD.jpg not read: " + c.cause);
    EXPECT_EQ(pool.read(good), read_metadata_in_process(good));

    // The same file is not sent again: the helper that answers stays the same.
    const std::string pid = helper_pid(pool, dir);
    EXPECT_EQ(pool.read(bad), names);
    EXPECT_EQ(helper_pid(pool, dir), pid);
    EXPECT_EQ(warnings(capture), 1u);

    // Once the file has changed it is another file, and is read again.
    std::ofstream(bad, std::ios::app).put('\0');
    EXPECT_EQ(pool.read(bad), names);
    EXPECT_EQ(warnings(capture), 2u);
    EXPECT_EQ(pool.read(good), read_metadata_in_process(good));
  }
}

TEST(MetadataHelper, AHelperPastItsDeadlineIsKilledAndReplaced) {
  TempDir dir;
  const std::filesystem::path hang = copy_as(dir, "still.jpg", "hang.jpg");
  log::ScopedCapture capture;
  MetadataHelperPool pool(test_helper(), {.deadline = 3s, .max_helpers = 1});
  const std::string pid = helper_pid(pool, dir);

  const std::string cause = "no answer within 3 s; the metadata helper was stopped";
  EXPECT_EQ(pool.read(hang), MetadataRead(names_only("hang", "jpg"), cause));
  ASSERT_EQ(warnings(capture), 1u);
  EXPECT_EQ(capture.records().back().message, "Metadata of " + hang.string() + " not read: " + cause);
  EXPECT_NE(::kill(std::stoi(pid), 0), 0) << "the hung helper still runs";
  EXPECT_EQ(pool.read(fixture("raw.NEF")), read_metadata_in_process(fixture("raw.NEF")));
  EXPECT_NE(helper_pid(pool, dir), pid);
}

// A helper that dies between two requests is replaced; the next file is not blamed for it.
TEST(MetadataHelper, AHelperKilledWhileIdleIsReplaced) {
  TempDir dir;
  log::ScopedCapture capture;
  MetadataHelperPool pool(test_helper(), {.max_helpers = 1});
  const std::string pid = helper_pid(pool, dir);
  ASSERT_EQ(::kill(std::stoi(pid), SIGKILL), 0);
  ASSERT_TRUE(ends_within(pid, 30s));

  EXPECT_EQ(pool.read(fixture("clip.mov")), read_metadata_in_process(fixture("clip.mov")));
  EXPECT_EQ(warnings(capture), 0u);
  EXPECT_NE(helper_pid(pool, dir), pid);
}

// A card of crafted files costs each read no more than the structure checks: every file is
// refused, with its reason, before a library sees it, through a helper as in this process.
TEST(MetadataHelper, RefusesACraftedCardBeforeAnyLibrarySeesIt) {
  TempDir dir;
  const std::vector<std::filesystem::path> files = testing::write_crafted_card(dir.path(), 1);
  const std::vector<MetadataRead> expected = {
      {names_only("CRAFT_0001", "CR3"), "its boxes are nested more than 32 deep"},
      {names_only("CRAFT_0002", "HEIC"), "its boxes are nested more than 32 deep"},
      {names_only("CRAFT_0003", "NEF"), "its tags' values add up to 12573690 bytes, more than its 4194304 bytes hold"},
      {names_only("CRAFT_0004", "MP4"), "its tracks declare 2500000 samples in 6612 bytes"},
  };
  ASSERT_EQ(files.size(), expected.size());
  log::ScopedCapture capture;
  MetadataHelperPool pool(test_helper(), {.max_helpers = 1});
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(pool.read(files[i]), expected[i]) << files[i];
    EXPECT_EQ(read_metadata_in_process(files[i]), expected[i]) << files[i];
  }
  // The shapes that passed before the checks walked where the libraries walk.
  for (const std::filesystem::path& file : testing::write_walked_card(dir.path(), 1)) {
    const MetadataRead read = pool.read(file);
    EXPECT_TRUE(read.failure && read.failure->starts_with("it")) << file << ": " << read.failure.value_or("read");
    EXPECT_EQ(read.metadata, names_only(file.stem().string(), file.extension().string().substr(1)));
  }
  EXPECT_EQ(warnings(capture), 0u) << "no helper died or ran out of time";
}

// A helper that asks for more memory than its bound gets an allocation failure (or dies of
// it, as a sanitizer's allocator makes it); one that computes past its CPU budget is ended by
// the system, without the deadline. Without the bounds the same reads go through.
TEST(MetadataHelper, AHelperIsBoundInMemoryAndCpuTime) {
  TempDir dir;
  const std::filesystem::path alloc = copy_as(dir, "still.jpg", "alloc.jpg");
  const std::filesystem::path spin = copy_as(dir, "still.jpg", "spin.jpg");
  log::ScopedCapture capture;
  {
    MetadataHelperPool roomy(test_helper(), {.read_memory_bytes = 512 << 20, .max_helpers = 1});
    EXPECT_EQ(roomy.read(alloc).metadata.camera_serial, "allocated");
  }
  MetadataHelperPool pool(test_helper(),
                          {.deadline = 600s, .memory_bytes = 256 << 20, .cpu_time = 1s, .max_helpers = 1});
  const MetadataRead bounded = pool.read(alloc);
  EXPECT_NE(bounded.metadata.camera_serial, "allocated");
  EXPECT_EQ(bounded.metadata.date_time, std::nullopt);

  EXPECT_EQ(pool.read(spin), MetadataRead(names_only("spin", "jpg"), "the metadata helper used up its CPU time"));
  // The budget is each read's own: a helper that has served reads still gets all of it.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(pool.read(fixture("still.jpg")), read_metadata_in_process(fixture("still.jpg")));
}

// A read given a shorter deadline than the pool's ends within it; its file is not marked,
// as the whole deadline might have read it.
TEST(MetadataHelper, AShorterDeadlineCutsAReadShortWithoutMarkingItsFile) {
  TempDir dir;
  const std::filesystem::path hang = copy_as(dir, "still.jpg", "hang.jpg");
  log::ScopedCapture capture;
  MetadataHelperPool pool(test_helper(), {.deadline = 600s, .max_helpers = 1});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(pool.read(hang, 1000ms),
            MetadataRead(names_only("hang", "jpg"), "no answer within 1 s; the metadata helper was stopped"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_EQ(pool.read(hang, 500ms).failure, "no answer within 0.5 s; the metadata helper was stopped");
  EXPECT_EQ(warnings(capture), 2u) << "the file is sent again";
  EXPECT_EQ(pool.read(fixture("still.jpg"), 10s), read_metadata_in_process(fixture("still.jpg")));
}

// A helper without work ends after its idle time; the next read starts another.
TEST(MetadataHelper, AnIdleHelperEndsAndTheNextReadStartsAnother) {
  TempDir dir;
  MetadataHelperPool pool(test_helper(), {.max_helpers = 1, .idle_lifetime = 300ms});
  const std::string pid = helper_pid(pool, dir);
  ASSERT_FALSE(pid.empty());
  EXPECT_TRUE(ends_within(pid, 30s)) << "the idle helper still runs";
  EXPECT_EQ(pool.helpers_running(), 0u);
  const std::string next = helper_pid(pool, dir);
  EXPECT_FALSE(next.empty());
  EXPECT_NE(next, pid);
}

// The private memory of every child of this process now.
std::uint64_t children_memory() {
  std::uint64_t total = 0;
  const std::string parent = "PPid:\t" + std::to_string(::getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream status(entry.path() / "status");
    std::string line;
    bool child = false;
    while (std::getline(status, line) && !child) child = line == parent;
    if (!child) continue;
    std::uint64_t mapped = 0, resident = 0, shared = 0;
    std::ifstream(entry.path() / "statm") >> mapped >> resident >> shared;
    total += (resident - std::min(shared, resident)) * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  }
  return total;
}

// However many files are read at once, the helpers' memory together stays within the
// budget: a read waits for its share of it and is bound to that share.
TEST(MetadataHelper, TheHelpersTogetherStayWithinTheMemoryBudget) {
  constexpr std::uint64_t kMiB = 1 << 20;
  TempDir dir;
  std::vector<std::filesystem::path> files;
  for (int i = 0; i < 8; ++i) files.push_back(copy_as(dir, "still.jpg", "hold" + std::to_string(i) + ".jpg"));
  MetadataHelperPool pool(test_helper(), {.read_memory_bytes = 64 * kMiB, .memory_budget = 320 * kMiB});

  std::atomic<bool> reading = true;
  std::uint64_t peak = 0;
  std::thread watch([&] {
    while (reading) {
      peak = std::max(peak, children_memory());
      std::this_thread::sleep_for(2ms);
    }
  });
  std::vector<std::string> held(files.size());
  {
    std::vector<std::jthread> readers;
    for (std::size_t i = 0; i < files.size(); ++i) {
      readers.emplace_back([&, i] { held[i] = pool.read(files[i]).metadata.camera_serial.value_or(""); });
    }
  }
  reading = false;
  watch.join();
  for (const std::string& mib : held) EXPECT_GE(std::stoi(mib.empty() ? "0" : mib), 32) << "each read had its share";
#ifdef __SANITIZE_ADDRESS__
  // The sanitizer's shadow of what a helper maps, an eighth of it, lies in the range it
  // reserved at start, outside any bound.
  constexpr std::uint64_t kShadow = 320 * kMiB / 8;
#else
  constexpr std::uint64_t kShadow = 0;
#endif
  EXPECT_LE(peak, 320 * kMiB + kShadow) << peak / kMiB << " MiB";
}

// A helper that cannot start is no fault of the files: they get their names only, with the
// reason, and nothing is read in this process.
TEST(MetadataHelper, GivesNamesOnlyWhenNoHelperCanStart) {
  TempDir dir;
  struct Case {
    MetadataHelperCommand command;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {{dir / "no-such-helper", {}}, "No such file or directory"},
      {{QUARVELLINE_TEST_HELPER, {"test_metadata_helper", "exit-at-start"}},
       "it exited with status 127 before it was ready"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cause);
    log::ScopedCapture capture;
    MetadataHelperPool pool(c.command);
    const std::string reason = "no metadata helper could be started: " + c.cause;
    EXPECT_EQ(pool.read(fixture("still.jpg")), MetadataRead(names_only("still", "jpg"), reason));
    EXPECT_EQ(pool.read(fixture("clip.mov")), MetadataRead(names_only("clip", "mov"), reason));
    ASSERT_EQ(warnings(capture), 3u);
    EXPECT_EQ(capture.records().front().message,
              "Cannot start the metadata helper " + c.command.program.string() + ": " + c.cause);
    EXPECT_EQ(capture.records().back().message, "Metadata of " + fixture("clip.mov").string() + " not read: " + reason);
  }
}

// A helper that failed to start is not started again for every file.
TEST(MetadataHelper, AHelperThatCannotStartIsNotTriedForEveryFile) {
  TempDir dir;
  const std::filesystem::path starts = dir / "starts";
  MetadataHelperPool pool({"/bin/sh", {"sh", "-c", "echo >> " + starts.string()}});
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(pool.read(fixture("still.jpg")).failure.has_value());
  std::ifstream in(starts);
  const auto lines = std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n');
  EXPECT_EQ(lines, 1);
}

// A helper stuck in a read does not outlive the application that was waiting for it.
TEST(MetadataHelper, AHelperStuckInAReadEndsWithTheApplication) {
  TempDir dir;
  const std::filesystem::path hang = copy_as(dir, "still.jpg", "hang.jpg");
  const std::filesystem::path marker = dir / "hang.jpg.hanging";
  EXPECT_EXIT(
      {
        MetadataHelperPool pool(test_helper());
        std::thread([&pool, &hang] { pool.read(hang); }).detach();
        // The application ends while the helper is in the read.
        const auto until = std::chrono::steady_clock::now() + 60s;
        std::error_code missing;
        while (std::filesystem::file_size(marker, missing) == 0 || missing) {
          if (std::chrono::steady_clock::now() >= until) ::_exit(1);
          std::this_thread::sleep_for(1ms);
        }
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  std::string pid;
  std::ifstream(marker) >> pid;
  ASSERT_FALSE(pid.empty());
  EXPECT_TRUE(ends_within(pid, 30s)) << "the helper still runs";
}

#ifdef QUARVELLINE_PROGRAM
TEST(MetadataHelper, TheProgramIsItsOwnHelper) {
  MetadataHelperPool pool({QUARVELLINE_PROGRAM, {"quarvelline", std::string(kMetadataHelperArgument)}});
  log::ScopedCapture capture;
  for (const char* name : {"still.jpg", "clip.mov", "raw.NEF"}) {
    EXPECT_EQ(pool.read(fixture(name)), read_metadata_in_process(fixture(name))) << name;
  }
  EXPECT_EQ(warnings(capture), 0u);
}
#endif

// Isolation is for the rest of the process, so it is enabled in a child of the test.
TEST(MetadataHelper, ExtractMetadataGoesThroughTheHelpersOnceEnabled) {
  TempDir dir;
  const std::filesystem::path pid_file = copy_as(dir, "still.jpg", "pid.jpg");
  EXPECT_EXIT(
      {
        const bool in_process = !extract_metadata(pid_file).camera_serial;
        enable_metadata_isolation(test_helper());
        const auto serial = extract_metadata(pid_file).camera_serial;
        ::_exit(in_process && serial && *serial != std::to_string(::getpid()) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quarvelline
