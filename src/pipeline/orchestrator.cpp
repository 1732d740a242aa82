#include "pipeline/orchestrator.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "import_manager/reservations.h"
#include "metadata/metadata.h"
#include "pipeline/checksum.h"
#include "pipeline/cleanup/cleanup.h"
#include "pipeline/content_index.h"
#include "pipeline/copier/inline_verifier.h"
#include "pipeline/copier/writer_pool.h"
#include "pipeline/copy_plan.h"
#include "pipeline/destination_claims.h"
#include "pipeline/duplicate_path.h"
#include "pipeline/manifest.h"
#include "pipeline/move_plan.h"
#include "pipeline/plan_checks.h"
#include "platform/file.h"
#include "metadata/metadata_cache.h"
#include "scan/card_scan.h"
#include "scan/folder_scan.h"
#include "util/log.h"
#include "util/path_key.h"
#include "util/text.h"

namespace quarvelline {
namespace {

constexpr std::string_view kTarget = "quarvelline::pipeline::orchestrator";
constexpr auto kReservationWait = std::chrono::milliseconds(250);
constexpr std::string_view kSourceRemoved = "Source device removed during transfer";

// A target whose existing destination has the source's size: its content is compared after
// the copy phase, so the copies of the other files are not held up.
struct DeferredSkip {
  std::filesystem::path source;
  std::filesystem::path destination;
  std::uint64_t size_bytes = 0;
  std::uint64_t dest_index = 0;
  DuplicateStrategy strategy = DuplicateStrategy::PreserveBoth;
};

std::string text_of(const std::filesystem::path& path) { return path_to_string(path); }

std::optional<std::string> file_name_text(const std::filesystem::path& path) {
  if (!path.has_filename()) return std::nullopt;
  return path_to_string(path.filename());
}

std::string join_paths(const std::vector<std::filesystem::path>& paths) {
  std::string out = "[";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) out += ", ";
    out += "\"" + text_of(paths[i]) + "\"";
  }
  return out + "]";
}

// Both capture times known and equal, and the camera serials equal or unknown on a side.
bool same_shot(const MediaMetadata& a, const MediaMetadata& b) {
  if (!a.date_time || !b.date_time || *a.date_time != *b.date_time) return false;
  return !a.camera_serial || !b.camera_serial || *a.camera_serial == *b.camera_serial;
}

bool both_times_known(const MediaMetadata& a, const MediaMetadata& b) { return a.date_time && b.date_time; }

// Hashes a copy as it is on the device, not as the page cache remembers it.
tl::expected<HashedFile, HashError> hash_cold(const std::filesystem::path& path,
                                              const HashProgress& progress = [](std::uint64_t) { return true; }) {
  drop_cached_pages(path);
  return hash_file_as_read(path, progress);
}

// A file (with its lstat) that already holds content of `size` bytes hashing to `hash`:
// gives the file as it was read, else nothing.
std::optional<FileIdentity> holds_content(const std::filesystem::path& file, const platform::FileStat& stat,
                                          std::uint64_t size, const std::string& hash) {
  if (stat.kind != platform::FileKind::Regular || stat.size != size) return std::nullopt;
  auto copy = hash_file_as_read(file);
  if (!copy || copy->hash != hash) return std::nullopt;
  return copy->identity;
}

// Makes the directory and every directory above it on the same volume durable: folders
// created for a copy are not on the device until their parents are synced too.
platform::IoResult<void> sync_directory_chain(const std::filesystem::path& dir) {
  const auto first = platform::stat(dir);
  if (!first) return tl::unexpected(first.error());
  for (std::filesystem::path current = dir;; current = current.parent_path()) {
    const auto st = platform::stat(current);
    if (!st || st->device != first->device) return {};
    if (auto synced = platform::sync_directory(current); !synced) return synced;
    if (!current.has_relative_path() || current.parent_path() == current) return {};
  }
}

class Run {
 public:
  Run(const std::filesystem::path& source, const PipelineConfig& config, const std::optional<DeletePolicy>& policy,
      ProgressReporter& reporter, const std::atomic<bool>& cancel, const std::optional<SourceInfo>& source_info,
      const std::optional<ImportContext>& context, bool is_directory)
      : source_(source),
        config_(config),
        policy_(policy),
        reporter_(reporter),
        cancel_(cancel),
        source_info_(source_info),
        context_(context),
        is_directory_(is_directory),
        started_(std::chrono::steady_clock::now()) {}

  PipelineRunResult execute();

 private:
  enum class OpResult { Next, ExitCancelled, ExitSourceGone };

  bool cancelled() const { return cancel_.load(); }
  void report();
  void add_error(std::string file, std::string message) {
    status_.errors.push_back(PipelineErrorEntry{std::move(file), std::move(message)});
  }

  PipelineRunResult finish(PipelineState state, bool verification_finished, bool write_manifest);
  PipelineRunResult exit_with_error(std::string file, std::string message, bool verification_finished,
                                    bool write_manifest);
  PipelineRunResult exit_source_gone(bool verification_finished);

  std::optional<PipelineRunResult> check_steps();
  std::optional<PipelineRunResult> check_destinations_outside_source();
  std::optional<PipelineRunResult> scan();
  std::optional<PipelineRunResult> plan();
  void drop_missing_roots();
  void learn_name_rules();
  // The paths as reservations compare them: as the destinations' file systems do.
  std::vector<std::filesystem::path> comparable(const std::vector<std::filesystem::path>& paths) const;
  std::optional<PipelineRunResult> copy_phase();
  // Handles each operation in order; an exit ends the loop with its result.
  template <class Op, class Handle>
  std::optional<PipelineRunResult> run_each(const std::vector<Op>& ops, bool verification_finished,
                                            const Handle& handle);
  OpResult copy_one(const CopyOp& op);
  using SourceHash = std::function<const tl::expected<HashedFile, HashError>&()>;
  bool content_index_settles(const CopyOp& op, const CopyTarget& target, const ContentKey& key,
                             const SourceHash& hash_source);
  void report_changed_source(const CopyOp& op, const CopyOutcome& copied);
  std::optional<PipelineRunResult> verification_phase();
  void drop_copies_never_made(const std::vector<WriterFailure>& reports);
  std::vector<bool> apply_inline_results();
  void run_deferred_pass();
  void resolve_deferred(const DeferredSkip& skip, const HashedFile& source);
  void run_fallback_pass(const std::vector<std::size_t>& unverified);
  void set_destination_statuses(const std::vector<WriterFailure>& reports);
  std::optional<PipelineRunResult> move_phase();
  OpResult move_one(const MoveOp& op);
  std::optional<PipelineRunResult> delete_verified_sources();
  bool record_before_deleting(std::uint64_t files_to_delete);
  void report_unlisted_copies(const ManifestWriteFailure& failure, std::string_view consequence);

  // Reserves `paths` for this import, waiting while another import holds one of them.
  // Gives the holder's id when the wait would never end, nothing once reserved (or when
  // the run has no context), and sets `cancelled` when the cancel flag ended the wait.
  enum class Reservation { Held, Refused, Cancelled };
  Reservation reserve(const std::vector<std::filesystem::path>& paths, std::uint64_t& refused_by);

  bool source_root_gone() const;
  // One more operation of the shot `source` belongs to is done.
  void advance_shot(const std::filesystem::path& source);
  const CopyToDirectory* step_at(std::uint64_t dest_index) const;
  // The configured root of a destination: it must exist, and folders are made only below it.
  std::filesystem::path root_of(std::uint64_t dest_index) const;
  // Paths this run wrote or is writing count as taken even before their copies land.
  std::function<bool(const std::filesystem::path&)> taken_by_this_run() const {
    return [this](const std::filesystem::path& path) { return claims_.written(path); };
  }
  void apply_commit_redirects();

  // Inputs; constant for the run.
  const std::filesystem::path source_;
  const PipelineConfig& config_;
  const std::optional<DeletePolicy>& policy_;
  ProgressReporter& reporter_;
  const std::atomic<bool>& cancel_;
  const std::optional<SourceInfo>& source_info_;
  const std::optional<ImportContext>& context_;
  const bool is_directory_;
  const std::chrono::steady_clock::time_point started_;

  // Working state, owned by the run's thread.
  PipelineStatus status_;
  std::vector<CopyRecord> records_;
  std::vector<DeferredSkip> deferred_;
  // Targets not handed to the writers because their destination's writer had stopped.
  struct UnsentCopy {
    std::filesystem::path source;
    std::filesystem::path destination;
    std::uint64_t dest_index = 0;
  };
  std::vector<UnsentCopy> unsent_;
  std::vector<ShotGroup> groups_;
  std::vector<CopyOp> copy_plan_;
  std::vector<MoveOp> move_plan_;
  std::set<PathKey> moved_;
  DestinationClaims claims_;
  std::filesystem::path move_root_;  // the root of the moving step of the move plan
  // A shot is one scanned group: two folders may hold groups with one stem, so shots are
  // counted by group (its position in groups_), not by the stem the status shows.
  std::unordered_map<PathKey, std::size_t, PathKeyHash> shot_of_source_;
  std::map<std::size_t, std::uint64_t> shot_operations_;
  std::map<std::size_t, std::uint64_t> shot_finished_;
  std::unordered_map<std::uint64_t, ContentKey> content_keys_;  // by file_id
  std::uint64_t files_scanned_ = 0;
  std::vector<std::filesystem::path> not_imported_;  // scanned files no step takes
  std::uint64_t files_deleted_ = 0;
  bool manifests_written_ = false;  // the lines went out before the deletion
  ManifestRoom manifest_room_;      // room for those lines, taken before the copies
  std::optional<std::uint64_t> source_device_;
  // Each source's metadata, read once for the scan, the plans and the decisions.
  MetadataCache metadata_;

  std::shared_ptr<SourceHashMap> source_hashes_ = std::make_shared<SourceHashMap>();
  std::shared_ptr<InlineVerifyResults> inline_results_ = std::make_shared<InlineVerifyResults>();
  std::shared_ptr<CommitRedirects> redirects_ = std::make_shared<CommitRedirects>();

  // The copy engine's reports: while copying they carry the inline verifier's read-back.
  class CopyingReporter final : public ProgressReporter {
   public:
    explicit CopyingReporter(Run& run) : run_(run) {}
    void emit_progress(const PipelineStatus& status) noexcept override {
      assert(&status == &run_.status_ && "the engine reports the run's own status");
      (void)status;
      run_.report();
    }

   private:
    Run& run_;
  };
  CopyingReporter copying_reporter_{*this};
  // Destroyed before the state above: the pool joins its writers, the verifier stops.
  std::optional<WriterPool> pool_;
  std::optional<InlineVerifier> verifier_;
};

PipelineRunResult Run::finish(PipelineState state, bool verification_finished, bool write_manifest) {
  // An early exit shuts the writers down (their temporary files are deleted) and does not
  // wait for the verifier's remaining work.
  pool_.reset();
  verifier_.reset();
  status_.state = state;
  report();
  const std::uint64_t files_moved = moved_.size();
  ImportSummary summary = build_import_summary(records_, status_, started_, files_scanned_, files_deleted_, files_moved,
                                               not_imported_.size(), verification_finished);
  if (write_manifest && !manifests_written_) {
    const auto failures = write_import_manifests(records_, config_, source_info_, summary, &manifest_room_);
    for (const auto& failure : failures) report_unlisted_copies(failure, "");
    if (!failures.empty()) {
      if (state == PipelineState::Complete) {
        state = status_.state = PipelineState::Error;
        summary.status = "error";
      }
      report();
    }
  }
  return PipelineRunResult{records_, status_.errors, std::move(summary), state, not_imported_};
}

PipelineRunResult Run::exit_with_error(std::string file, std::string message, bool verification_finished,
                                       bool write_manifest) {
  add_error(std::move(file), std::move(message));
  return finish(PipelineState::Error, verification_finished, write_manifest);
}

PipelineRunResult Run::exit_source_gone(bool verification_finished) {
  return exit_with_error(text_of(source_), std::string(kSourceRemoved), verification_finished, true);
}

void Run::report() {
  // The inline verifier's read-back, published by it through an atomic counter.
  if (status_.state == PipelineState::Copying) status_.verified_bytes = inline_results_->read_back_bytes();
  reporter_.emit_progress(status_);
}

bool Run::source_root_gone() const { return platform::source_root_gone(source_, source_device_); }

const CopyToDirectory* Run::step_at(std::uint64_t dest_index) const {
  if (dest_index >= config_.steps.size()) return nullptr;
  return std::get_if<CopyToDirectory>(&config_.steps[dest_index]);
}

std::filesystem::path Run::root_of(std::uint64_t dest_index) const {
  const CopyToDirectory* step = step_at(dest_index);
  assert(step != nullptr && "a target names a copy step");
  return step->destination_root;
}

void Run::advance_shot(const std::filesystem::path& source) {
  const std::size_t shot = shot_of_source_.at(PathKey(source));
  const std::uint64_t finished = ++shot_finished_[shot];
  if (finished == shot_operations_[shot]) ++status_.completed_shots;
}

PipelineRunResult Run::execute() {
  log::info(kTarget, "Pipeline started",
            {{"scan_path", text_of(source_)},
             log::number_field("steps", config_.steps.size()),
             log::bool_field("auto_delete", config_.auto_delete_after_verify)});
  log::debug(kTarget, "Pipeline config", {{"config", debug_text(config_)}});

  if (auto exit = check_steps()) return std::move(*exit);
  if (auto exit = check_destinations_outside_source()) return std::move(*exit);
  if (auto exit = scan()) return std::move(*exit);
  if (cancelled()) return finish(PipelineState::Cancelled, false, false);
  if (auto exit = plan()) return std::move(*exit);
  if (auto exit = copy_phase()) return std::move(*exit);
  if (auto exit = verification_phase()) return std::move(*exit);
  if (auto exit = move_phase()) return std::move(*exit);
  if (auto exit = delete_verified_sources()) return std::move(*exit);

  const PipelineState state = status_.errors.empty() ? PipelineState::Complete : PipelineState::Error;
  return finish(state, true, true);
}

std::optional<PipelineRunResult> Run::check_steps() {
  for (std::size_t i = 0; i < config_.steps.size(); ++i) {
    const auto* step = std::get_if<CopyToDirectory>(&config_.steps[i]);
    if (step == nullptr || !text::is_blank(step->destination_root)) continue;
    return exit_with_error("", fmt::format("Step {} has no destination directory configured", i + 1), false, false);
  }
  return std::nullopt;
}

// A destination that is, contains or lies inside the source would have the run treat its
// own copies as sources (and delete them as such), or copy onto the card it empties.
std::optional<PipelineRunResult> Run::check_destinations_outside_source() {
  auto apart = check_organize_source(config_, source_);
  if (apart) return std::nullopt;
  return exit_with_error("", apart.error(), false, false);
}

std::optional<PipelineRunResult> Run::scan() {
  status_.state = PipelineState::Scanning;
  report();
  if (auto st = platform::stat(source_)) source_device_ = st->device;

  auto scanned = is_directory_ ? scan_folder_report(source_, metadata_.reader())
                               : scan_card_report(source_, metadata_.reader());
  if (!scanned) return exit_with_error(text_of(source_), scanned.error(), false, false);
  groups_ = std::move(scanned->groups);

  std::uint64_t total_bytes = 0;
  for (const auto& group : groups_) {
    files_scanned_ += group.files.size();
    for (const auto& file : group.files) total_bytes += file.size_bytes;
  }
  log::info(kTarget, "Scan complete",
            {log::number_field("groups", groups_.size()),
             log::number_field("files", files_scanned_),
             log::number_field("total_bytes", total_bytes),
             log::number_field("links_skipped", scanned->links_skipped),
             log::number_field("special_files_skipped", scanned->special_files_skipped)});
  if (scanned->links_skipped + scanned->special_files_skipped > 0) {
    log::info(kTarget, fmt::format("Skipped {} link(s) and {} special file(s) (FIFOs, sockets, devices) on the source",
                                   scanned->links_skipped, scanned->special_files_skipped));
  }
  for (const auto& group : groups_) {
    std::vector<std::filesystem::path> paths;
    for (const auto& file : group.files) paths.push_back(file.path);
    log::debug(kTarget, "Scanned shot group",
               {{"shot", group.base_name}, log::number_field("files", group.files.size()), {"paths", join_paths(paths)}});
  }
  // Files below an unreadable directory were not seen: the run must not look complete,
  // and nothing may be deleted from the card.
  for (const auto& unreadable : scanned->unreadable_directories) {
    add_error(text_of(unreadable.path), unreadable.message());
  }

  const auto filtered = collect_filtered_out_files(groups_, config_);
  std::vector<std::filesystem::path> junk;
  for (const auto& file : filtered) {
    not_imported_.push_back(file.path);
    if (!file.is_media) junk.push_back(file.path);
  }
  if (!junk.empty()) {
    log::info(kTarget, "Skipping non-media files (no associated photo/video in shot group)",
              {log::number_field("count", junk.size()), {"files", join_paths(junk)}});
  }
  return std::nullopt;
}

std::optional<PipelineRunResult> Run::plan() {
  auto copy_plan = build_copy_plan(groups_, config_, metadata_.reader());
  if (!copy_plan) return exit_with_error("", copy_plan.error(), false, false);
  copy_plan_ = std::move(*copy_plan);
  log::info(kTarget, "Copy plan built", {log::number_field("operations", copy_plan_.size())});
  for (const auto& op : copy_plan_) {
    std::vector<std::filesystem::path> destinations;
    for (const auto& target : op.targets) destinations.push_back(target.destination);
    log::debug(kTarget, "Planned copy",
               {{"source", text_of(op.source)},
                {"destinations", join_paths(destinations)},
                log::number_field("size_bytes", op.size_bytes),
                {"shot", op.shot}});
  }

  auto move_plan = build_move_plan(groups_, config_, metadata_.reader());
  if (!move_plan) return exit_with_error("", move_plan.error(), false, false);
  move_plan_ = std::move(*move_plan);
  log::info(kTarget, "Move plan built", {log::number_field("operations", move_plan_.size())});
  for (const auto& op : move_plan_) {
    log::debug(kTarget, "Planned move",
               {{"source", text_of(op.source)},
                {"destination", text_of(op.destination)},
                log::number_field("size_bytes", op.size_bytes),
                log::bool_field("same_fs", op.same_fs),
                {"shot", op.shot}});
  }

  if (auto covered = check_plan_coverage(groups_, copy_plan_, move_plan_, config_); !covered) {
    return exit_with_error("", covered.error(), false, false);
  }
  drop_missing_roots();
  learn_name_rules();
  std::vector<CopyOp> space_ops = copy_plan_;
  for (const auto& move : move_plan_) {
    if (move.same_fs) continue;
    CopyOp op;
    op.source = move.source;
    op.shot = move.shot;
    op.size_bytes = move.size_bytes;
    op.captured_at = move.captured_at;
    op.targets.push_back(CopyTarget{move.destination, kMoveDestIndex, move.duplicate_strategy});
    space_ops.push_back(std::move(op));
  }
  if (auto room = check_disk_space(space_ops); !room) return exit_with_error("", room.error(), false, false);
  return std::nullopt;
}

// A destination root must exist: a missing one is most often an unplugged drive whose mount
// point would otherwise be filled on the system disk, hiding the copies once it is mounted.
// Its files are not copied there, the error keeps every source on the card, and the other
// destinations go on.
void Run::drop_missing_roots() {
  std::set<PathKey> reported;
  const auto exists = [&](const std::filesystem::path& root) {
    const auto found = platform::stat(root);
    if (found && found->kind == platform::FileKind::Directory) return true;
    if (reported.insert(PathKey(root)).second) {
      add_error(text_of(root), fmt::format("Destination folder does not exist: {}", text_of(root)));
    }
    return false;
  };

  std::map<std::uint64_t, bool> root_exists;  // by dest_index
  for (auto& op : copy_plan_) {
    std::erase_if(op.targets, [&](const CopyTarget& target) {
      auto [it, first] = root_exists.try_emplace(target.dest_index, false);
      if (first) it->second = exists(root_of(target.dest_index));
      return !it->second;
    });
  }
  std::erase_if(copy_plan_, [](const CopyOp& op) { return op.targets.empty(); });

  for (const auto& step : config_.steps) {
    const auto* copy = std::get_if<CopyToDirectory>(&step);
    if (copy == nullptr || !copy->enabled || copy->transfer_mode != TransferMode::Move) continue;
    move_root_ = copy->destination_root;  // the first moving step makes the move plan
    break;
  }
  if (!move_plan_.empty() && !exists(move_root_)) move_plan_.clear();
}

// Names are compared as each destination's file system compares them: where two names that
// differ only in case are one file, this run's claims and reservations ignore case there
// too. A root whose rule cannot be learnt counts as ignoring case, which at worst keeps two
// files apart that could have shared a folder.
void Run::learn_name_rules() {
  std::set<PathKey> seen;
  for (const auto& step : config_.steps) {
    const auto* copy = std::get_if<CopyToDirectory>(&step);
    if (copy == nullptr || !copy->enabled || text::is_blank(copy->destination_root)) continue;
    const std::filesystem::path root = copy->destination_root;
    if (!seen.insert(PathKey(root)).second) continue;
    if (platform::names_ignore_case(root).value_or(true)) claims_.ignore_case_under(root);
  }
}

std::vector<std::filesystem::path> Run::comparable(const std::vector<std::filesystem::path>& paths) const {
  std::vector<std::filesystem::path> out;
  out.reserve(paths.size());
  for (const auto& path : paths) out.push_back(claims_.comparable(path));
  return out;
}

std::optional<PipelineRunResult> Run::copy_phase() {
  status_.state = PipelineState::Copying;
  status_.total_files = copy_plan_.size() + move_plan_.size();
  for (std::size_t g = 0; g < groups_.size(); ++g) {
    for (const auto& file : groups_[g].files) shot_of_source_.emplace(PathKey(file.path), g);
  }
  for (const auto& op : copy_plan_) {
    status_.total_bytes += op.size_bytes;
    ++shot_operations_[shot_of_source_.at(PathKey(op.source))];
  }
  for (const auto& op : move_plan_) {
    status_.total_bytes += op.size_bytes;
    ++shot_operations_[shot_of_source_.at(PathKey(op.source))];
  }
  status_.total_shots = shot_operations_.size();
  report();

  take_manifest_room(manifest_room_, copy_plan_, config_);
  const auto max_index = max_dest_index(copy_plan_);
  auto pool = WriterPool::spawn(max_index ? *max_index + 1 : 0, redirects_);
  if (!pool) return exit_with_error("", pool.error(), false, true);
  pool_.emplace(std::move(*pool));
  auto verifier = InlineVerifier::start(pool_->take_file_written_rx(), source_hashes_, inline_results_);
  if (!verifier) return exit_with_error("", verifier.error(), false, true);
  verifier_.emplace(std::move(*verifier));

  if (auto exit = run_each(copy_plan_, false, [this](const CopyOp& op) { return copy_one(op); })) return exit;
  if (cancelled()) return finish(PipelineState::Cancelled, false, true);
  return std::nullopt;
}

template <class Op, class Handle>
std::optional<PipelineRunResult> Run::run_each(const std::vector<Op>& ops, bool verification_finished,
                                               const Handle& handle) {
  for (const auto& op : ops) {
    switch (handle(op)) {
      case OpResult::Next:
        continue;
      case OpResult::ExitCancelled:
        return finish(PipelineState::Cancelled, verification_finished, true);
      case OpResult::ExitSourceGone:
        return exit_source_gone(verification_finished);
    }
  }
  status_.current_file.reset();
  status_.current_shot.reset();
  return std::nullopt;
}

Run::Reservation Run::reserve(const std::vector<std::filesystem::path>& paths, std::uint64_t& refused_by) {
  if (!context_ || !context_->reservations) return Reservation::Held;
  auto& reservations = *context_->reservations;
  while (auto holder = reservations.try_reserve(comparable(paths), context_->import_id)) {
    if (reservations.wait_for_change(kReservationWait, context_->import_id, *holder) == WaitOutcome::WouldDeadlock) {
      refused_by = *holder;
      return Reservation::Refused;
    }
    if (cancelled()) return Reservation::Cancelled;
  }
  return Reservation::Held;
}

Run::OpResult Run::copy_one(const CopyOp& op) {
  if (cancelled()) return OpResult::ExitCancelled;
  status_.current_file = file_name_text(op.source);
  status_.current_shot = op.shot;
  report();

  // Read once per operation: the decisions and the content index both need it.
  std::optional<MediaMetadata> source_metadata;
  const auto source_meta = [&]() -> const MediaMetadata& {
    if (!source_metadata) source_metadata = metadata_.read(op.source);
    return *source_metadata;
  };
  std::optional<ContentKey> key;
  if (context_) key = ContentKey::for_file(op.source, op.size_bytes, source_meta());

  while (true) {
    const std::size_t records_mark = records_.size();
    const std::size_t deferred_mark = deferred_.size();
    const std::size_t errors_mark = status_.errors.size();
    std::vector<WriteTarget> chosen;

    // The source's hash, computed at most once per pass and only when a decision needs it.
    std::optional<tl::expected<HashedFile, HashError>> source_hash;
    const auto hash_source = [&]() -> const tl::expected<HashedFile, HashError>& {
      if (!source_hash) source_hash = hash_file_as_read(op.source);
      return *source_hash;
    };
    // The existing file holds the source's content: it is the source's copy there.
    const auto rely_on = [&](const std::filesystem::path& destination, std::uint64_t dest_index,
                             const FileIdentity& proven_as) {
      const HashedFile& source = *hash_source();
      records_.push_back(CopyRecord{op.source, destination, source.hash, op.size_bytes, dest_index, 0, true,
                                    source.identity, proven_as});
    };
    const auto choose = [&](const std::filesystem::path& path, std::uint64_t dest_index, CommitMode mode) {
      chosen.push_back(WriteTarget{dest_index, path, mode, root_of(dest_index)});
    };
    // A duplicate name, unless the search meets a duplicate that already is this file's copy.
    const auto duplicate = [&](const std::filesystem::path& destination, std::uint64_t dest_index) {
      const HoldsContent is_copy = [&](const std::filesystem::path& candidate, const platform::FileStat& stat) {
        const auto& source = hash_source();
        return source ? holds_content(candidate, stat, op.size_bytes, source->hash) : std::nullopt;
      };
      auto slot = find_duplicate_slot(destination, taken_by_this_run(), is_copy);
      if (!slot) {
        add_error(text_of(destination), slot.error());
        return;
      }
      if (slot->holds_content_as) {
        log::debug(kTarget, "Duplicate already holds the source",
                   {{"source", text_of(op.source)}, {"destination", text_of(slot->path)}});
        rely_on(slot->path, dest_index, *slot->holds_content_as);
        return;
      }
      choose(slot->path, dest_index, CommitMode::NoReplace);
    };
    // A file this run wrote, relies on or has still to compare is never replaced by it.
    const auto overwrite = [&](const std::filesystem::path& destination, std::uint64_t dest_index) {
      if (claims_.claimed(destination)) {
        duplicate(destination, dest_index);
        return;
      }
      choose(destination, dest_index, CommitMode::Replace);
    };

    for (const auto& target : op.targets) {
      if (key && context_->content_index && content_index_settles(op, target, *key, hash_source)) continue;

      const auto& destination = target.destination;
      // What is on disk there may not be this run's copy yet: never look, never replace.
      if (claims_.written(destination)) {
        duplicate(destination, target.dest_index);
        continue;
      }
      const auto existing = platform::stat(destination);
      if (!existing) {
        choose(destination, target.dest_index, CommitMode::NoReplace);
        continue;
      }
      const bool same_size = existing->size == op.size_bytes;
      const auto defer = [&](DuplicateStrategy strategy) {
        deferred_.push_back(DeferredSkip{op.source, destination, existing->size, target.dest_index, strategy});
      };
      // The file there already holds the source's content: it is the source's copy there.
      const auto up_to_date = [&] {
        const auto& source = hash_source();
        if (!source) return false;
        const auto proven = holds_content(destination, *existing, existing->size, source->hash);
        if (proven) rely_on(destination, target.dest_index, *proven);
        return proven.has_value();
      };
      const std::string size_text = std::to_string(existing->size);
      switch (target.duplicate_strategy) {
        case DuplicateStrategy::PreserveBoth:
          if (same_size) {
            log::debug(kTarget, fmt::format("Deferring skip check {} -> {} (same size {})", text_of(op.source),
                                            text_of(destination), size_text));
            defer(DuplicateStrategy::PreserveBoth);
          } else if (up_to_date()) {
            log::debug(kTarget,
                       fmt::format("Skipping {} -> {} (hashes match)", text_of(op.source), text_of(destination)));
          } else {
            duplicate(destination, target.dest_index);
          }
          break;
        case DuplicateStrategy::AlwaysOverwrite:
          if (same_size) {
            log::debug(kTarget, fmt::format("Deferring skip check {} -> {} (same size {})", text_of(op.source),
                                            text_of(destination), size_text));
            defer(DuplicateStrategy::AlwaysOverwrite);
          } else {
            overwrite(destination, target.dest_index);
          }
          break;
        case DuplicateStrategy::OverwriteIfTimeMatches: {
          const MediaMetadata destination_metadata = extract_metadata(destination);
          if (same_shot(source_meta(), destination_metadata)) {
            if (same_size) {
              log::debug(kTarget, fmt::format("Deferring skip check {} -> {} (same shot, same size {})",
                                              text_of(op.source), text_of(destination), size_text));
              defer(DuplicateStrategy::OverwriteIfTimeMatches);
            } else if (!up_to_date()) {
              overwrite(destination, target.dest_index);
            }
          } else if (both_times_known(source_meta(), destination_metadata)) {
            duplicate(destination, target.dest_index);
          } else if (same_size) {
            defer(DuplicateStrategy::PreserveBoth);
          } else if (!up_to_date()) {
            duplicate(destination, target.dest_index);
          }
          break;
        }
      }
    }

    // Every path of this pass is held against other imports before any of it counts: the
    // ones to write, the copies relied on and the files still to compare.
    std::vector<std::filesystem::path> paths;
    for (const auto& target : chosen) paths.push_back(target.path);
    for (std::size_t i = records_mark; i < records_.size(); ++i) paths.push_back(records_[i].destination);
    for (std::size_t i = deferred_mark; i < deferred_.size(); ++i) paths.push_back(deferred_[i].destination);
    if (context_ && context_->reservations) {
      if (auto holder = context_->reservations->try_reserve(comparable(paths), context_->import_id)) {
        log::debug(kTarget, "Destination(s) held by concurrent import; waiting to re-evaluate",
                   {log::number_field("holder", *holder), {"op", text_of(op.source)}});
        records_.resize(records_mark);
        deferred_.resize(deferred_mark);
        status_.errors.resize(errors_mark);
        const auto outcome = context_->reservations->wait_for_change(kReservationWait, context_->import_id, *holder);
        if (outcome == WaitOutcome::WouldDeadlock) {
          // Waiting could never end: give this file up instead of risking the other
          // import's file. Nothing is written, and the error keeps the card intact.
          add_error(text_of(op.source), fmt::format("Destination held by concurrent import {}", *holder));
          return OpResult::Next;
        }
        if (cancelled()) {
          status_.current_file.reset();
          status_.current_shot.reset();
          return OpResult::ExitCancelled;
        }
        continue;
      }
    }
    for (std::size_t i = records_mark; i < records_.size(); ++i) {
      claims_.claim(records_[i].destination, DestinationClaims::Kind::ReliedOn);
    }
    for (std::size_t i = deferred_mark; i < deferred_.size(); ++i) {
      claims_.claim(deferred_[i].destination, DestinationClaims::Kind::Pending);
    }
    // Claimed before the copy: a path whose copy failed halfway is in doubt all the same.
    for (const auto& target : chosen) claims_.claim(target.path, DestinationClaims::Kind::Written);

    if (chosen.empty()) {
      log::debug(kTarget, "Skipped copy \xE2\x80\x94 all destinations already up-to-date", {{"source", text_of(op.source)}});
      status_.copied_bytes += op.size_bytes;
      ++status_.completed_files;
      advance_shot(op.source);
      report();
      return OpResult::Next;
    }

    paths.resize(chosen.size());  // the paths to write come first
    log::debug(kTarget, "Copying file",
               {{"source", text_of(op.source)},
                {"destinations", join_paths(paths)},
                log::number_field("size_bytes", op.size_bytes)});
    // A destination whose writer has stopped gets nothing more; the reason is reported
    // with the writer's end, once the copy phase is over.
    const auto writer_gone = [this](const WriteTarget& target) { return !pool_->writer_present(target.dest_index); };
    const auto set_aside = [&](const WriteTarget& target) {
      unsent_.push_back(UnsentCopy{op.source, target.path, target.dest_index});
    };
    for (const auto& target : chosen) {
      if (writer_gone(target)) set_aside(target);
    }
    std::erase_if(chosen, writer_gone);
    if (chosen.empty()) {
      advance_shot(op.source);
      report();
      return OpResult::Next;
    }
    // Every copy handed to the writers is read back by the inline verifier.
    status_.total_verify_bytes += op.size_bytes * chosen.size();
    auto copied = pool_->copy_to_targets(op.source, chosen, status_, copying_reporter_, cancel_);
    if (copied) {
      log::debug(kTarget, "Copy complete",
                 {{"source", text_of(op.source)}, {"hash", copied->hash}, log::number_field("bytes", copied->bytes)});
      for (const auto& target : chosen) {
        records_.push_back(CopyRecord{op.source, target.path, copied->hash, copied->bytes, target.dest_index,
                                      copied->file_id, false, copied->source_read_as, std::nullopt});
      }
      source_hashes_->insert(copied->file_id, copied->hash);
      if (key) content_keys_.emplace(copied->file_id, *key);
      report_changed_source(op, *copied);
      ++status_.completed_files;
      advance_shot(op.source);
      return OpResult::Next;
    }
    if (copied.error().kind == CopyErrorKind::Cancelled) {
      log::info(kTarget, "Copy aborted mid-file by cancel", {{"source", text_of(op.source)}});
      status_.current_file.reset();
      status_.current_shot.reset();
      return OpResult::ExitCancelled;
    }
    // Every writer of this file stopped before it began: reported with their ends.
    if (copied.error().kind == CopyErrorKind::WriteError && std::all_of(chosen.begin(), chosen.end(), writer_gone)) {
      for (const auto& target : chosen) set_aside(target);
      advance_shot(op.source);
      return OpResult::Next;
    }
    const std::string failure = copied.error().display();
    log::error(kTarget, "Copy failed", {{"source", text_of(op.source)}, {"error", failure}});
    add_error(text_of(op.source), failure);
    if (source_root_gone()) return OpResult::ExitSourceGone;
    return OpResult::Next;
  }
}

// The copy holds what was read; when that is not what the scan saw, or the file grew after
// it was read, something is writing to the source: the run must not delete it.
void Run::report_changed_source(const CopyOp& op, const CopyOutcome& copied) {
  const std::uint64_t now = copied.source_read_as ? copied.source_read_as->size : copied.bytes;
  if (copied.bytes == op.size_bytes && now == copied.bytes) return;
  log::warn(kTarget, "Source changed while it was copied",
            {{"source", text_of(op.source)},
             log::number_field("scanned", op.size_bytes),
             log::number_field("copied", copied.bytes),
             log::number_field("now", now)});
  add_error(text_of(op.source), fmt::format("Source changed during the import: {} bytes when scanned, {} copied, {} now",
                                            op.size_bytes, copied.bytes, now));
}

// A verified copy of this content already at the destination settles the target, but only
// when it still lies under the step's current root and still holds the source's bytes.
bool Run::content_index_settles(const CopyOp& op, const CopyTarget& target, const ContentKey& key,
                                const SourceHash& hash_source) {
  const auto entry = context_->content_index->lookup(key, target.dest_index);
  if (!entry) return false;
  const auto& source = hash_source();
  if (!source) return false;
  if (source->hash != entry->blake3_hash) {
    log::debug(kTarget,
               "ContentIndex shot-key match but source hash differs \xE2\x80\x94 falling through to normal resolution",
               {{"source", text_of(op.source)}, {"sibling", text_of(entry->destination)}});
    return false;
  }
  const CopyToDirectory* step = step_at(target.dest_index);
  if (step == nullptr || !path_starts_with(entry->destination, step->destination_root)) return false;
  const auto copy = hash_cold(entry->destination);
  if (!copy || copy->hash != source->hash) return false;
  log::debug(kTarget, "ContentIndex dedup: source matches sibling copy",
             {{"source", text_of(op.source)},
              {"sibling", text_of(entry->destination)},
              log::bool_field("strong_key", std::holds_alternative<ContentKey::Strong>(key.form))});
  records_.push_back(CopyRecord{op.source, entry->destination, source->hash, op.size_bytes, target.dest_index, 0, true,
                                source->identity, copy->identity});
  return true;
}

std::optional<PipelineRunResult> Run::verification_phase() {
  std::stable_sort(records_.begin(), records_.end(),
                   [](const CopyRecord& a, const CopyRecord& b) { return a.dest_index < b.dest_index; });
  const std::vector<WriterFailure> reports = std::move(*pool_).finish();
  pool_.reset();
  verifier_->join();
  verifier_.reset();
  if (inline_results_->abnormal_end()) log::error(kTarget, "Inline verifier thread panicked: Any { .. }");
  drop_copies_never_made(reports);
  apply_commit_redirects();

  // The read-back figures of the copy phase end with it; the passes below count their own.
  status_.total_verify_bytes = 0;
  status_.verified_bytes = 0;
  status_.state = PipelineState::Verifying;
  report();
  // A copy the inline verifier read back is settled, whether it matched or not.
  const std::vector<bool> read_back = apply_inline_results();

  if (context_ && context_->content_index) {
    for (const auto& record : records_) {
      if (!record.verified || record.dest_index == kMoveDestIndex) continue;
      const auto key = content_keys_.find(record.file_id);
      if (key == content_keys_.end()) continue;
      context_->content_index->insert(key->second, record.dest_index,
                                      ContentEntry{record.destination, record.hash, record.size_bytes});
    }
  }

  std::vector<std::size_t> unverified;
  for (std::size_t i = 0; i < records_.size(); ++i) {
    if (!records_[i].verified && !read_back[i]) unverified.push_back(i);
  }
  std::uint64_t deferred_bytes = 0;
  for (const auto& skip : deferred_) deferred_bytes += skip.size_bytes;
  const std::uint64_t verify_bytes = 2 * deferred_bytes + sum_sizes_by_index(records_, unverified);

  if (!deferred_.empty()) {
    status_.total_verify_bytes = verify_bytes;
    status_.verified_bytes = 0;
    run_deferred_pass();
  }
  if (!unverified.empty()) {
    log::warn(kTarget, "Fallback: cold-verifying records not covered by inline verifier",
              {log::number_field("count", unverified.size())});
    status_.state = PipelineState::Verifying;
    if (status_.total_verify_bytes == 0) status_.total_verify_bytes = verify_bytes;
    report();
    run_fallback_pass(unverified);
  }
  if (cancelled()) return finish(PipelineState::Cancelled, false, true);
  set_destination_statuses(reports);
  return std::nullopt;
}

// A free target that someone else took before the commit was landed beside it: the
// record follows the copy to where it really is.
void Run::apply_commit_redirects() {
  for (const auto& redirect : redirects_->all()) {
    for (auto& record : records_) {
      if (record.file_id != redirect.file_id || !paths_equal(record.destination, redirect.intended)) continue;
      log::warn(kTarget, "Destination appeared during the copy; kept beside it",
                {{"intended", text_of(redirect.intended)}, {"destination", text_of(redirect.actual)}});
      record.destination = redirect.actual;
      claims_.claim(redirect.actual, DestinationClaims::Kind::Written);
    }
  }
}

// The records of copies a failed writer never committed are taken back: the copy is not
// there. Each such file is reported with the destination's failure; the destination itself
// once, with set_destination_statuses.
void Run::drop_copies_never_made(const std::vector<WriterFailure>& reports) {
  std::map<std::uint64_t, const WriterFailure*> failed;  // by dest_index
  for (const auto& report : reports) {
    if (report.failure) failed.emplace(report.dest_index, &report);
  }
  const auto cause_at = [&](std::uint64_t dest_index) {
    const auto found = failed.find(dest_index);
    return found == failed.end() ? std::string("the destination's writer stopped") : found->second->failure->display();
  };
  const auto not_copied = [&](const std::filesystem::path& source, const std::filesystem::path& destination,
                              std::uint64_t dest_index) {
    add_error(text_of(source), fmt::format("Not copied to {}: {}", text_of(destination), cause_at(dest_index)));
  };
  std::erase_if(records_, [&](const CopyRecord& record) {
    const auto found = failed.find(record.dest_index);
    if (record.file_id == 0 || found == failed.end() || record.file_id < found->second->first_unwritten_file_id) {
      return false;
    }
    not_copied(record.source, record.destination, record.dest_index);
    return true;
  });
  for (const auto& unsent : unsent_) not_copied(unsent.source, unsent.destination, unsent.dest_index);
}

std::vector<bool> Run::apply_inline_results() {
  std::vector<bool> settled(records_.size(), false);
  std::map<std::pair<std::uint64_t, PathKey>, std::vector<InlineVerifyResult>> by_copy;
  for (auto& result : inline_results_->results()) {
    by_copy[{result.file_id, PathKey(result.destination)}].push_back(std::move(result));
  }
  for (std::size_t i = 0; i < records_.size(); ++i) {
    CopyRecord& record = records_[i];
    if (record.verified) continue;
    const auto found = by_copy.find({record.file_id, PathKey(record.destination)});
    if (found == by_copy.end() || found->second.empty()) continue;
    const InlineVerifyResult result = std::move(found->second.front());
    found->second.erase(found->second.begin());
    settled[i] = true;
    record.verified = result.verified;
    if (result.verified) record.copy_proven_as = result.proven_as;
    if (!result.failure) continue;
    add_error(result.failure->destination, result.failure->error
                                               ? fmt::format("Verification failed: {}", *result.failure->error)
                                               : std::string("Checksum mismatch"));
  }
  return settled;
}

void Run::run_deferred_pass() {
  log::info(kTarget, "Verifying deferred-skip files", {log::number_field("count", deferred_.size())});
  status_.state = PipelineState::Verifying;
  report();
  std::uint64_t running = 0;
  const auto progress = [&](std::uint64_t bytes) {
    return report_verify_progress(bytes, running, status_, reporter_, cancel_);
  };
  for (const auto& skip : deferred_) {
    if (cancelled()) break;
    claims_.settle_pending(skip.destination);
    status_.current_file = text_of(skip.source);
    report();
    const auto source = hash_file_as_read(skip.source, progress);
    if (!source && source.error().kind == HashError::Kind::Interrupted) break;
    if (!source) {
      log::warn(kTarget, "Deferred skip: can't read source",
                {{"source", text_of(skip.source)}, {"error", source.error().message}});
      add_error(text_of(skip.source), fmt::format("Deferred skip verification failed: {}", source.error().message));
      continue;
    }
    const auto destination = hash_file_as_read(skip.destination, progress);
    if (!destination && destination.error().kind == HashError::Kind::Interrupted) break;
    if (!destination) {
      log::warn(kTarget, "Deferred skip: can't read destination",
                {{"dest", text_of(skip.destination)}, {"error", destination.error().message}});
      add_error(text_of(skip.destination),
                fmt::format("Deferred skip verification failed: {}", destination.error().message));
      continue;
    }
    if (source->hash == destination->hash) {
      records_.push_back(CopyRecord{skip.source, skip.destination, source->hash, skip.size_bytes, skip.dest_index, 0,
                                    true, source->identity, destination->identity});
      claims_.claim(skip.destination, DestinationClaims::Kind::ReliedOn);
      continue;
    }
    log::warn(kTarget, "Deferred skip: same size but different content",
              {{"source", text_of(skip.source)}, {"dest", text_of(skip.destination)}});
    resolve_deferred(skip, *source);
  }
  status_.verified_bytes = running;
  status_.current_file.reset();
}

// Copies the source of a deferred skip whose destination turned out to differ: beside it
// under a duplicate name, or over it, as its strategy says (never over a file this run
// wrote or relies on). The copy is read back before it counts as verified.
void Run::resolve_deferred(const DeferredSkip& skip, const HashedFile& source) {
  const bool keep_both = skip.strategy == DuplicateStrategy::PreserveBoth;
  const std::string_view failed_text = keep_both ? "Deferred skip copy failed" : "Deferred skip overwrite failed";
  const HoldsContent is_copy = [&](const std::filesystem::path& candidate, const platform::FileStat& stat) {
    return holds_content(candidate, stat, skip.size_bytes, source.hash);
  };
  // A target that appears between the choice and the commit is never replaced: choose again.
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::filesystem::path target = skip.destination;
    CommitMode mode = CommitMode::Replace;
    std::optional<FileIdentity> already_copied;
    if (keep_both || claims_.claimed(skip.destination)) {
      auto slot = find_duplicate_slot(skip.destination, taken_by_this_run(), is_copy);
      if (!slot) {
        add_error(text_of(skip.destination), fmt::format("Deferred skip dup path: {}", slot.error()));
        return;
      }
      target = slot->path;
      mode = CommitMode::NoReplace;
      already_copied = slot->holds_content_as;
    }
    std::uint64_t holder = 0;
    switch (reserve({target}, holder)) {
      case Reservation::Held:
        break;
      case Reservation::Refused:
        add_error(text_of(skip.source), fmt::format("Destination held by concurrent import {}", holder));
        return;
      case Reservation::Cancelled:
        return;
    }
    if (already_copied) {
      records_.push_back(CopyRecord{skip.source, target, source.hash, skip.size_bytes, skip.dest_index, 0, true,
                                    source.identity, already_copied});
      claims_.claim(target, DestinationClaims::Kind::ReliedOn);
      return;
    }
    auto copied = copy_file_hashed(skip.source, target, mode, root_of(skip.dest_index));
    if (!copied && mode == CommitMode::NoReplace && is_target_taken(copied.error())) continue;
    if (!copied) {
      add_error(text_of(skip.source), fmt::format("{}: {}", failed_text, copied.error().display()));
      return;
    }
    claims_.claim(target, DestinationClaims::Kind::Written);
    const auto read_back = hash_cold(target);
    const bool verified = read_back && read_back->hash == source.hash && copied->hash == source.hash;
    if (!read_back) {
      add_error(text_of(target), fmt::format("Verification failed: {}", read_back.error().message));
    } else if (!verified) {
      add_error(text_of(target), "Checksum mismatch");
    }
    records_.push_back(CopyRecord{skip.source, target, source.hash, skip.size_bytes, skip.dest_index, 0, verified,
                                  copied->source_read_as,
                                  verified ? std::optional(read_back->identity) : std::nullopt});
    return;
  }
  add_error(text_of(skip.source), fmt::format("{}: destination keeps appearing", failed_text));
}

void Run::run_fallback_pass(const std::vector<std::size_t>& unverified) {
  std::uint64_t running = status_.verified_bytes;
  const auto progress = [&](std::uint64_t bytes) {
    return report_verify_progress(bytes, running, status_, reporter_, cancel_);
  };
  for (const std::size_t index : unverified) {
    if (cancelled()) break;
    CopyRecord& record = records_[index];
    status_.current_file = text_of(record.destination);
    report();
    const auto copy = hash_cold(record.destination, progress);
    if (!copy && copy.error().kind == HashError::Kind::Interrupted) break;
    if (!copy) {
      add_error(text_of(record.destination), fmt::format("Verification failed: {}", copy.error().message));
      continue;
    }
    if (copy->hash == record.hash) {
      record.verified = true;
      record.copy_proven_as = copy->identity;
      continue;
    }
    add_error(text_of(record.destination), "Checksum mismatch");
  }
  status_.verified_bytes = running;
  status_.current_file.reset();
}

void Run::set_destination_statuses(const std::vector<WriterFailure>& reports) {
  for (const auto& writer : reports) {
    if (writer.failure) {
      const CopyFailure& failure = *writer.failure;
      const std::string at = failure.destination ? fmt::format(" at {}", text_of(*failure.destination)) : "";
      add_error(text_of(root_of(writer.dest_index)), fmt::format("Destination failed{}: {}", at, failure.display()));
      status_.destination_statuses.push_back(DestinationStatus{writer.dest_index, DestinationState::Error, 0});
      report();
      continue;
    }
    std::uint64_t total = 0;
    std::uint64_t verified = 0;
    for (const auto& record : records_) {
      if (record.dest_index != writer.dest_index) continue;
      ++total;
      if (record.verified) ++verified;
    }
    if (total == 0) continue;
    const auto state = verified == total ? DestinationState::Ready : DestinationState::Error;
    status_.destination_statuses.push_back(DestinationStatus{writer.dest_index, state, verified});
    report();
  }
}

std::optional<PipelineRunResult> Run::move_phase() {
  if (move_plan_.empty() || !status_.errors.empty()) return std::nullopt;
  if (cancelled()) return finish(PipelineState::Cancelled, true, true);
  status_.state = PipelineState::Moving;
  report();
  return run_each(move_plan_, true, [this](const MoveOp& op) { return move_one(op); });
}

Run::OpResult Run::move_one(const MoveOp& op) {
  if (cancelled()) return OpResult::ExitCancelled;
  status_.current_file = file_name_text(op.source);
  status_.current_shot = op.shot;
  report();

  // The destination already holds the source's content: the source only has to go.
  const auto finished_identical = [&](std::string_view message, const std::filesystem::path& destination,
                                      const std::string& hash) {
    log::debug(kTarget, std::string(message),
               {{"source", text_of(op.source)}, {"destination", text_of(destination)}, {"hash", hash}});
    claims_.claim(destination, DestinationClaims::Kind::ReliedOn);
    // The destination may be a copy this run just renamed into place: make its name
    // durable before the source goes.
    if (auto durable = sync_directory_chain(destination.parent_path()); !durable) {
      add_error(text_of(op.source), fmt::format("Move: dest identical but failed to delete source: {}",
                                                platform::error_text(durable.error())));
    } else if (auto removed = platform::remove_file(op.source); removed) {
      moved_.insert(PathKey(op.source));
    } else {
      add_error(text_of(op.source), fmt::format("Move: dest identical but failed to delete source: {}",
                                                platform::error_text(removed.error())));
    }
    ++status_.completed_files;
    status_.copied_bytes += op.size_bytes;
    advance_shot(op.source);
    report();
    return OpResult::Next;
  };
  std::optional<tl::expected<std::string, HashError>> source_hash;
  const auto hash_source = [&]() -> const tl::expected<std::string, HashError>& {
    if (!source_hash) source_hash = hash_file(op.source);
    return *source_hash;
  };
  const auto hashes_if_equal = [&]() -> std::optional<std::string> {
    const auto& a = hash_source();
    const auto b = hash_file(op.destination);
    if (a && b && *a == *b) return *a;
    return std::nullopt;
  };
  const HoldsContent is_copy = [&](const std::filesystem::path& candidate, const platform::FileStat& stat) {
    const auto& hash = hash_source();
    return hash ? holds_content(candidate, stat, op.size_bytes, *hash) : std::nullopt;
  };

  // Holds `path` against other imports; when it cannot be held, what this move ends with.
  const auto hold = [&](const std::filesystem::path& path) -> std::optional<OpResult> {
    std::uint64_t holder = 0;
    switch (reserve({path}, holder)) {
      case Reservation::Held:
        return std::nullopt;
      case Reservation::Refused:
        add_error(text_of(op.source), fmt::format("Destination held by concurrent import {}", holder));
        return OpResult::Next;
      case Reservation::Cancelled:
        break;
    }
    return OpResult::ExitCancelled;
  };

  // A target that appears between the choice and the move is never replaced: choose again.
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::filesystem::path target = op.destination;
    CommitMode mode = CommitMode::NoReplace;
    if (platform::stat(op.destination)) {
      // The file there is compared and perhaps relied on: no other import may change it meanwhile.
      if (auto left = hold(op.destination)) return *left;
      bool duplicate = false;
      switch (op.duplicate_strategy) {
        case DuplicateStrategy::PreserveBoth:
          if (auto hash = hashes_if_equal()) {
            return finished_identical("Move: dest identical, deleting source only", op.destination, *hash);
          }
          duplicate = true;
          break;
        case DuplicateStrategy::OverwriteIfTimeMatches:
          if (!same_shot(metadata_.read(op.source), extract_metadata(op.destination))) {
            duplicate = true;
            break;
          }
          if (auto hash = hashes_if_equal()) {
            return finished_identical("Move: same shot, dest identical, deleting source only", op.destination, *hash);
          }
          mode = CommitMode::Replace;
          break;
        case DuplicateStrategy::AlwaysOverwrite:
          if (auto hash = hashes_if_equal()) {
            return finished_identical("Move: dest identical, deleting source only", op.destination, *hash);
          }
          mode = CommitMode::Replace;
          break;
      }
      // A file this run wrote or relies on is never replaced.
      if (mode == CommitMode::Replace && claims_.claimed(op.destination)) duplicate = true;
      if (duplicate) {
        auto slot = find_duplicate_slot(op.destination, taken_by_this_run(), is_copy);
        if (!slot) {
          add_error(text_of(op.destination), slot.error());
          return OpResult::Next;
        }
        if (slot->holds_content_as) {
          if (auto left = hold(slot->path)) return *left;
          return finished_identical("Move: dest identical, deleting source only", slot->path, *hash_source());
        }
        target = slot->path;
        mode = CommitMode::NoReplace;
      }
    }

    if (auto left = hold(target)) return *left;

    if (op.same_fs) {
      log::debug(kTarget, "Moving file",
                 {{"source", text_of(op.source)}, {"destination", text_of(target)}, {"method", "rename"}});
      auto moved = rename_and_hash(op.source, target, mode, move_root_);
      if (!moved && mode == CommitMode::NoReplace && is_target_taken(moved.error())) continue;
      if (moved) {
        log::debug(kTarget, "Move (rename) complete",
                   {{"source", text_of(op.source)},
                    {"destination", text_of(target)},
                    {"hash", moved->hash},
                    log::number_field("bytes", moved->bytes)});
        claims_.claim(target, DestinationClaims::Kind::Written);
        moved_.insert(PathKey(op.source));
        // The rename kept the bytes, but a moved file that cannot be read back is not proven.
        bool verified = true;
        if (moved->hash.empty()) {
          const auto again = hash_file(target);
          verified = false;
          add_error(text_of(target),
                    fmt::format("Verification failed: {}", again ? std::string("empty hash") : again.error().message));
        }
        records_.push_back(CopyRecord{op.source, target, moved->hash, moved->bytes, kMoveDestIndex, 0, verified});
        ++status_.completed_files;
        status_.copied_bytes += op.size_bytes;
        advance_shot(op.source);
        report();
        return OpResult::Next;
      }
      // Two mounts of one file system (a bind mount, a container) cannot rename across
      // each other: the copy, verify and delete road still moves the file.
      if (!is_cross_device(moved.error())) {
        log::error(kTarget, "Move (rename) failed",
                   {{"source", text_of(op.source)}, {"destination", text_of(target)}, {"error", moved.error().display()}});
        add_error(text_of(op.source), fmt::format("Move (rename) failed: {}", moved.error().display()));
        if (source_root_gone()) return OpResult::ExitSourceGone;
        return OpResult::Next;
      }
    }

    log::debug(kTarget, "Moving file (cross-filesystem)",
               {{"source", text_of(op.source)}, {"destination", text_of(target)}, {"method", "copy+verify+delete"}});
    auto copied = copy_file_hashed(op.source, target, mode, status_, reporter_, move_root_);
    if (!copied && mode == CommitMode::NoReplace && is_target_taken(copied.error())) continue;
    if (!copied) {
      add_error(text_of(op.source), fmt::format("Move (cross-fs copy) failed: {}", copied.error().display()));
      if (source_root_gone()) return OpResult::ExitSourceGone;
      return OpResult::Next;
    }
    claims_.claim(target, DestinationClaims::Kind::Written);
    const auto read_back = hash_cold(target);
    const bool verified = read_back && read_back->hash == copied->hash;
    log::debug(kTarget, "Cross-fs move copy+verify complete",
               {{"source", text_of(op.source)},
                {"destination", text_of(target)},
                {"hash", copied->hash},
                log::bool_field("verified", verified)});
    records_.push_back(CopyRecord{op.source, target, copied->hash, copied->bytes, kMoveDestIndex, 0, verified,
                                  copied->source_read_as,
                                  verified ? std::optional(read_back->identity) : std::nullopt});
    if (!verified) {
      log::warn(kTarget, "Cross-fs move verification failed; source preserved",
                {{"source", text_of(op.source)}, {"destination", text_of(target)}});
      add_error(text_of(op.source), "Cross-filesystem move verification failed; source preserved");
    } else if (auto durable = sync_directory_chain(target.parent_path()); !durable) {
      // The copy's name is not on the device yet: the source stays.
      const std::string error = platform::error_text(durable.error());
      log::error(kTarget, "Failed to delete source after cross-fs move", {{"path", text_of(op.source)}, {"error", error}});
      add_error(text_of(op.source), fmt::format("Failed to delete source after cross-fs move: {}", error));
    } else if (auto removed = platform::remove_file(op.source); !removed) {
      const std::string error = platform::error_text(removed.error());
      log::error(kTarget, "Failed to delete source after cross-fs move", {{"path", text_of(op.source)}, {"error", error}});
      add_error(text_of(op.source), fmt::format("Failed to delete source after cross-fs move: {}", error));
    } else {
      log::debug(kTarget, "Source deleted after cross-fs move", {{"path", text_of(op.source)}});
      moved_.insert(PathKey(op.source));
    }
    ++status_.completed_files;
    advance_shot(op.source);
    report();
    return OpResult::Next;
  }
  add_error(text_of(op.source), "Move failed: destination keeps appearing");
  return OpResult::Next;
}

std::optional<PipelineRunResult> Run::delete_verified_sources() {
  if (!policy_ || !policy_->auto_delete || !status_.errors.empty() || records_.empty()) return std::nullopt;
  if (cancelled()) return finish(PipelineState::Cancelled, true, true);
  status_.state = PipelineState::Cleaning;
  report();

  ConfirmDeleteCallback approve = [](std::uint64_t, std::uint64_t) { return true; };
  if (policy_->confirm_before_delete) approve = policy_->confirm_delete_callback;
  std::vector<CopyRecord> candidates;
  for (const auto& record : records_) {
    if (!moved_.contains(PathKey(record.source))) candidates.push_back(record);
  }
  log::info(kTarget, "Starting cleanup of verified source files",
            {log::number_field("files", candidates.size()), {"source_root", text_of(policy_->source_root)}});
  // The record of the copies reaches the device before the first card file goes, so a crash
  // while deleting never leaves a deleted file that no manifest lists.
  const ConfirmDeleteCallback approve_then_record = [&](std::uint64_t files, std::uint64_t bytes) {
    return approve(files, bytes) && record_before_deleting(files);
  };
  const CleanupReport cleanup = cleanup_verified_sources(candidates, policy_->source_root, approve_then_record);
  log::info(kTarget, "Cleanup complete",
            {log::number_field("files_deleted", cleanup.files_deleted),
             log::number_field("files_skipped", cleanup.files_skipped),
             log::number_field("groups_deleted", cleanup.groups_deleted),
             log::number_field("groups_skipped", cleanup.groups_skipped),
             log::number_field("errors", cleanup.errors.size())});
  for (const auto& error : cleanup.errors) status_.errors.push_back(error);
  files_deleted_ = cleanup.files_deleted;
  return std::nullopt;
}

void Run::report_unlisted_copies(const ManifestWriteFailure& failure, std::string_view consequence) {
  add_error(text_of(failure.root), fmt::format("Import manifest not written ({} copies there are not listed in it){}: {}",
                                               failure.unlisted_files, consequence, failure.error));
}

// Writes the manifest lines now, with the summary the run will have once `files_to_delete`
// are gone. A root whose line cannot be written keeps every card file.
bool Run::record_before_deleting(std::uint64_t files_to_delete) {
  PipelineStatus complete = status_;
  complete.state = PipelineState::Complete;
  const ImportSummary summary = build_import_summary(records_, complete, started_, files_scanned_, files_to_delete,
                                                     moved_.size(), not_imported_.size(), true);
  manifests_written_ = true;
  const auto failures = write_import_manifests(records_, config_, source_info_, summary, &manifest_room_);
  for (const auto& failure : failures) report_unlisted_copies(failure, ", no source deleted");
  return failures.empty();
}

}  // namespace

PipelineRunResult run_pipeline(const std::filesystem::path& source, const PipelineConfig& config,
                               const std::optional<DeletePolicy>& delete_policy, ProgressReporter& reporter,
                               const std::atomic<bool>& cancel_flag, const std::optional<SourceInfo>& source_info,
                               const std::optional<ImportContext>& context, bool is_directory) {
  Run run(source, config, delete_policy, reporter, cancel_flag, source_info, context, is_directory);
  return run.execute();
}

}  // namespace quarvelline
