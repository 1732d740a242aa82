/*
 * Runs four writer threads, each with a registry of its own in memory, against one registry file
 * while another thread keeps reading and parsing it. Each writer records its own root 20 times, so
 * a lost update shows as a missing entry or a count below 20.
 */
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file.h"
#include "registry/manifest_registry.h"
#include "registry/record_import.h"
#include "registry_test_helpers.h"
#include "support/temp_dir.h"

namespace quarvelline {
namespace {

namespace fs = std::filesystem;
using testing::copy_step;
using testing::record_at;
using testing::TempDir;

// Saves by other processes (each with its own copy in memory) and by other threads must
// never lose each other's updates, and a reader never sees a partial file.
TEST(RecordImportInRegistry, ConcurrentWritersLoseNoUpdateAndReadersSeeWholeFiles) {
  TempDir dir;
  const auto registry_path = dir / "manifest_registry.json";
  constexpr int kWriters = 4;
  constexpr int kImports = 20;
  std::atomic<bool> writing{true};
  std::atomic<int> torn_reads{0};
  std::thread reader([&] {
    while (writing.load()) {
      std::error_code ec;
      // There is no file until the first save, and that is not a torn read.
      if (!fs::exists(registry_path, ec)) continue;
      auto text = platform::read_file(registry_path);
      // Only text that was read but does not parse counts as torn; a failed read is passed over.
      if (text && !parse_registry(*text)) ++torn_reads;
    }
  });
  {
    // The jthreads are joined when this vector goes out of scope, so the writers are done before
    // writing is cleared.
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        // Starts out empty, so the roots of the other writers can survive a save only by being
        // taken over from the file.
        SharedManifestRegistry own;  // as another process would hold it
        const auto root = dir / ("photos" + std::to_string(w));
        PipelineConfig pipeline;
        pipeline.steps = {copy_step(root.string())};
        for (int i = 0; i < kImports; ++i) {
          record_import_in_registry(own, registry_path, {record_at(root / "A.JPG")}, pipeline,
                                    [](const std::string& message) { ADD_FAILURE() << message; });
        }
      });
    }
  }
  writing = false;
  reader.join();
  EXPECT_EQ(torn_reads.load(), 0);
  const ManifestRegistry saved = ManifestRegistry::load(registry_path);
  ASSERT_EQ(saved.entries.size(), static_cast<std::size_t>(kWriters));
  for (const auto& entry : saved.entries) EXPECT_EQ(entry.last_known_session_count, kImports) << entry.destination_root;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("manifest_registry.json.tmp")) << entry.path();
  }
}

}  // namespace
}  // namespace quarvelline
