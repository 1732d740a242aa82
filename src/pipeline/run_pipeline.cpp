#include "pipeline/run_pipeline.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "pipeline/cleanup/cleanup.h"
#include "pipeline/copy_plan.h"
#include "pipeline/internal/run_phases.h"
#include "pipeline/internal/run_state.h"
#include "pipeline/manifest.h"
#include "pipeline/move_plan.h"
#include "pipeline/plan_checks.h"
#include "platform/file.h"
#include "platform/read_ahead.h"
#include "scan/card_scan.h"
#include "scan/folder_scan.h"
#include "util/log.h"
#include "util/path_key.h"
#include "util/text.h"

namespace quarvelline {
namespace {

constexpr std::string_view kSourceRemoved = "Source device removed during transfer";

// How far the sources are fetched ahead of the copy: the next files up to this many, up to
// these many bytes.
constexpr std::size_t kReadAheadFiles = 32;
constexpr std::uint64_t kReadAheadBytes = 64ull * 1024 * 1024;

// Whether the run's end writes the manifest lines of its copies.
enum class Manifest { Skip, Write };

// One run from the scan to its end. The phases between the plans and the deletion work on
// the shared RunState (internal/run_phases.h); this class holds what only the run's start
// and end see, and the copy engine's threads.
class Run {
 public:
  Run(const PipelineRequest& request, ProgressReporter& reporter, const std::atomic<bool>& cancel)
      : request_(request), run_(request, reporter, cancel) {}

  PipelineRunResult execute();

 private:
  PipelineRunResult finish(PipelineState state, Verification verification, Manifest manifest);
  PipelineRunResult exit_with_error(std::string file, std::string message, Verification verification,
                                    Manifest manifest);
  PipelineRunResult exit_source_gone(Verification verification);

  std::optional<PipelineRunResult> check_steps();
  std::optional<PipelineRunResult> check_destinations_outside_source();
  std::optional<PipelineRunResult> check_destinations_apart();
  std::optional<PipelineRunResult> scan();
  std::optional<PipelineRunResult> plan();
  void drop_missing_roots();
  void learn_name_rules();
  void count_shot_operations();
  std::optional<PipelineRunResult> copy_phase();
  std::optional<PipelineRunResult> verification_phase();
  std::optional<PipelineRunResult> move_phase();
  // Handles each operation in order (with its position), letting each go once handled (on a
  // large card the plan would otherwise stay beside the records that replace it); an end
  // other than Next ends the run with its result.
  template <class Op, class Handle>
  std::optional<PipelineRunResult> run_each(std::vector<Op>& ops, Verification verification, const Handle& handle);
  std::optional<PipelineRunResult> delete_verified_sources();
  bool record_before_deleting(std::uint64_t files_to_delete, const std::vector<PipelineErrorEntry>& cleanup_errors);
  void report_unlisted_copies(const ManifestWriteFailure& failure, std::string_view consequence);

  const PipelineRequest& request_;  // constant for the run
  RunState run_;

  std::vector<ShotGroup> groups_;
  std::vector<CopyOp> copy_plan_;
  std::vector<MoveOp> move_plan_;
  std::vector<std::size_t> copy_op_shots_;  // the shot of each copy operation
  std::vector<std::size_t> move_op_shots_;
  std::uint64_t files_scanned_ = 0;
  std::vector<std::filesystem::path> not_imported_;  // scanned files no step takes
  std::vector<DestinationVolume> destination_volumes_;
  std::optional<platform::VolumeIdentity> card_volume_;  // the card's, when the scan began
  std::uint64_t files_deleted_ = 0;
  // Time spent waiting for the user's delete answer: not the import's own, so the summary's
  // duration (and the speed drawn from it) leaves it out.
  std::chrono::steady_clock::duration answer_wait_{};
  bool manifests_written_ = false;  // the lines went out before the deletion
  ManifestRoom manifest_room_;      // room for those lines, taken before the copies

  // The copy engine's reports: while copying they carry the inline verifier's read-back.
  class CopyingReporter final : public ProgressReporter {
   public:
    explicit CopyingReporter(RunState& run) : run_(run) {}
    void emit_progress(const PipelineStatus& status) noexcept override {
      assert(&status == &run_.status && "the engine reports the run's own status");
      (void)status;
      run_.report();
    }

   private:
    RunState& run_;
  };
  CopyingReporter copying_reporter_{run_};
  // Destroyed before the state above: the pool joins its writers, the verifier stops.
  std::optional<WriterPool> pool_;
  std::optional<InlineVerifier> verifier_;
};

PipelineRunResult Run::finish(PipelineState state, Verification verification, Manifest manifest) {
  // An early exit shuts the writers down (their temporary files are deleted) and does not
  // wait for the verifier's remaining work.
  pool_.reset();
  verifier_.reset();
  run_.status.state = state;
  run_.report();
  const std::uint64_t files_moved = run_.moved.size();
  run_.drop_working_state();
  ImportSummary summary = build_import_summary(run_.records, run_.status, run_.started + answer_wait_, files_scanned_,
                                               files_deleted_, files_moved, not_imported_.size(), verification);
  if (manifest == Manifest::Write && !manifests_written_) {
    const auto failures = write_import_manifests(run_.records, request_.config, request_.source_info, summary,
                                                 run_.status.errors, &manifest_room_);
    for (const auto& failure : failures) report_unlisted_copies(failure, "");
    if (!failures.empty()) {
      if (state == PipelineState::Complete) {
        state = run_.status.state = PipelineState::Error;
        summary.status = "error";
      }
      run_.report();
    }
  }
  return PipelineRunResult{std::move(run_.records),  run_.status.errors,   std::move(summary),      state,
                           std::move(not_imported_), destination_volumes_, run_.metadata.failures()};
}

PipelineRunResult Run::exit_with_error(std::string file, std::string message, Verification verification,
                                       Manifest manifest) {
  run_.add_error(std::move(file), std::move(message));
  return finish(PipelineState::Error, verification, manifest);
}

PipelineRunResult Run::exit_source_gone(Verification verification) {
  return exit_with_error(path_to_string(request_.source), std::string(kSourceRemoved), verification, Manifest::Write);
}

PipelineRunResult Run::execute() {
  log::info(kRunLogTarget, "Pipeline started",
            {{"scan_path", path_to_string(request_.source)},
             log::number_field("steps", request_.config.steps.size()),
             log::bool_field("auto_delete", request_.config.auto_delete_after_verify)});
  log::debug(kRunLogTarget, "Pipeline config", {{"config", debug_text(request_.config)}});

  if (auto exit = check_steps()) return std::move(*exit);
  if (auto exit = check_destinations_outside_source()) return std::move(*exit);
  if (auto exit = check_destinations_apart()) return std::move(*exit);
  if (auto exit = scan()) return std::move(*exit);
  if (run_.cancelled()) return finish(PipelineState::Cancelled, Verification::Unfinished, Manifest::Skip);
  if (auto exit = plan()) return std::move(*exit);
  if (auto exit = copy_phase()) return std::move(*exit);
  if (auto exit = verification_phase()) return std::move(*exit);
  if (auto exit = move_phase()) return std::move(*exit);
  if (auto exit = delete_verified_sources()) return std::move(*exit);

  const PipelineState state = run_.status.errors.empty() ? PipelineState::Complete : PipelineState::Error;
  return finish(state, Verification::Finished, Manifest::Write);
}

std::optional<PipelineRunResult> Run::check_steps() {
  for (std::size_t i = 0; i < request_.config.steps.size(); ++i) {
    const auto* step = std::get_if<CopyToDirectory>(&request_.config.steps[i]);
    if (step == nullptr || !text::is_blank(step->destination_root)) continue;
    return exit_with_error("", fmt::format("Step {} has no destination directory configured", i + 1),
                           Verification::Unfinished, Manifest::Skip);
  }
  return std::nullopt;
}

// A destination that is, contains or lies inside the source would have the run treat its
// own copies as sources (and delete them as such), or copy onto the card it empties.
std::optional<PipelineRunResult> Run::check_destinations_outside_source() {
  auto apart = request_.source_kind == SourceKind::Card ? check_card_source(request_.config, request_.source)
                                                        : check_organize_source(request_.config, request_.source);
  if (apart) return std::nullopt;
  return exit_with_error("", apart.error(), Verification::Unfinished, Manifest::Skip);
}

// Two destinations that are one folder (written alike or not, or one a link to the other)
// would share their copies: a file would count as kept twice where one copy exists.
std::optional<PipelineRunResult> Run::check_destinations_apart() {
  std::vector<std::filesystem::path> roots;
  for (const auto& step : request_.config.steps) {
    const auto* copy = std::get_if<CopyToDirectory>(&step);
    if (copy == nullptr || !copy->enabled || text::is_blank(copy->destination_root)) continue;
    roots.emplace_back(copy->destination_root);
  }
  // Roots written alike are one destination already: the plan gives each file one target
  // there and the root one manifest line. Only other spellings of one folder are refused;
  // where names ignore case, only a file made in one and seen in the other tells.
  const auto one_folder = [](const std::filesystem::path& a, const std::filesystem::path& b) {
    if (paths_equal(a, b)) return false;
    const auto real_a = platform::canonical(a);
    const auto real_b = platform::canonical(b);
    if (real_a && real_b && paths_equal(*real_a, *real_b)) return true;
    const auto dir_a = platform::stat(a);
    const auto dir_b = platform::stat(b);
    if (!dir_a || !dir_b || dir_a->kind != platform::FileKind::Directory) return false;
    if (dir_a->device == dir_b->device && dir_a->inode == dir_b->inode) return true;
    return dir_a->device == dir_b->device && platform::same_directory(a, b).value_or(false);
  };
  for (std::size_t i = 0; i < roots.size(); ++i) {
    for (std::size_t j = i + 1; j < roots.size(); ++j) {
      if (!one_folder(roots[i], roots[j])) continue;
      return exit_with_error("",
                             fmt::format("Two destinations are the same folder ({} and {}).\nEach copy must go to a "
                                         "folder of its own. Choose a different folder for one of them.",
                                         path_to_string(roots[i]), path_to_string(roots[j])),
                             Verification::Unfinished, Manifest::Skip);
    }
  }
  return std::nullopt;
}

std::optional<PipelineRunResult> Run::scan() {
  run_.status.state = PipelineState::Scanning;
  run_.report();
  if (auto st = platform::stat(request_.source)) run_.source_device = st->device;
  if (request_.delete_policy) card_volume_ = platform::volume_identity(request_.delete_policy->source_root);

  auto scanned = request_.source_kind == SourceKind::Folder
                     ? scan_folder_report(request_.source, run_.metadata.reader())
                     : scan_card_report(request_.source, run_.metadata.reader());
  if (!scanned) {
    return exit_with_error(path_to_string(request_.source), scanned.error(), Verification::Unfinished, Manifest::Skip);
  }
  groups_ = std::move(scanned->groups);

  std::uint64_t total_bytes = 0;
  for (const auto& group : groups_) {
    files_scanned_ += group.files.size();
    for (const auto& file : group.files) total_bytes += file.size_bytes;
  }
  log::info(kRunLogTarget, "Scan complete",
            {log::number_field("groups", groups_.size()), log::number_field("files", files_scanned_),
             log::number_field("total_bytes", total_bytes), log::number_field("links_skipped", scanned->links_skipped),
             log::number_field("special_files_skipped", scanned->special_files_skipped)});
  if (scanned->links_skipped + scanned->special_files_skipped > 0) {
    log::info(kRunLogTarget,
              fmt::format("Skipped {} link(s) and {} special file(s) (FIFOs, sockets, devices) on the source",
                          scanned->links_skipped, scanned->special_files_skipped));
  }
  for (const auto& group : groups_) {
    std::vector<std::filesystem::path> paths;
    for (const auto& file : group.files) paths.push_back(file.path);
    log::debug(
        kRunLogTarget, "Scanned shot group",
        {{"shot", group.base_name}, log::number_field("files", group.files.size()), {"paths", join_paths(paths)}});
  }
  // Files below an unreadable directory were not seen: the run must not look complete,
  // and nothing may be deleted from the card.
  for (const auto& unreadable : scanned->unreadable_directories) {
    run_.add_error(path_to_string(unreadable.path), unreadable.message());
  }

  const auto filtered = collect_filtered_out_files(groups_, request_.config);
  std::vector<std::filesystem::path> junk;
  for (const auto& file : filtered) {
    not_imported_.push_back(file.path);
    if (!file.is_media) junk.push_back(file.path);
  }
  if (!junk.empty()) {
    log::info(kRunLogTarget, "Skipping non-media files (no associated photo/video in shot group)",
              {log::number_field("count", junk.size()), {"files", join_paths(junk)}});
  }
  return std::nullopt;
}

std::optional<PipelineRunResult> Run::plan() {
  auto copy_plan = build_copy_plan(groups_, request_.config, run_.metadata.reader());
  if (!copy_plan) return exit_with_error("", copy_plan.error(), Verification::Unfinished, Manifest::Skip);
  copy_plan_ = std::move(*copy_plan);
  log::info(kRunLogTarget, "Copy plan built", {log::number_field("operations", copy_plan_.size())});
  for (const auto& op : copy_plan_) {
    std::vector<std::filesystem::path> destinations;
    for (const auto& target : op.targets) destinations.push_back(target.destination);
    log::debug(kRunLogTarget, "Planned copy",
               {{"source", path_to_string(op.source)},
                {"destinations", join_paths(destinations)},
                log::number_field("size_bytes", op.size_bytes),
                {"shot", op.shot}});
  }

  auto move_plan = build_move_plan(groups_, request_.config, run_.metadata.reader());
  if (!move_plan) return exit_with_error("", move_plan.error(), Verification::Unfinished, Manifest::Skip);
  move_plan_ = std::move(*move_plan);
  log::info(kRunLogTarget, "Move plan built", {log::number_field("operations", move_plan_.size())});
  for (const auto& op : move_plan_) {
    log::debug(kRunLogTarget, "Planned move",
               {{"source", path_to_string(op.source)},
                {"destination", path_to_string(op.destination)},
                log::number_field("size_bytes", op.size_bytes),
                log::bool_field("same_fs", op.same_fs),
                {"shot", op.shot}});
  }

  if (auto covered = check_plan_coverage(groups_, copy_plan_, move_plan_, request_.config); !covered) {
    return exit_with_error("", covered.error(), Verification::Unfinished, Manifest::Skip);
  }
  drop_missing_roots();
  learn_name_rules();
  std::vector<CopyOp> cross_device_moves;
  for (const auto& move : move_plan_) {
    if (move.same_fs) continue;
    CopyOp op;
    op.source = move.source;
    op.shot = move.shot;
    op.size_bytes = move.size_bytes;
    op.captured_at = move.captured_at;
    op.targets.push_back(CopyTarget{move.destination, kMoveDestIndex, move.duplicate_strategy});
    cross_device_moves.push_back(std::move(op));
  }
  if (auto room = check_disk_space(copy_plan_, platform::volume_space, cross_device_moves); !room) {
    return exit_with_error("", room.error(), Verification::Unfinished, Manifest::Skip);
  }
  return std::nullopt;
}

// "/media/u/BACKUP (exfat, UUID 1A2B-3C4D)"
std::string describe_volume(const platform::VolumeIdentity& volume) {
  std::string text = fmt::format("{} ({}", volume.mount_point, volume.fs_type);
  if (!volume.uuid.empty()) text += ", UUID " + volume.uuid;
  return text + ")";
}

// Why a destination root that exists may still not receive copies: its drive is not there.
// Nothing when it may.
std::optional<std::string> root_not_on_its_drive(const std::filesystem::path& root,
                                                 const std::optional<platform::VolumeIdentity>& now,
                                                 const std::vector<std::string>& fstab_points,
                                                 const std::vector<DestinationVolume>& known) {
  if (!now) return std::nullopt;
  const auto not_mounted = [&](std::string_view point) {
    return fmt::format("Destination drive not mounted: {} lies below the mount point {}, where no drive is mounted",
                       path_to_string(root), point);
  };
  // A root at or below a drive's mount point, where that drive is not mounted: the folder
  // is the empty mount point (or lies on the disk below it), whatever spelling reaches it (a
  // link to it, "..").
  const auto real_root = platform::canonical(root);
  const std::filesystem::path& resolved = real_root ? *real_root : root;
  for (const auto& point : fstab_points) {
    const auto real_point = platform::canonical(point);
    const std::filesystem::path at = real_point ? *real_point : std::filesystem::path(point);
    if (at == "/" || !path_starts_with(resolved, at) || path_starts_with(now->mount_point, at)) continue;
    return not_mounted(point);
  }
  // The drive the root was on at its last import is not mounted: the root has fallen to the
  // volume below that drive's mount point. Another drive mounted in its place takes the copies
  // as any folder does (drives swapped in turn at one mount point are a common backup routine).
  for (const auto& before : known) {
    if (!paths_equal(before.root, root)) continue;
    const std::filesystem::path was_on = before.volume.mount_point;
    if (paths_equal(was_on, now->mount_point) || !path_starts_with(was_on, now->mount_point)) return std::nullopt;
    return not_mounted(before.volume.mount_point);
  }
  return std::nullopt;
}

// A destination root must exist, on the volume it was on before: a missing one is most often
// an unplugged drive whose mount point would otherwise be filled on the system disk, hiding
// the copies once it is mounted. Its files are not copied there, the error keeps every
// source on the card, and the other destinations go on.
void Run::drop_missing_roots() {
  std::set<PathKey> reported;
  std::vector<std::string> fstab_points;
  if (auto fstab = platform::read_file(request_.fstab)) fstab_points = platform::parse_fstab_mount_points(*fstab);
  const auto exists = [&](const std::filesystem::path& root) {
    const auto found = platform::stat(root);
    std::optional<std::string> problem;
    std::optional<platform::VolumeIdentity> volume;
    if (!found || found->kind != platform::FileKind::Directory) {
      problem = fmt::format("Destination folder does not exist: {}", path_to_string(root));
    } else {
      volume = platform::volume_identity(root);
      problem = root_not_on_its_drive(root, volume, fstab_points, request_.known_volumes);
    }
    if (!problem) {
      if (volume && reported.insert(PathKey(root)).second) destination_volumes_.push_back({root, *volume});
      return true;
    }
    if (reported.insert(PathKey(root)).second) run_.add_error(path_to_string(root), *problem);
    return false;
  };

  std::map<std::uint64_t, bool> root_exists;  // by dest_index
  for (auto& op : copy_plan_) {
    std::erase_if(op.targets, [&](const CopyTarget& target) {
      auto [it, first] = root_exists.try_emplace(target.dest_index, false);
      if (first) it->second = exists(run_.root_of(target.dest_index));
      return !it->second;
    });
  }
  std::erase_if(copy_plan_, [](const CopyOp& op) { return op.targets.empty(); });

  for (const auto& step : request_.config.steps) {
    const auto* copy = std::get_if<CopyToDirectory>(&step);
    if (copy == nullptr || !copy->enabled || copy->transfer_mode != TransferMode::Move) continue;
    run_.move_root = copy->destination_root;  // the first moving step makes the move plan
    break;
  }
  if (!move_plan_.empty() && !exists(run_.move_root)) move_plan_.clear();
}

// Names are compared as each destination's file system compares them: where two names that
// differ only in case are one file, this run's claims and reservations ignore case there
// too. A root whose rule cannot be learnt counts as ignoring case, which at worst keeps two
// files apart that could have shared a folder.
void Run::learn_name_rules() {
  std::set<PathKey> seen;
  for (const auto& step : request_.config.steps) {
    const auto* copy = std::get_if<CopyToDirectory>(&step);
    if (copy == nullptr || !copy->enabled || text::is_blank(copy->destination_root)) continue;
    const std::filesystem::path root = copy->destination_root;
    if (!seen.insert(PathKey(root)).second) continue;
    if (platform::names_ignore_case(root).value_or(true)) run_.claims.ignore_case_under(root);
  }
}

// Finds each operation's shot and counts the operations of each shot and the bytes of all
// of them, keeps each shot's metadata, then lets the scanned groups go: from here on the
// plans and the kept metadata say everything the run needs of the scan.
void Run::count_shot_operations() {
  std::unordered_map<PathKey, std::size_t, PathKeyHash> shot_of_source;
  for (std::size_t g = 0; g < groups_.size(); ++g) {
    for (const auto& file : groups_[g].files) shot_of_source.emplace(PathKey(file.path), g);
    if (groups_[g].metadata) run_.metadata.keep_shot(g, *groups_[g].metadata);
  }
  run_.shot_operations_left.assign(groups_.size(), 0);
  const auto count = [&](const CompactPath& source, std::uint64_t size_bytes) {
    run_.status.total_bytes += size_bytes;
    const std::size_t shot = shot_of_source.at(PathKey(source));
    if (run_.shot_operations_left[shot]++ == 0) ++run_.status.total_shots;
    return shot;
  };
  for (const auto& op : copy_plan_) copy_op_shots_.push_back(count(op.source, op.size_bytes));
  for (const auto& op : move_plan_) move_op_shots_.push_back(count(op.source, op.size_bytes));
  groups_ = std::vector<ShotGroup>();
}

std::optional<PipelineRunResult> Run::copy_phase() {
  run_.status.state = PipelineState::Copying;
  run_.status.total_files = copy_plan_.size() + move_plan_.size();
  count_shot_operations();
  run_.report();

  take_manifest_room(manifest_room_, copy_plan_, request_.config);
  const auto max_index = max_dest_index(copy_plan_);
  // A large copy read back window by window shows its read-back as it goes, not at its end.
  auto read_back = [results = run_.inline_results](std::int64_t bytes) { results->add_read_back_progress(bytes); };
  auto pool = WriterPool::spawn(max_index ? *max_index + 1 : 0, run_.redirects, kWritebackWindow, run_.source_hashes,
                                read_back);
  if (!pool) return exit_with_error("", pool.error(), Verification::Unfinished, Manifest::Write);
  pool_.emplace(std::move(*pool));
  auto verifier = InlineVerifier::start(pool_->take_file_written_rx(), run_.source_hashes, run_.inline_results);
  if (!verifier) return exit_with_error("", verifier.error(), Verification::Unfinished, Manifest::Write);
  verifier_.emplace(std::move(*verifier));

  // The next sources are fetched while one is copied; of a large one only its start, as
  // the copy reads it ahead itself once it begins.
  std::vector<platform::ReadAhead::Head> sources;
  sources.reserve(copy_plan_.size());
  for (const CopyOp& op : copy_plan_) sources.push_back({op.source, std::min(op.size_bytes, kReadAheadBytes)});
  const auto read_ahead = platform::ReadAhead::start(std::move(sources), kReadAheadFiles, kReadAheadBytes);
  std::size_t targets = 0;
  for (const CopyOp& op : copy_plan_) targets += op.targets.size();
  run_.records.reserve(targets + move_plan_.size());
  const auto copy = [&](const CopyOp& op, std::size_t index) {
    if (read_ahead) read_ahead->reached(index);
    run_.op_shot = copy_op_shots_[index];
    const OpEnd end = copy_one(run_, *pool_, copying_reporter_, op);
    take_inline_results(run_);
    // A source the moves do not take again has been read for the last time.
    if (move_plan_.empty()) run_.metadata.forget(op.source);
    return end;
  };
  if (auto exit = run_each(copy_plan_, Verification::Unfinished, copy)) return exit;
  if (run_.cancelled()) return finish(PipelineState::Cancelled, Verification::Unfinished, Manifest::Write);
  return std::nullopt;
}

template <class Op, class Handle>
std::optional<PipelineRunResult> Run::run_each(std::vector<Op>& ops, Verification verification, const Handle& handle) {
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const OpEnd end = handle(ops[i], i);
    ops[i] = Op{};
    switch (end) {
      case OpEnd::Next: continue;
      case OpEnd::Cancelled: return finish(PipelineState::Cancelled, verification, Manifest::Write);
      case OpEnd::SourceGone: return exit_source_gone(verification);
    }
  }
  ops = std::vector<Op>();
  run_.status.current_file.reset();
  run_.status.current_shot.reset();
  return std::nullopt;
}

std::optional<PipelineRunResult> Run::verification_phase() {
  const std::vector<WriterFailure> reports = std::move(*pool_).finish();
  pool_.reset();
  verifier_->join();
  verifier_.reset();
  run_.source_hashes.reset();  // only the writers and the verifier read them
  if (verify_copies(run_, reports) == VerificationEnd::Cancelled) {
    return finish(PipelineState::Cancelled, Verification::Unfinished, Manifest::Write);
  }
  return std::nullopt;
}

std::optional<PipelineRunResult> Run::move_phase() {
  if (move_plan_.empty() || !run_.status.errors.empty()) return std::nullopt;
  if (run_.cancelled()) return finish(PipelineState::Cancelled, Verification::Finished, Manifest::Write);
  run_.status.state = PipelineState::Moving;
  run_.report();
  return run_each(move_plan_, Verification::Finished, [this](const MoveOp& op, std::size_t index) {
    run_.op_shot = move_op_shots_[index];
    const OpEnd end = move_one(run_, op);
    run_.metadata.forget(op.source);
    return end;
  });
}

std::optional<PipelineRunResult> Run::delete_verified_sources() {
  const auto& policy = request_.delete_policy;
  if (!policy || !policy->auto_delete || !run_.status.errors.empty() || run_.records.empty()) return std::nullopt;
  if (run_.cancelled()) return finish(PipelineState::Cancelled, Verification::Finished, Manifest::Write);
  run_.status.state = PipelineState::Cleaning;
  run_.report();

  ConfirmDeleteCallback approve = [](std::uint64_t, std::uint64_t) { return true; };
  if (policy->confirm_before_delete) approve = policy->confirm_delete_callback;
  // The records themselves when nothing was moved, the usual case: a card's records are
  // not copied once more.
  std::vector<CopyRecord> not_moved;
  if (!run_.moved.empty()) {
    for (const auto& record : run_.records) {
      if (!run_.moved.contains(PathKey(record.source))) not_moved.push_back(record);
    }
  }
  const std::vector<CopyRecord>& candidates = run_.moved.empty() ? run_.records : not_moved;
  log::info(kRunLogTarget, "Starting cleanup of verified source files",
            {log::number_field("files", candidates.size()), {"source_root", path_to_string(policy->source_root)}});
  // The time the user takes to answer is not the import's own: the summary's duration (and
  // the speed drawn from it) leaves it out.
  const ConfirmDeleteCallback timed_approve = [&](std::uint64_t files, std::uint64_t bytes) {
    const auto asked = std::chrono::steady_clock::now();
    const bool approved = approve(files, bytes);
    answer_wait_ += std::chrono::steady_clock::now() - asked;
    return approved;
  };
  CleanupGuards guards;
  // Another card in the same reader has the same mount point and device, and may have files
  // of the same names, sizes and times: only the volume's own identity tells them apart.
  guards.card_changed = [&]() -> std::optional<std::string> {
    if (!card_volume_) return std::nullopt;
    const auto now = platform::volume_identity(policy->source_root);
    if (now && *now == *card_volume_) return std::nullopt;
    return fmt::format("The card at {} is not the one that was imported (then {}, now {})",
                       path_to_string(policy->source_root), describe_volume(*card_volume_),
                       now ? describe_volume(*now) : std::string("unreadable"));
  };
  // The record of the copies reaches the device before the first card file goes, so a crash
  // while deleting never leaves a deleted file that no manifest lists. It counts the files
  // still to go once a glance at every shot after the approval kept those that visibly
  // changed.
  guards.before_deleting = [&](const CleanupReport& so_far, std::uint64_t files_to_delete) {
    return record_before_deleting(files_to_delete, so_far.errors);
  };
  guards.cancel = &run_.cancel;
  const CleanupReport cleanup = cleanup_verified_sources(candidates, policy->source_root, timed_approve, guards);
  log::info(kRunLogTarget, "Cleanup complete",
            {log::number_field("files_deleted", cleanup.files_deleted),
             log::number_field("files_skipped", cleanup.files_skipped),
             log::number_field("groups_deleted", cleanup.groups_deleted),
             log::number_field("groups_skipped", cleanup.groups_skipped),
             log::number_field("errors", cleanup.errors.size())});
  for (const auto& error : cleanup.errors) run_.status.errors.push_back(error);
  files_deleted_ = cleanup.files_deleted;
  if (run_.cancelled()) return finish(PipelineState::Cancelled, Verification::Finished, Manifest::Write);
  return std::nullopt;
}

void Run::report_unlisted_copies(const ManifestWriteFailure& failure, std::string_view consequence) {
  run_.add_error(path_to_string(failure.root),
                 fmt::format("Import manifest not written ({} copies there are not listed in it){}: {}",
                             failure.unlisted_files, consequence, failure.error));
}

// Writes the manifest lines now, with the summary the run will have once `files_to_delete`
// are gone and the errors the cleanup found so far added to the run's. A root whose line
// cannot be written keeps every card file.
bool Run::record_before_deleting(std::uint64_t files_to_delete, const std::vector<PipelineErrorEntry>& cleanup_errors) {
  PipelineStatus ending = run_.status;
  ending.errors.insert(ending.errors.end(), cleanup_errors.begin(), cleanup_errors.end());
  ending.state = ending.errors.empty() ? PipelineState::Complete : PipelineState::Error;
  const ImportSummary summary =
      build_import_summary(run_.records, ending, run_.started + answer_wait_, files_scanned_, files_to_delete,
                           run_.moved.size(), not_imported_.size(), Verification::Finished);
  manifests_written_ = true;
  const auto failures = write_import_manifests(run_.records, request_.config, request_.source_info, summary,
                                               ending.errors, &manifest_room_);
  for (const auto& failure : failures) report_unlisted_copies(failure, ", no source deleted");
  return failures.empty();
}

}  // namespace

PipelineRunResult run_pipeline(const PipelineRequest& request, ProgressReporter& reporter,
                               const std::atomic<bool>& cancel_flag) {
  Run run(request, reporter, cancel_flag);
  return run.execute();
}

}  // namespace quarvelline
