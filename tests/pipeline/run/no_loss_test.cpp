// The promise to the photographer, checked over a few hundred runs with random faults: write
// and read errors, a full disk, bytes spoilt on their way to or from a destination, failed
// renames and flushes, a card pulled mid-run and cancellation at a random report. After every
// run:
//   (a) no temporary ".partial-" file is left anywhere;
//   (b) every source file that is gone from the card has its bytes in some destination file;
//   (c) a copied source was deleted only when the run completed cleanly and every copy of
//       it was proven and still holds its bytes;
//   (d) every file a manifest lists as verified exists with the listed hash;
// and files that were in the destinations before are intact, or replaced whole by a source.
//
// Set QUARVELLINE_NO_LOSS_SEED to replay a seed; a failure names the seed and the run.
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "run_test_helpers.h"
#include "support/temp_dir.h"

namespace quarvelline {
namespace {

namespace fs = std::filesystem;
using platform::FaultRule;
using platform::FsOp;

bool damaged(std::string_view text) { return text.find("\xEF\xBF\xBD") != std::string_view::npos; }

// True when the run entered its clean-up with an empty error list.
bool clean_when_cleaning(const testing::RunReporter& reporter) {
  for (const auto& status : reporter.reports) {
    if (status.state == PipelineState::Cleaning) return status.errors.empty();
  }
  return false;
}

constexpr std::uint64_t kDefaultSeed = 0x5eed'2024'0517ull;
constexpr int kRuns = 600;

std::uint64_t seed_from_environment() {
  const char* text = std::getenv("QUARVELLINE_NO_LOSS_SEED");
  return text != nullptr ? std::strtoull(text, nullptr, 0) : kDefaultSeed;
}

class Dice {
 public:
  explicit Dice(std::uint64_t seed) : rng_(seed) {}
  std::uint64_t below(std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_); }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }

 private:
  std::mt19937_64 rng_;
};

const char* op_name(FsOp op) {
  switch (op) {
    case FsOp::Read: return "read";
    case FsOp::Write: return "write";
    case FsOp::Rename: return "rename";
    case FsOp::Sync: return "sync";
    case FsOp::Unlink: return "unlink";
    default: return "other";
  }
}

// One randomised run: its card, destinations, configuration and faults.
class NoLossRun {
 public:
  NoLossRun(const fs::path& where, std::uint64_t seed) : dice_(seed), where_(where), card_(where / "card") {
    build_card();
    build_config();
    build_existing_files();
    choose_faults();
  }

  const std::string& description() const { return description_; }

  // What the runs did, to show that the faults bite.
  struct Tally {
    int complete = 0, error = 0, cancelled = 0, sources_gone = 0;
  };

  void run_and_check(Tally& tally) {
    const testing::Snapshot card_before = testing::snapshot(card_.root());
    std::map<fs::path, testing::Snapshot> roots_before;
    for (const auto& root : roots_) roots_before[root] = testing::snapshot(root);

    testing::RunReporter reporter;
    std::atomic<bool> cancel{false};
    testing::LateFaults late;
    reporter.on_report = [&](const PipelineStatus&, std::size_t call) {
      if (call == cancel_at_) cancel = true;
      if (call == pull_card_at_) {
        for (const FsOp op : {FsOp::Read, FsOp::Open, FsOp::Stat, FsOp::ReadDir, FsOp::Rename, FsOp::Unlink}) {
          late.arm({.op = op, .path = card_.root(), .error = EIO});
        }
      }
    };

    PipelineRunResult result;
    {
      const testing::Watchdog watchdog("a no-loss run", std::chrono::seconds(60));
      std::vector<std::unique_ptr<platform::ScopedFault>> armed;
      for (const auto& rule : faults_) armed.push_back(std::make_unique<platform::ScopedFault>(rule));
      result = testing::run(inputs_, reporter, cancel);
      late.clear();
    }
    SCOPED_TRACE(testing::describe(result));
    tally.complete += result.state == PipelineState::Complete ? 1 : 0;
    tally.error += result.state == PipelineState::Error ? 1 : 0;
    tally.cancelled += result.state == PipelineState::Cancelled ? 1 : 0;

    // (a) No temporary file survives, on the card or in any destination.
    EXPECT_TRUE(testing::partial_files(where_).empty());

    std::set<std::string> landed;
    for (const auto& root : roots_) {
      for (const auto& hash : testing::hashes_of(testing::snapshot(root))) landed.insert(hash);
    }

    for (const auto& [rel, hash] : card_before) {
      const fs::path source = card_.root() / rel;
      if (fs::exists(source)) {
        EXPECT_EQ(testing::file_hash(source), hash) << "a source was changed: " << source;
        continue;
      }
      ++tally.sources_gone;
      // (b) Gone from the card: its bytes are in a destination.
      EXPECT_TRUE(landed.contains(hash)) << "lost: " << source;
      if (has_move_step_) continue;  // left by a move, which (b) covers
      // (c) Deleted after copying: only in the clean-up of a run without errors until then,
      // with every copy proven and intact. (A failed deletion of another file may add an
      // error afterwards.)
      EXPECT_TRUE(clean_when_cleaning(reporter)) << "deleted by a run with errors: " << source;
      std::set<std::uint64_t> steps_settled;
      for (const auto& record : result.records) {
        if (record.source != source) continue;
        steps_settled.insert(record.dest_index);
        EXPECT_TRUE(record.verified) << "deleted with an unproven copy: " << record.destination;
        EXPECT_EQ(testing::file_hash(record.destination), hash) << "deleted, copy differs: " << record.destination;
      }
      EXPECT_EQ(steps_settled.size(), copy_steps_) << "deleted without a copy on every destination: " << source;
    }

    // (d) What a manifest calls verified is there, with its hash.
    for (const auto& root : roots_) {
      for (const auto& session : testing::manifest_of(root)) {
        for (const auto& file : session.files) {
          if (!file.verified) continue;
          // The manifest line itself is not read back: a byte flipped in it by the fault shows as
          // U+FFFD and says nothing about the copy.
          if (corrupting_writes_ && (damaged(file.blake3_hash) || damaged(file.destination))) continue;
          EXPECT_EQ(testing::file_hash(root / file.destination), file.blake3_hash)
              << "manifest claims a verified copy: " << (root / file.destination);
        }
      }
    }

    // Files that were there before: intact, or replaced whole by one of the sources.
    std::set<std::string> source_hashes = testing::hashes_of(card_before);
    for (const auto& [root, before] : roots_before) {
      const auto after = testing::snapshot(root);
      for (const auto& [rel, hash] : before) {
        const auto now = after.find(rel);
        ASSERT_NE(now, after.end()) << "an existing destination file vanished: " << (root / rel);
        if (now->second == hash || corrupting_writes_) continue;
        EXPECT_TRUE(source_hashes.contains(now->second)) << "an existing file was damaged: " << (root / rel);
      }
    }

    // The result's errors are the status's, and a clean state has none.
    if (!reporter.reports.empty()) {
      EXPECT_EQ(result.errors, reporter.last().errors);
    }
    EXPECT_TRUE(is_final(result.state));
    EXPECT_TRUE(result.state != PipelineState::Complete || result.errors.empty());
  }

 private:
  void build_card() {
    const std::size_t files = 2 + dice_.below(3);
    std::size_t shared_size = 200 + dice_.below(3000);
    for (std::size_t i = 0; i < files; ++i) {
      // Some sizes repeat, so existing files of the same size meet the deferred comparison.
      const std::size_t size = dice_.chance(0.1) ? 0 : dice_.chance(0.4) ? shared_size : 1 + dice_.below(4000);
      const std::string folder = dice_.chance(0.2) ? "101CANON" : "100CANON";
      const std::string name = fmt::format("{}/IMG_{:04}.JPG", folder, i + 1);
      card_.add(name, testing::bytes_of(size, static_cast<unsigned>(dice_.below(1u << 30))));
      names_.push_back(fmt::format("IMG_{:04}.JPG", i + 1));
    }
  }

  void build_config() {
    const DuplicateStrategy strategies[] = {DuplicateStrategy::PreserveBoth, DuplicateStrategy::OverwriteIfTimeMatches,
                                            DuplicateStrategy::AlwaysOverwrite};
    std::vector<CopyToDirectory> steps;
    copy_steps_ = 1 + dice_.below(2);
    for (std::size_t i = 0; i < copy_steps_; ++i) {
      const fs::path root = where_ / fmt::format("dest{}", i);
      roots_.push_back(root);
      steps.push_back(testing::copy_step(root, strategies[dice_.below(3)]));
      description_ += fmt::format("copy to dest{} ({}); ", i, name(steps.back().duplicate_strategy));
    }
    has_move_step_ = dice_.chance(0.2);
    if (has_move_step_) {
      const fs::path root = where_ / "moved";
      roots_.push_back(root);
      steps.push_back(testing::move_step(root, strategies[dice_.below(3)]));
      description_ += fmt::format("move to moved ({}); ", name(steps.back().duplicate_strategy));
    }
    inputs_.source = card_.root();
    inputs_.config = testing::pipeline_of(std::move(steps));
    if (dice_.chance(0.85)) inputs_.delete_policy = testing::auto_delete_policy(card_.root());
    if (dice_.chance(0.8)) inputs_.context = testing::fresh_context();
    description_ += fmt::format("auto delete {}, context {}; ", inputs_.delete_policy.has_value(),
                                inputs_.context.has_value());
  }

  void build_existing_files() {
    for (const auto& root : roots_) {
      for (std::size_t i = 0; i < names_.size(); ++i) {
        if (!dice_.chance(0.25)) continue;
        const std::string source = testing::read_file(card_.path(find_source(names_[i])));
        std::string content;
        switch (dice_.below(3)) {
          case 0: content = source; break;
          case 1: content = testing::bytes_of(source.size(), 77 + static_cast<unsigned>(i)); break;
          default: content = testing::bytes_of(source.size() + 1 + dice_.below(500), 99); break;
        }
        testing::write_file(root / names_[i], content);
        description_ += fmt::format("existing {}/{}; ", root.filename().string(), names_[i]);
      }
    }
  }

  // The source's path below DCIM.
  std::string find_source(const std::string& file_name) const {
    for (const char* folder : {"100CANON", "101CANON"}) {
      if (fs::exists(card_.path(std::string(folder) + "/" + file_name))) return std::string(folder) + "/" + file_name;
    }
    return file_name;
  }

  void choose_faults() {
    const std::size_t count = dice_.below(3);  // 0, 1 or 2
    for (std::size_t n = 0; n < count; ++n) {
      const fs::path dest = roots_[dice_.below(roots_.size())];
      const std::uint64_t once_or_always = dice_.chance(0.5) ? 1 : std::numeric_limits<std::uint64_t>::max();
      FaultRule rule;
      switch (dice_.below(10)) {
        case 0:
          rule = {.op = FsOp::Write, .path = dest, .error = EIO, .skip_bytes = dice_.below(6000), .times = once_or_always};
          break;
        case 1:
          rule = {.op = FsOp::Write, .path = dest, .error = ENOSPC, .skip_bytes = dice_.below(6000),
                  .times = once_or_always};
          break;
        case 2:
          rule = {.op = FsOp::Read, .path = card_.root(), .error = EIO, .skip_bytes = dice_.below(12000),
                  .times = once_or_always};
          break;
        case 3:
          rule = {.op = FsOp::Read, .path = dest, .error = EIO, .skip_calls = dice_.below(4), .times = once_or_always};
          break;
        case 4:
          rule = {.op = FsOp::Write, .path = dest, .skip_bytes = dice_.below(6000), .times = 1, .corrupt = true};
          corrupting_writes_ = true;
          break;
        case 5:
          // Bytes misread from a copy: the read-back must catch it. (A moved file's hash is
          // read once, after the rename, so a misread there cannot be told from the truth.)
          rule = {.op = FsOp::Read, .path = roots_[dice_.below(copy_steps_)], .skip_bytes = dice_.below(6000),
                  .times = 1, .corrupt = true};
          break;
        case 6:
          rule = {.op = FsOp::Rename, .path = dest, .error = EIO, .skip_calls = dice_.below(3), .times = 1};
          break;
        case 7:
          rule = {.op = FsOp::Sync, .path = dest, .error = EIO, .skip_calls = dice_.below(4), .times = 1};
          break;
        case 8:
          rule = {.op = FsOp::Unlink, .path = card_.root(), .error = EIO, .skip_calls = dice_.below(3), .times = 1};
          break;
        default:
          if (dice_.chance(0.5)) {
            cancel_at_ = 1 + dice_.below(40);
            description_ += fmt::format("cancel at report {}; ", cancel_at_);
          } else {
            pull_card_at_ = 1 + dice_.below(40);
            description_ += fmt::format("card pulled at report {}; ", pull_card_at_);
          }
          continue;
      }
      description_ += fmt::format("{} {} on {} (skip {} bytes / {} calls, {} times, errno {}); ",
                                  rule.corrupt ? "corrupt" : "fail", op_name(rule.op), rule.path.filename().string(),
                                  rule.skip_bytes, rule.skip_calls,
                                  rule.times == 1 ? "once" : "always", rule.error);
      faults_.push_back(rule);
    }
  }

  Dice dice_;
  fs::path where_;
  testing::Card card_;
  std::vector<std::string> names_;
  std::vector<fs::path> roots_;
  std::size_t copy_steps_ = 0;
  bool has_move_step_ = false;
  bool corrupting_writes_ = false;
  testing::RunInputs inputs_;
  std::vector<FaultRule> faults_;
  std::size_t cancel_at_ = 0;     // 0: never
  std::size_t pull_card_at_ = 0;  // 0: never
  std::string description_;
};

TEST(NoLoss, RandomFaultsNeverLoseAFileNorProveABadCopy) {
  const std::uint64_t seed = seed_from_environment();
  std::cout << fmt::format("no-loss seed {:#x} (replay with QUARVELLINE_NO_LOSS_SEED={:#x})\n", seed, seed);
  RecordProperty("seed", std::to_string(seed));
  const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  const testing::ScratchDir scratch(base);

  NoLossRun::Tally tally;
  for (int i = 0; i < kRuns; ++i) {
    const fs::path where = scratch / fmt::format("run{}", i);
    NoLossRun run(where, seed ^ (static_cast<std::uint64_t>(i + 1) * 0x9E3779B97F4A7C15ull));
    SCOPED_TRACE(fmt::format("seed {:#x}, run {}: {}", seed, i, run.description()));
    run.run_and_check(tally);
    std::error_code ignored;
    fs::remove_all(where, ignored);
    if (HasFailure()) break;  // the first failing run is the one to replay
  }
  std::cout << fmt::format("no-loss runs: {} complete, {} error, {} cancelled; {} sources left the card\n",
                           tally.complete, tally.error, tally.cancelled, tally.sources_gone);
}

}  // namespace
}  // namespace quarvelline
