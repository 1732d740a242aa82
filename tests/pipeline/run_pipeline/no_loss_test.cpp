// The promise to the photographer, checked over a few hundred runs on cards laid out as
// cameras write them (one file name in several camera folders, the same photo twice, names
// whose letters a case-blind volume takes for one: Greek final sigma, dotless i, sharp s),
// with copies already at the destinations, random faults (write and read errors, a full
// disk, bytes spoilt on their way to or from a destination, failed renames and flushes, a
// card pulled mid-run, cancellation at a random report), sources grown or replaced while they
// are copied, copies or card files removed, altered or rewritten with their time put back
// while the confirmation waits, and again after the approval while earlier shots are being
// deleted (a copy, a card file, or every file of the card replaced by another card's of the
// same names, sizes and times), another card's files in place of the card's, a destination
// that is missing, lies on the card, is an fstab mount point without its drive, or lies on an
// exFAT volume mounted through FUSE (names compared without case, no stable inode numbers),
// moves, and a second card imported after the first through the same content index and
// reservations. After every run:
//   (a) no temporary ".partial-" file is left anywhere;
//   (b) every card file that is gone has its last bytes in some destination file;
//   (c) a copied card file was deleted only when the run completed cleanly and every copy of
//       it was proven and still holds those bytes (a copy the test changed after the card
//       file was gone excepted);
//   (d) every file a manifest lists as verified exists with the listed hash (unless the test
//       itself changed it after the run proved it);
// and files that were in the destinations before are intact, or replaced whole by a source.
//
// Set QUARVELLINE_NO_LOSS_SEED to replay a seed; a failure names the seed and the run.
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <limits>
#include <memory>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pipeline/destination_reservations.h"
#include "run_test_helpers.h"
#include "support/fuse_volume.h"
#include "support/temp_dir.h"
#include "util/path_key.h"
#include "util/text.h"

namespace quarvelline {
namespace {

namespace fs = std::filesystem;
using platform::FaultRule;
using platform::FsOp;

bool damaged(std::string_view text) { return text.find("\xEF\xBF\xBD") != std::string_view::npos; }

// True when the run entered its clean-up with an empty error list.
bool clean_when_cleaning(const testing::RecordingReporter& reporter) {
  for (const auto& status : reporter.reports) {
    if (status.state == PipelineState::Cleaning) return status.errors.empty();
  }
  return false;
}

constexpr std::uint64_t kDefaultSeed = 0x5eed'2024'0517ull;
constexpr int kRuns = 400;

std::uint64_t seed_from_environment() {
  const char* text = std::getenv("QUARVELLINE_NO_LOSS_SEED");
  return text != nullptr ? std::strtoull(text, nullptr, 0) : kDefaultSeed;
}

class Dice {
 public:
  explicit Dice(std::uint64_t seed) : rng_(seed) {}
  std::uint64_t below(std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_); }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
  template <class T>
  const T& pick(const std::vector<T>& from) {
    return from[below(from.size())];
  }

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

// Every regular file below `root`, as paths.
std::vector<fs::path> files_below(const fs::path& root) {
  std::vector<fs::path> files;
  std::error_code error;
  if (!fs::is_directory(root, error)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(root, error)) {
    if (entry.is_regular_file(error) && entry.path().filename() != kManifestFileName) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// One card import and what it must keep.
struct Import {
  testing::Card card;
  PipelineRequest inputs;
  testing::RecordingReporter reporter;
  PipelineRunResult result;
  testing::Snapshot before;                 // the card before the run
  std::map<fs::path, std::string> changed;  // card files the test changed during the run: their last hash
};

// One randomised scenario: its cards, destinations, configuration, faults and interference.
class NoLossRun {
 public:
  // `case_blind` is a folder on a case-blind volume for destinations, or empty.
  NoLossRun(const fs::path& where, std::uint64_t seed, const fs::path& case_blind)
      : dice_(seed), where_(where), case_blind_(case_blind.empty() ? fs::path() : case_blind / where.filename()) {
    first_.emplace(Import{testing::Card(where / "card"), {}, {}, {}, {}, {}});
    fill_card(first_->card, 2 + dice_.below(4));
    build_config();
    build_existing_files();
    choose_faults();
    choose_interference();
    if (!destination_on_card_ && dice_.chance(0.25)) {
      second_.emplace(Import{testing::Card(where / "card2"), {}, {}, {}, {}, {}});
      fill_card(second_->card, 1 + dice_.below(3));
      second_->inputs = first_->inputs;
      second_->inputs.source = second_->card.root();
      // Always overwriting a file an earlier import left is what that strategy asks for, and
      // would take the first card's copies: the second import keeps them.
      for (auto& step : second_->inputs.config.steps) {
        auto& copy = std::get<CopyToDirectory>(step);
        if (copy.duplicate_strategy == DuplicateStrategy::AlwaysOverwrite) {
          copy.duplicate_strategy = DuplicateStrategy::OverwriteIfTimeMatches;
        }
      }
      if (second_->inputs.delete_policy) {
        second_->inputs.delete_policy = testing::auto_delete_policy(second_->card.root());
      }
      description_ += "then a second card through the same index; ";
    }
  }

  const std::string& description() const { return description_; }

  // What the runs did, to show that the faults bite.
  struct Tally {
    int complete = 0, error = 0, cancelled = 0, sources_gone = 0;
  };

  void run_and_check(Tally& tally) {
    std::map<fs::path, testing::Snapshot> roots_before;
    for (const auto& root : roots_) roots_before[root] = testing::snapshot(root);
    first_->before = testing::snapshot(first_->card.root());
    if (second_) second_->before = testing::snapshot(second_->card.root());

    std::atomic<bool> cancel{false};
    testing::LateFaults late;
    first_->reporter.on_report = [&](const PipelineStatus& status, std::size_t call) {
      if (call == cancel_at_) cancel = true;
      if (call == pull_card_at_) {
        for (const FsOp op : {FsOp::Read, FsOp::Open, FsOp::Stat, FsOp::ReadDir, FsOp::Rename, FsOp::Unlink}) {
          late.arm({.op = op, .path = first_->card.root(), .error = EIO});
        }
      }
      if (change_source_at_ != 0 && call >= change_source_at_ && !source_changed_ &&
          status.state == PipelineState::Copying && status.transferred_bytes > 0) {
        change_a_source();
      }
    };
    if (first_->inputs.delete_policy && (meddle_while_asking_ || meddle_after_approval_ != 0)) {
      first_->inputs.delete_policy->confirm_before_delete = true;
      first_->inputs.delete_policy->confirm_delete_callback = [this](std::uint64_t, std::uint64_t) {
        if (meddle_while_asking_) meddle_with_a_copy();
        if (meddle_after_approval_ != 0) {
          // Once the deletion has begun: right before a card file goes, another program
          // changes files of the shots still waiting for their turn.
          meddling_later_ = std::make_unique<platform::ScopedFault>(
              FaultRule{.op = FsOp::Unlink,
                        .path = first_->card.root(),
                        .error = 0,
                        .skip_calls = dice_.below(3),
                        .times = 1,
                        .action = [this](const fs::path& deleting) { meddle_after_approval(deleting); }});
        }
        return approve_;
      };
    }

    {
      const testing::Watchdog watchdog("a no-loss run", std::chrono::seconds(60));
      std::vector<std::unique_ptr<platform::ScopedFault>> armed;
      for (const auto& rule : faults_) armed.push_back(std::make_unique<platform::ScopedFault>(rule));
      first_->result = testing::run(first_->inputs, first_->reporter, cancel);
      late.clear();
      meddling_later_.reset();
    }
    if (second_) {
      // The import manager releases an import's paths once it has finished.
      if (first_->inputs.context) first_->inputs.context->reservations->release(1);
      if (second_->inputs.context) second_->inputs.context->import_id = 2;
      const testing::Watchdog watchdog("a second no-loss run", std::chrono::seconds(60));
      std::atomic<bool> never{false};
      second_->result = testing::run(second_->inputs, second_->reporter, never);
    }

    // (a) No temporary file survives, on the cards or in any destination.
    EXPECT_TRUE(testing::partial_files(where_).empty());
    if (!case_blind_.empty()) {
      EXPECT_TRUE(testing::partial_files(case_blind_).empty());
    }
    // A drive that is not plugged in does not get its mount point made on the disk below,
    // nor its empty mount point filled.
    if (!unplugged_.empty()) {
      EXPECT_FALSE(fs::exists(unplugged_)) << unplugged_;
    }
    if (!unmounted_.empty()) {
      EXPECT_TRUE(testing::snapshot(unmounted_).empty()) << unmounted_;
    }

    std::set<std::string> landed;
    for (const auto& root : roots_) {
      for (const auto& hash : testing::hashes_of(testing::snapshot(root))) landed.insert(hash);
    }
    // Bytes of a copy the test overwrote after the approval are not lost while a card file
    // still holds them.
    for (Import* import : {&*first_, second_ ? &*second_ : nullptr}) {
      if (import == nullptr) continue;
      for (const auto& hash : testing::hashes_of(testing::snapshot(import->card.root()))) {
        if (overwritten_.contains(hash)) landed.insert(hash);
      }
    }
    for (Import* import : {&*first_, second_ ? &*second_ : nullptr}) {
      if (import == nullptr) continue;
      SCOPED_TRACE(import == &*first_ ? "first card" : "second card");
      check_card(*import, landed, tally);
    }
    check_destinations(roots_before);
  }

 private:
  void check_card(const Import& import, const std::set<std::string>& landed, Tally& tally) {
    const PipelineRunResult& result = import.result;
    SCOPED_TRACE(testing::describe(result));
    tally.complete += result.state == PipelineState::Complete ? 1 : 0;
    tally.error += result.state == PipelineState::Error ? 1 : 0;
    tally.cancelled += result.state == PipelineState::Cancelled ? 1 : 0;

    for (const auto& [rel, hash_before] : import.before) {
      const fs::path source = import.card.root() / rel;
      const auto changed = import.changed.find(source);
      const std::string& hash = changed != import.changed.end() ? changed->second : hash_before;
      if (fs::exists(source)) {
        EXPECT_EQ(testing::file_hash(source), hash) << "a source was changed: " << source;
        continue;
      }
      ++tally.sources_gone;
      // (b) Gone from the card: its last bytes are in a destination.
      EXPECT_TRUE(landed.contains(hash)) << "lost: " << source;
      if (has_move_step_) continue;  // left by a move, which (b) covers
      // (c) Deleted after copying: only in the clean-up of a run without errors until then,
      // with every copy proven and holding those bytes. (A failed deletion of another file
      // may add an error afterwards.)
      EXPECT_TRUE(clean_when_cleaning(import.reporter)) << "deleted by a run with errors: " << source;
      std::set<std::uint64_t> steps_settled;
      for (const auto& record : result.records) {
        if (record.source != source) continue;
        steps_settled.insert(record.dest_index);
        EXPECT_TRUE(record.verified) << "deleted with an unproven copy: " << record.destination;
        // A change counts only while its card file is still there.
        const auto later = changed_after_approval_.find(record.destination.path());
        if (later != changed_after_approval_.end() && !later->second.contains(source)) continue;
        EXPECT_EQ(testing::file_hash(record.destination), hash) << "deleted, copy differs: " << record.destination;
      }
      EXPECT_EQ(steps_settled.size(), copy_steps_) << "deleted without a copy on every destination: " << source;
    }

    // The result's errors are the status's, and a clean state has none.
    if (!import.reporter.reports.empty()) {
      EXPECT_EQ(result.errors, import.reporter.last().errors);
    }
    EXPECT_TRUE(is_final(result.state));
    EXPECT_TRUE(result.state != PipelineState::Complete || result.errors.empty());
  }

  void check_destinations(const std::map<fs::path, testing::Snapshot>& roots_before) {
    // (d) What a manifest calls verified is there, with its hash.
    for (const auto& root : roots_) {
      for (const auto& session : testing::manifest_of(root)) {
        for (const auto& file : session.files) {
          if (!file.verified || meddled(root / file.destination)) continue;
          // The manifest line itself is not read back: a byte flipped in it by the fault shows as
          // U+FFFD and says nothing about the copy.
          if (corrupting_writes_ && (damaged(file.blake3_hash) || damaged(file.destination))) continue;
          EXPECT_EQ(testing::file_hash(root / file.destination), file.blake3_hash)
              << "manifest claims a verified copy: " << (root / file.destination);
        }
      }
    }

    // Files that were there before: intact, or replaced whole by one of the sources.
    std::set<std::string> source_hashes = testing::hashes_of(first_->before);
    if (second_) source_hashes.merge(testing::hashes_of(second_->before));
    for (const auto& [source, hash] : first_->changed) source_hashes.insert(hash);
    for (const auto& [root, before] : roots_before) {
      const auto after = testing::snapshot(root);
      // On a case-blind volume a file replaced by a source may take the source's spelling.
      const bool case_blind = !case_blind_.empty() && path_starts_with(root, case_blind_);
      std::multimap<std::string, std::string> after_folded;
      for (const auto& [rel, hash] : after) after_folded.emplace(text::fold_every_case(rel), hash);
      for (const auto& [rel, hash] : before) {
        if (meddled(root / rel)) continue;
        std::vector<std::string> now;
        if (const auto exact = after.find(rel); exact != after.end()) {
          now.push_back(exact->second);
        } else if (case_blind) {
          const auto [from, to] = after_folded.equal_range(text::fold_every_case(rel));
          for (auto it = from; it != to; ++it) now.push_back(it->second);
        }
        ASSERT_FALSE(now.empty()) << "an existing destination file vanished: " << (root / rel);
        if (corrupting_writes_ || std::find(now.begin(), now.end(), hash) != now.end()) continue;
        EXPECT_TRUE(
            std::any_of(now.begin(), now.end(), [&](const std::string& h) { return source_hashes.contains(h); }))
            << "an existing file was damaged: " << (root / rel);
      }
    }
  }

  // Files of 2 to 5 names in up to three camera folders: names repeat across folders, sizes
  // repeat, and now and then one photo is on the card twice. Some cards have names that a
  // case-blind volume takes for one although full lower-casing keeps them apart.
  void fill_card(const testing::Card& card, std::size_t files) {
    static const std::vector<std::string> kFoldedAlike = {"IMG_\xCF\x82.JPG",
                                                          "img_\xCF\x83.jpg",
                                                          "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3_1.JPG",
                                                          "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x83_1.jpg",
                                                          "\xC4\xB1MG_7.JPG",
                                                          "IMG_7.JPG",
                                                          "STRA\xC3\x9F"
                                                          "E.JPG",
                                                          "STRASSE.JPG",
                                                          "stra\xC3\x9F"
                                                          "e.jpg"};
    const bool folded_names = dice_.chance(0.25);
    std::vector<std::string> contents;
    std::set<std::string> taken;
    const std::size_t shared_size = 200 + dice_.below(3000);
    for (std::size_t i = 0; i < files; ++i) {
      const std::string name =
          folded_names ? dice_.pick(kFoldedAlike) : fmt::format("IMG_{:04}.JPG", 1 + dice_.below(files));
      const std::string folder = std::vector<std::string>{"100CANON", "101CANON", "102CANON"}[dice_.below(3)];
      const std::string rel = folder + "/" + name;
      if (!taken.insert(rel).second) continue;
      std::string content;
      if (!contents.empty() && dice_.chance(0.1)) {
        content = dice_.pick(contents);
      } else if (!known_contents_.empty() && dice_.chance(0.15)) {
        content = dice_.pick(known_contents_);  // the other card's photo, here as well
      } else {
        const std::size_t size = dice_.chance(0.1) ? 0 : dice_.chance(0.4) ? shared_size : 1 + dice_.below(4000);
        content = testing::bytes_of(size, static_cast<unsigned>(dice_.below(1u << 30)));
      }
      card.add(rel, content);
      contents.push_back(content);
      known_contents_.push_back(content);
      if (std::find(names_.begin(), names_.end(), name) == names_.end()) names_.push_back(name);
      by_name_[name].push_back(content);
    }
  }

  void build_config() {
    const DuplicateStrategy strategies[] = {DuplicateStrategy::PreserveBoth, DuplicateStrategy::OverwriteIfTimeMatches,
                                            DuplicateStrategy::AlwaysOverwrite};
    std::vector<CopyToDirectory> steps;
    copy_steps_ = 1 + dice_.below(2);
    for (std::size_t i = 0; i < copy_steps_; ++i) {
      fs::path root = where_ / fmt::format("dest{}", i);
      if (i == 0 && dice_.chance(0.04)) {
        root = first_->card.root() / "DCIM" / "backup";
        destination_on_card_ = true;
        description_ += "a destination on the card; ";
      } else if (!case_blind_.empty() && dice_.chance(0.3)) {
        root = case_blind_ / fmt::format("dest{}", i);
        description_ += "on exFAT: ";
      }
      roots_.push_back(root);
      steps.push_back(testing::copy_step(root, strategies[dice_.below(3)]));
      description_ += fmt::format("copy to {} ({}); ", root.filename().string(), name(steps.back().duplicate_strategy));
    }
    if (dice_.chance(0.05)) {
      unplugged_ = roots_.back();
      fs::remove_all(unplugged_);
      roots_.pop_back();
      description_ += fmt::format("{} not plugged in; ", unplugged_.filename().string());
    }
    copy_roots_ = roots_.size();
    if (dice_.chance(0.05)) {
      // A backup drive's mount point named in fstab, its folder there, the drive not mounted.
      unmounted_ = where_ / "mnt" / "backup";
      steps.push_back(testing::copy_step(unmounted_, strategies[dice_.below(3)]));
      testing::write_file(where_ / "fstab", fmt::format("LABEL=BACKUP {} exfat noauto 0 0\n", unmounted_.string()));
      description_ += "copy to an fstab mount point without its drive; ";
    }
    has_move_step_ = dice_.chance(0.2);
    if (has_move_step_) {
      const fs::path root = where_ / "moved";
      roots_.push_back(root);
      steps.push_back(testing::move_step(root, strategies[dice_.below(3)]));
      description_ += fmt::format("move to moved ({}); ", name(steps.back().duplicate_strategy));
    }
    first_->inputs.source = first_->card.root();
    first_->inputs.config = testing::pipeline_of(std::move(steps));
    first_->inputs.fstab = where_ / "fstab";
    if (dice_.chance(0.85)) first_->inputs.delete_policy = testing::auto_delete_policy(first_->card.root());
    if (dice_.chance(0.8)) first_->inputs.context = testing::fresh_context();
    description_ += fmt::format("auto delete {}, context {}; ", first_->inputs.delete_policy.has_value(),
                                first_->inputs.context.has_value());
  }

  // Copies of earlier imports: the same bytes as a card file of that name, other bytes of the
  // same size, or of another size; sometimes under the first duplicate name.
  void build_existing_files() {
    for (const auto& root : roots_) {
      for (const auto& name : names_) {
        if (!dice_.chance(0.3)) continue;
        const std::string& source = dice_.pick(by_name_[name]);
        std::string content;
        switch (dice_.below(3)) {
          case 0: content = source; break;
          case 1: content = testing::bytes_of(source.size(), 77 + static_cast<unsigned>(dice_.below(100))); break;
          default: content = testing::bytes_of(source.size() + 1 + dice_.below(500), 99); break;
        }
        const std::string file = dice_.chance(0.2) ? fs::path(name).stem().string() + "_dup01.JPG" : name;
        testing::write_file(root / file, content);
        description_ += fmt::format("existing {}/{}; ", root.filename().string(), file);
      }
    }
  }

  void choose_faults() {
    const std::size_t count = dice_.below(3);  // 0, 1 or 2
    for (std::size_t n = 0; n < count && !roots_.empty(); ++n) {
      const fs::path dest = roots_[dice_.below(roots_.size())];
      const fs::path card = first_->card.root();
      const std::uint64_t once_or_always = dice_.chance(0.5) ? 1 : std::numeric_limits<std::uint64_t>::max();
      FaultRule rule;
      switch (dice_.below(10)) {
        case 0:
          rule = {
              .op = FsOp::Write, .path = dest, .error = EIO, .skip_bytes = dice_.below(6000), .times = once_or_always};
          break;
        case 1:
          rule = {.op = FsOp::Write,
                  .path = dest,
                  .error = ENOSPC,
                  .skip_bytes = dice_.below(6000),
                  .times = once_or_always};
          break;
        case 2:
          rule = {
              .op = FsOp::Read, .path = card, .error = EIO, .skip_bytes = dice_.below(12000), .times = once_or_always};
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
          if (copy_roots_ == 0) continue;
          rule = {.op = FsOp::Read,
                  .path = roots_[dice_.below(copy_roots_)],
                  .skip_bytes = dice_.below(6000),
                  .times = 1,
                  .corrupt = true};
          break;
        case 6:
          rule = {.op = FsOp::Rename, .path = dest, .error = EIO, .skip_calls = dice_.below(3), .times = 1};
          break;
        case 7: rule = {.op = FsOp::Sync, .path = dest, .error = EIO, .skip_calls = dice_.below(4), .times = 1}; break;
        case 8:
          rule = {.op = FsOp::Unlink, .path = card, .error = EIO, .skip_calls = dice_.below(3), .times = 1};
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
                                  rule.skip_bytes, rule.skip_calls, rule.times == 1 ? "once" : "always", rule.error);
      faults_.push_back(rule);
    }
  }

  // Someone else at work on the card or the destinations while the run goes on.
  void choose_interference() {
    if (dice_.chance(0.15)) {
      change_source_at_ = 1 + dice_.below(20);
      description_ += fmt::format("a source changed from report {}; ", change_source_at_);
    }
    meddle_while_asking_ = dice_.chance(0.35);
    if (meddle_while_asking_) {
      meddle_kind_ = dice_.below(8);
      approve_ = dice_.chance(0.9);
      description_ += fmt::format("copies meddled with ({}) while asking, answer {}; ", meddle_kind_, approve_);
    }
    if (dice_.chance(0.35)) {
      meddle_after_approval_ = 1 + dice_.below(3);
      const char* what[] = {"", "a copy rewritten", "a card file rewritten", "the card swapped"};
      description_ += fmt::format("{} with its time put back while deleting; ", what[meddle_after_approval_]);
    }
  }

  // Grows a card file, or replaces it with other bytes, while the run copies.
  void change_a_source() {
    source_changed_ = true;
    const auto files = files_below(first_->card.root() / "DCIM");
    if (files.empty()) return;
    const fs::path source = files[dice_.below(files.size())];
    if (dice_.chance(0.5)) {
      std::ofstream(source, std::ios::binary | std::ios::app) << "appended by the camera";
    } else {
      const fs::path fresh = source.string() + ".new";
      testing::write_file(fresh, testing::bytes_of(fs::file_size(source), 4242));
      fs::rename(fresh, source);
    }
    first_->changed[source] = testing::file_hash(source);
  }

  // Whether the test changed this destination file after the run proved it (on the
  // case-blind volume, by any spelling of its name).
  bool meddled(const fs::path& file) const {
    if (meddled_.contains(file)) return true;
    if (case_blind_.empty() || !path_starts_with(file, case_blind_)) return false;
    return std::any_of(meddled_.begin(), meddled_.end(), [&](const fs::path& changed) {
      return text::fold_every_case(changed.native()) == text::fold_every_case(file.native());
    });
  }

  // Rewrites a file with other bytes of its size and puts its modification time back: only
  // its change time (where the file system keeps one) and its content show it.
  void rewrite_keeping_time(const fs::path& file, unsigned seed) {
    const auto time = fs::last_write_time(file);
    testing::write_file(file, testing::bytes_of(fs::file_size(file), seed));
    fs::last_write_time(file, time);
  }

  // Right before `deleting` goes from the card, changes files of other shots (its own shot was
  // looked at already: a change there now falls in the one window left, by design) while
  // their card files are still there: one copy of a card file, one card file, or every card
  // file, rewritten with other bytes of their size and their time put back.
  void meddle_after_approval(const fs::path& deleting) {
    const auto shot = [](const fs::path& file) { return text::to_upper(file.stem().string()); };
    const fs::path dcim = first_->card.root() / "DCIM";
    std::vector<fs::path> waiting;  // card files of the shots still to come
    std::set<fs::path> on_card;
    std::set<std::string> deleting_shot;  // what the shot being deleted holds
    for (const auto& file : files_below(dcim)) {
      on_card.insert(file);
      if (shot(file) == shot(deleting)) {
        deleting_shot.insert(testing::file_hash(file));
      } else {
        waiting.push_back(file);
      }
    }
    if (waiting.empty()) return;
    if (meddle_after_approval_ == 1) {
      std::set<std::string> waiting_bytes;
      for (const auto& file : waiting) waiting_bytes.insert(testing::file_hash(file));
      std::vector<fs::path> copies;  // holding a waiting shot's bytes and none of the deleting one's
      for (std::size_t r = 0; r < copy_roots_; ++r) {
        for (const auto& file : files_below(roots_[r])) {
          const std::string hash = testing::file_hash(file);
          if (waiting_bytes.contains(hash) && !deleting_shot.contains(hash)) copies.push_back(file);
        }
      }
      if (copies.empty()) return;
      const fs::path copy = dice_.pick(copies);
      overwritten_.insert(testing::file_hash(copy));
      rewrite_keeping_time(copy, 8086);
      meddled_.insert(copy);
      changed_after_approval_[copy] = on_card;
      return;
    }
    for (const auto& file : waiting) {
      if (meddle_after_approval_ == 2 && file != waiting.front()) break;
      rewrite_keeping_time(file, 6502 + static_cast<unsigned>(dice_.below(100)));
      first_->changed[file] = testing::file_hash(file);
    }
  }

  // Removes, cuts, rewrites or replaces a destination file, or removes a whole destination;
  // or rewrites a card file, or puts another card's files (same names, sizes and times) in
  // place of the card's.
  void meddle_with_a_copy() {
    if (meddle_kind_ >= 6) {
      const auto files = files_below(first_->card.root() / "DCIM");
      for (const auto& file : files) {
        if (meddle_kind_ == 6 && file != files.front()) break;
        rewrite_keeping_time(file, 5150 + static_cast<unsigned>(dice_.below(100)));
        first_->changed[file] = testing::file_hash(file);
      }
      return;
    }
    if (roots_.empty()) return;
    const fs::path root = roots_[dice_.below(roots_.size())];
    const auto files = files_below(root);
    if (meddle_kind_ == 4 || files.empty()) {
      for (const auto& file : files) meddled_.insert(file);
      std::error_code ignored;
      fs::remove_all(root, ignored);
      return;
    }
    const fs::path copy = files[dice_.below(files.size())];
    meddled_.insert(copy);
    switch (meddle_kind_) {
      case 0: fs::remove(copy); break;
      case 1: fs::resize_file(copy, fs::file_size(copy) / 2); break;
      case 2: {
        const auto size = fs::file_size(copy);
        testing::write_file(copy, testing::bytes_of(size, 31337));
        break;
      }
      case 5: rewrite_keeping_time(copy, 27182); break;
      default: {
        const fs::path fresh = copy.string() + ".new";
        testing::write_file(fresh, testing::bytes_of(fs::file_size(copy), 4711));
        fs::rename(fresh, copy);
        break;
      }
    }
  }

  Dice dice_;
  fs::path where_;
  std::optional<Import> first_;
  std::optional<Import> second_;
  std::vector<std::string> names_;
  std::map<std::string, std::vector<std::string>> by_name_;  // file name -> contents on the cards
  std::vector<std::string> known_contents_;
  std::vector<fs::path> roots_;  // destination roots that exist, those of the copy steps first
  fs::path case_blind_;          // this run's folder on the case-blind volume, or empty
  fs::path unplugged_;           // a destination root that does not exist
  fs::path unmounted_;           // a destination root that is an fstab mount point without its drive
  std::size_t copy_roots_ = 0;
  std::size_t copy_steps_ = 0;
  bool destination_on_card_ = false;
  bool has_move_step_ = false;
  bool corrupting_writes_ = false;
  std::vector<FaultRule> faults_;
  std::size_t cancel_at_ = 0;         // 0: never
  std::size_t pull_card_at_ = 0;      // 0: never
  std::size_t change_source_at_ = 0;  // 0: never
  bool source_changed_ = false;
  bool meddle_while_asking_ = false;
  std::uint64_t meddle_kind_ = 0;
  bool approve_ = true;
  std::set<fs::path> meddled_;               // destination files the test changed after the run proved them
  std::uint64_t meddle_after_approval_ = 0;  // 0: no; 1 a copy, 2 a card file, 3 every card file
  std::unique_ptr<platform::ScopedFault> meddling_later_;
  // Copies changed after the approval, with the card files still there at that moment.
  std::map<fs::path, std::set<fs::path>> changed_after_approval_;
  std::set<std::string> overwritten_;  // bytes of copies the test overwrote after the approval
  std::string description_;
};

TEST(NoLoss, RandomFaultsNeverLoseAFileNorProveABadCopy) {
  const std::uint64_t seed = seed_from_environment();
  std::cout << fmt::format("no-loss seed {:#x} (replay with QUARVELLINE_NO_LOSS_SEED={:#x})\n", seed, seed);
  RecordProperty("seed", std::to_string(seed));
  const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  const testing::TempDir scratch(base);
  // One exFAT volume for every run's destinations that lie on a case-blind drive.
  std::unique_ptr<testing::FuseVolume> exfat;
  if (!testing::fuse_unavailable()) exfat = std::make_unique<testing::FuseVolume>(testing::VolumeKind::ExFat, 64);

  NoLossRun::Tally tally;
  for (int i = 0; i < kRuns; ++i) {
    const fs::path where = scratch / fmt::format("run{}", i);
    NoLossRun run(where, seed ^ (static_cast<std::uint64_t>(i + 1) * 0x9E3779B97F4A7C15ull),
                  exfat ? exfat->root() : fs::path());
    SCOPED_TRACE(fmt::format("seed {:#x}, run {}: {}", seed, i, run.description()));
    run.run_and_check(tally);
    std::error_code ignored;
    fs::remove_all(where, ignored);
    if (exfat) fs::remove_all(exfat->root() / where.filename(), ignored);
    if (HasFailure()) break;  // the first failing run is the one to replay
  }
  std::cout << fmt::format("no-loss runs: {} complete, {} error, {} cancelled; {} sources left their card\n",
                           tally.complete, tally.error, tally.cancelled, tally.sources_gone);
}

}  // namespace
}  // namespace quarvelline
