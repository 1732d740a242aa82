#include "pipeline/copier/writer_pool.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "pipeline/copier/file_hash.h"
#include "pipeline/copier/inline_verifier.h"
#include "pipeline/copy_plan.h"
#include "pipeline/duplicate_path.h"
#include "pipeline/status.h"
#include "platform/file.h"

namespace quarvelline {

namespace {

CopyFailure source_failure(CopyErrorKind kind, const std::filesystem::path& source, std::string message) {
  return CopyFailure{.kind = kind, .source = source, .destination = std::nullopt, .message = std::move(message)};
}

CopyFailure writer_failure(CopyErrorKind kind, const std::filesystem::path& destination, std::string message) {
  return CopyFailure{.kind = kind, .source = {}, .destination = destination, .message = std::move(message)};
}

CopyFailure create_failure(const PartialCreateError& error, const std::filesystem::path& destination) {
  if (error.kind == PartialCreateError::Kind::TemporaryExists) {
    return writer_failure(CopyErrorKind::DestinationLocked, destination,
                          "partial sibling already exists: " + platform::error_text(error.error));
  }
  return writer_failure(CopyErrorKind::DestinationCreateFailed, destination, platform::error_text(error.error));
}

// How often a writer waiting for its next message looks at the lease of the file it holds,
// so that someone waiting to open that file is not kept waiting long.
constexpr auto kLeasePoll = std::chrono::milliseconds(50);

// A small file is committed on a thread of its own, the writer's committer, so the writer
// goes on writing the next files while the last ones are flushed. Each time the committer
// is free it takes every file waiting (up to kCommitBatch), flushes them all at once (on
// ext4 the flushes share one journal commit and one device flush, where one after the other
// each would pay for both), then renames and announces them one by one in their order. The
// writer waits while kCommitBatch files or kCommitBatchBytes bytes are waiting, so what is
// written and not yet flushed stays bounded.
constexpr std::size_t kCommitBatch = 32;
constexpr std::uint64_t kCommitBatchBytes = kWritebackWindow;

struct HeldCommit {
  PartialFile file;
  CommitMode mode = CommitMode::Replace;
};

// Why a writer stopped, and the first file it did not commit.
struct WriterStop {
  CopyFailure failure;
  std::uint64_t first_unwritten = 0;
};

WriterStop ended_abnormally(std::string_view what, std::uint64_t first_unwritten) {
  std::string message = "writer ended abnormally";
  if (!what.empty()) message += ": " + std::string(what);
  return WriterStop{writer_failure(CopyErrorKind::WriteError, {}, std::move(message)), first_unwritten};
}

// Commits one complete file and announces it: only once its data is flushed and it has its
// final name.
std::optional<WriterStop> commit_file(PartialFile file, CommitMode mode, Sender<WrittenFile>& written,
                                      std::uint64_t dest_index, CommitRedirects* redirects) {
  WrittenFile announcement{file.final_path(), dest_index, file.file_id()};
  const auto failed = [&](std::error_code error) {
    return WriterStop{
        writer_failure(CopyErrorKind::WriteError, announcement.destination, "commit: " + platform::error_text(error)),
        announcement.file_id};
  };
  if (mode == CommitMode::NoReplace && redirects != nullptr) {
    auto landed = std::move(file).commit_beside_if_taken(
        [](const std::filesystem::path& taken) { return find_free_duplicate_path(taken); });
    if (!landed) return failed(landed.error());
    if (landed->path != announcement.destination) {
      redirects->append(CommitRedirect{announcement.file_id, dest_index, announcement.destination, landed->path});
      announcement.destination = landed->path;
    }
    announcement.read_back = std::move(landed->read_back);
  } else {
    auto committed = std::move(file).commit(mode);
    if (!committed) return failed(committed.error());
    announcement.read_back = std::move(committed->read_back);
  }
  // Blocks while the verifier is 16 files behind; dropped when the verifier has gone.
  (void)written.send(std::move(announcement));
  return std::nullopt;
}

// Flushes a batch's files all at once, each on a thread of its own: flushes that wait for
// the same journal commit share it and its device flush, where one after the other each would
// flush the device again. The threads stay for the crew's life: on a card of small files a
// thread started and ended per file cost more than the file's copy. Should a thread be
// refused, the ones there (the caller among them) flush the rest.
class FlushCrew {
 public:
  FlushCrew() = default;
  FlushCrew(const FlushCrew&) = delete;
  FlushCrew& operator=(const FlushCrew&) = delete;
  ~FlushCrew() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    work_.notify_all();
  }

  // Returns once every file of `batch` is flushed. One caller at a time.
  void flush_all(std::deque<HeldCommit>& batch) {
    if (batch.size() < 2) return;  // a lone file is flushed by its commit
    grow(batch.size() - 1);
    std::unique_lock lock(mutex_);
    batch_ = &batch;
    next_ = 0;
    left_ = batch.size();
    work_.notify_all();
    take(lock);
    done_.wait(lock, [&] { return left_ == 0; });
    batch_ = nullptr;
  }

 private:
  bool work_left() const { return batch_ != nullptr && next_ < batch_->size(); }

  // Flushes files of the batch, one at a time, while any is left to take. A flush that
  // throws is left to the file's commit, which flushes it again: the batch must always be
  // counted down, since its owner waits for it.
  void take(std::unique_lock<std::mutex>& lock) {
    while (work_left()) {
      PartialFile& file = (*batch_)[next_++].file;
      lock.unlock();
      try {
        file.flush_ahead();
      } catch (...) {
      }
      lock.lock();
      if (--left_ == 0) done_.notify_all();
    }
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      work_.wait(lock, [&] { return closing_ || work_left(); });
      if (closing_) return;
      take(lock);
    }
  }

  void grow(std::size_t wanted) {
    while (threads_.size() < wanted) {
      try {
        threads_.emplace_back([this] { run(); });
      } catch (const std::system_error&) {
        return;
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable done_;
  // Guarded by mutex_:
  std::deque<HeldCommit>* batch_ = nullptr;
  std::size_t next_ = 0;  // the batch's next file to flush
  std::size_t left_ = 0;  // its files not yet flushed
  bool closing_ = false;
  // Last: joined before the rest goes.
  std::vector<std::jthread> threads_;
};

// One writer's committer: commits the complete files handed over, in their order. At the
// first failure it stops: the files before are in place and announced, that one and every
// later one (handed over before or after) are deleted uncommitted.
class Committer {
 public:
  Committer(Sender<WrittenFile> written, std::uint64_t dest_index, CommitRedirects* redirects)
      : written_(std::move(written)), dest_index_(dest_index), redirects_(redirects) {
    thread_ = std::jthread([this] { run(); });
  }
  Committer(const Committer&) = delete;
  Committer& operator=(const Committer&) = delete;
  // Commits what was handed over, then stops the thread.
  ~Committer() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    changed_.notify_all();
  }

  // Hands a complete file over; waits while the committer has its fill. Once a commit has
  // failed the file is deleted instead, and the failure is given.
  std::optional<WriterStop> hand_over(HeldCommit held) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock,
                  [&] { return stop_ || (waiting_.size() < kCommitBatch && waiting_bytes_ < kCommitBatchBytes); });
    if (stop_) return stop_;
    waiting_bytes_ += held.file.size();
    waiting_.push_back(std::move(held));
    lock.unlock();
    changed_.notify_all();
    return std::nullopt;
  }

  // Waits until every file handed over is committed or a commit has failed, and gives that
  // failure.
  std::optional<WriterStop> drain() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stop_ || (waiting_.empty() && !busy_); });
    return stop_;
  }

  // The failure, once a commit has failed; never waits.
  std::optional<WriterStop> failure() {
    std::lock_guard lock(mutex_);
    return stop_;
  }

 private:
  // Commits batch after batch until closed with nothing waiting, or until a commit fails.
  void run() {
    for (;;) {
      std::deque<HeldCommit> batch;
      {
        std::unique_lock lock(mutex_);
        busy_ = false;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !waiting_.empty() || closing_; });
        if (waiting_.empty()) return;
        batch.swap(waiting_);
        waiting_bytes_ = 0;
        busy_ = true;
      }
      changed_.notify_all();
      std::optional<WriterStop> failure = commit_batch(batch);
      if (!failure) continue;
      std::deque<HeldCommit> after;
      {
        std::lock_guard lock(mutex_);
        stop_ = std::move(failure);
        after.swap(waiting_);  // deleted below, outside the lock
        waiting_bytes_ = 0;
        busy_ = false;
      }
      changed_.notify_all();
      return;
    }
  }

  std::optional<WriterStop> commit_batch(std::deque<HeldCommit>& batch) {
    std::uint64_t next = batch.front().file.file_id();
    try {
      flushers_.flush_all(batch);
      for (HeldCommit& held : batch) {
        next = held.file.file_id();
        if (auto failure = commit_file(std::move(held.file), held.mode, written_, dest_index_, redirects_)) {
          return failure;
        }
      }
    } catch (const std::exception& error) {
      return ended_abnormally(error.what(), next);
    } catch (...) {
      return ended_abnormally("", next);
    }
    return std::nullopt;
  }

  Sender<WrittenFile> written_;
  const std::uint64_t dest_index_;
  CommitRedirects* const redirects_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_:
  std::deque<HeldCommit> waiting_;
  std::uint64_t waiting_bytes_ = 0;
  bool busy_ = true;  // until the thread first waits
  bool closing_ = false;
  std::optional<WriterStop> stop_;
  FlushCrew flushers_;  // used by the committer's thread only
  // Last: joined before the rest goes.
  std::jthread thread_;
};

// One writer's state between messages.
struct WriterState {
  std::optional<PartialFile> current;  // the file being written; deleted when abandoned
  CommitMode mode = CommitMode::Replace;
  // The file begun last, or the one after it once it is complete.
  std::uint64_t first_unwritten = 0;
  std::uint64_t read_back_window = kWritebackWindow;
  PartialFile::ReadBackProgress read_back_progress;
};

// The next message; nothing once the run has closed the channel and it is empty.
std::optional<WriterMsg> next_message(Receiver<WriterMsg>& rx, WriterState& state) {
  while (state.current && state.current->holds_lease()) {
    if (auto msg = rx.recv_for(kLeasePoll)) return msg;
    if (rx.senders_gone()) return rx.try_recv();
    state.current->poll_lease();
  }
  return rx.recv();
}

// Handles one message; a failure stops the writer.
std::optional<WriterStop> handle(WriterMsg& msg, WriterState& state, Committer& committer, Sender<WrittenFile>& written,
                                 std::uint64_t dest_index, CommitRedirects* redirects) {
  const auto stop_at = [&](CopyFailure failure) { return WriterStop{std::move(failure), state.first_unwritten}; };
  if (auto* begin = std::get_if<WriterBegin>(&msg)) {
    state.current.reset();  // a file begun and never committed is abandoned
    state.first_unwritten = begin->file_id;
    auto created = PartialFile::create(begin->final_path, begin->file_id, begin->root);
    if (!created) return stop_at(create_failure(created.error(), begin->final_path));
    state.current.emplace(std::move(*created));
    state.current->read_back_while_writing(state.read_back_window, state.read_back_progress);
    state.mode = begin->commit_mode;
    return std::nullopt;
  }
  if (auto* chunk = std::get_if<WriterChunk>(&msg)) {
    if (!state.current) return std::nullopt;
    auto wrote = state.current->write(chunk->chunk->bytes());
    if (!wrote) {
      return stop_at(
          writer_failure(CopyErrorKind::WriteError, state.current->final_path(), platform::error_text(wrote.error())));
    }
    return std::nullopt;
  }
  if (!state.current) return std::nullopt;  // a Commit without a file
  PartialFile file = std::move(*state.current);
  state.current.reset();
  // A large file read back while written commits here, after the files before it.
  if (file.size() >= kCommitBatchBytes || file.holds_lease()) {
    if (auto failure = committer.drain()) return failure;
    state.first_unwritten = file.file_id() + 1;
    return commit_file(std::move(file), state.mode, written, dest_index, redirects);
  }
  if (auto started = file.start_commit(); !started) {
    return stop_at(writer_failure(CopyErrorKind::WriteError, file.final_path(),
                                  "commit: " + platform::error_text(started.error())));
  }
  state.first_unwritten = file.file_id() + 1;
  return committer.hand_over(HeldCommit{std::move(file), state.mode});
}

}  // namespace

std::optional<std::uint64_t> max_dest_index(const std::vector<CopyOp>& plan) {
  std::optional<std::uint64_t> largest;
  for (const CopyOp& op : plan) {
    for (const CopyTarget& target : op.targets) {
      if (!largest || target.dest_index > *largest) largest = target.dest_index;
    }
  }
  return largest;
}

void CommitRedirects::append(CommitRedirect redirect) {
  std::lock_guard lock(mutex_);
  redirects_.push_back(std::move(redirect));
}

std::vector<CommitRedirect> CommitRedirects::all() const {
  std::lock_guard lock(mutex_);
  return redirects_;
}

Result<WriterPool> WriterPool::spawn(std::uint64_t writer_count, std::shared_ptr<CommitRedirects> redirects,
                                     std::uint64_t read_back_window, std::shared_ptr<SourceHashMap> source_hashes,
                                     PartialFile::ReadBackProgress read_back_progress) {
  WriterPool pool;
  pool.writer_count_ = writer_count;
  pool.source_hashes_ = std::move(source_hashes);
  auto [failure_tx, failure_rx] = make_channel<WriterFailure>(std::max<std::uint64_t>(1, writer_count));
  auto [written_tx, written_rx] = make_channel<WrittenFile>(kAnnouncementBound);
  pool.failure_rx_ = std::move(failure_rx);
  pool.file_written_rx_.emplace(std::move(written_rx));
  pool.senders_.reserve(writer_count);
  pool.threads_.reserve(writer_count);

  for (std::uint64_t dest_index = 0; dest_index < writer_count; ++dest_index) {
    auto [msg_tx, msg_rx] = make_channel<WriterMsg>(kWriterQueueBound);
    try {
      pool.threads_.emplace_back([rx = std::move(msg_rx), failures = failure_tx, written = written_tx, dest_index,
                                  redirects, read_back_window, read_back_progress]() mutable {
        run_writer(std::move(rx), std::move(failures), std::move(written), dest_index, std::move(redirects),
                   read_back_window, std::move(read_back_progress));
      });
    } catch (const std::system_error& error) {
      // The pool's destructor stops the writers started so far; the channel ends kept
      // here go away with this frame.
      return fail("Failed to start destination writer thread " + std::to_string(dest_index) + ": " + error.what());
    }
    pool.senders_.push_back(std::move(msg_tx));
  }
  // Only the writers keep these sending ends, so each channel closes with the last writer.
  failure_tx.reset();
  written_tx.reset();
  return pool;
}

WriterPool::~WriterPool() { tear_down(); }

Receiver<WrittenFile> WriterPool::take_file_written_rx() {
  assert(!file_written_rx_taken_ && "file_written_rx already taken");
  file_written_rx_taken_ = true;
  Receiver<WrittenFile> rx = std::move(*file_written_rx_);
  file_written_rx_.reset();
  return rx;
}

void WriterPool::close_writer(std::uint64_t dest_index) { senders_[dest_index].reset(); }

tl::expected<CopyOutcome, CopyFailure> WriterPool::copy_to_targets(const std::filesystem::path& source,
                                                                   const std::vector<WriteTarget>& targets,
                                                                   PipelineStatus& status, ProgressReporter& reporter,
                                                                   const std::atomic<bool>& cancel,
                                                                   std::optional<std::uint64_t> expected_bytes) {
  // Nobody reads announcements that were never taken: writers must not wait on them.
  file_written_rx_.reset();

  const std::uint64_t file_id = next_file_id_++;

  // Sends to every target whose writer is still present; a writer that has gone is
  // marked absent for the rest of the run.
  const auto broadcast = [&](const WriterMsg& msg) {
    for (const WriteTarget& target : targets) {
      Sender<WriterMsg>& sender = senders_[target.dest_index];
      if (!sender) continue;
      if (!sender.send(msg)) close_writer(target.dest_index);
    }
  };
  const auto any_writer_left = [&] {
    return std::any_of(targets.begin(), targets.end(),
                       [&](const WriteTarget& target) { return static_cast<bool>(senders_[target.dest_index]); });
  };

  for (const WriteTarget& target : targets) {
    assert(target.dest_index < writer_count_ && "target without a writer");
    Sender<WriterMsg>& sender = senders_[target.dest_index];
    if (!sender) continue;
    if (!sender.send(WriterBegin{target.path, file_id, target.commit_mode, target.root})) {
      close_writer(target.dest_index);
    }
  }
  if (!any_writer_left()) {
    return tl::unexpected(
        source_failure(CopyErrorKind::WriteError, source, "All destination writer threads have failed"));
  }

  // From here on a failure leaves the writers holding an uncommitted temporary file; they
  // delete it at their next Begin or when their channel closes.
  auto file = platform::File::open_read(source);
  if (!file) {
    return tl::unexpected(source_failure(CopyErrorKind::SourceNotFound, source, platform::error_text(file.error())));
  }

  auto opened_as = file->stat();
  if (!opened_as) {
    return tl::unexpected(source_failure(CopyErrorKind::ReadError, source, platform::error_text(opened_as.error())));
  }

  // The source is read once: read ahead, and let go of what has been read, so a large
  // file does not push the copies (and everything else) out of the page cache.
  file->advise_sequential();
  std::uint64_t dropped = 0;

  ContentHasher hasher;
  std::uint64_t bytes = 0;
  for (;;) {
    std::shared_ptr<ChunkBuffer> buffer = chunks_.acquire();
    auto read = file->read_full(buffer->room());
    if (!read) {
      return tl::unexpected(source_failure(CopyErrorKind::ReadError, source, platform::error_text(read.error())));
    }
    if (*read == 0) break;
    buffer->set_size(*read);
    hasher.update(buffer->bytes());
    bytes += *read;
    if (bytes - dropped >= kWritebackWindow) {
      file->drop_cache_range(dropped, bytes - dropped);
      dropped = bytes;
    }

    broadcast(WriterChunk{Chunk(std::move(buffer))});
    status.copied_bytes += *read;
    status.transferred_bytes += *read;
    reporter.emit_progress(status);

    if (cancel.load()) {
      // Closing the channels ends these writers; each deletes its temporary file.
      for (const WriteTarget& target : targets) close_writer(target.dest_index);
      return tl::unexpected(source_failure(CopyErrorKind::Cancelled, source, "cancelled mid-copy"));
    }
  }

  auto read_as = file->stat();
  if (!read_as) {
    return tl::unexpected(source_failure(CopyErrorKind::ReadError, source, platform::error_text(read_as.error())));
  }
  // Written to while it was read (or since the scan): what was read may be half of one
  // version and half of another. The copy is never committed: each writer deletes it with
  // its next file or its end.
  const FileIdentity before = identity_of(*opened_as);
  const FileIdentity after = identity_of(*read_as);
  if (before != after || after.size != bytes || (expected_bytes && *expected_bytes != bytes)) {
    return tl::unexpected(
        source_failure(CopyErrorKind::ReadError, source,
                       fmt::format("source changed while it was read: {} bytes when scanned, {} read, {} now",
                                   expected_bytes.value_or(before.size), bytes, after.size)));
  }
  std::string hash = hasher.hex_digest();
  // Stored before the commit: a writer may announce the copy the moment it is told.
  if (source_hashes_) source_hashes_->insert(file_id, hash);
  broadcast(WriterCommit{});
  return CopyOutcome{
      .hash = std::move(hash), .bytes = bytes, .file_id = file_id, .source_read_as = identity_of(*read_as)};
}

std::vector<WriterFailure> WriterPool::finish() && {
  for (Sender<WriterMsg>& sender : senders_) sender.reset();
  std::vector<WriterFailure> reports;
  while (reports.size() < writer_count_) {
    auto report = failure_rx_.recv();
    if (!report) break;
    reports.push_back(std::move(*report));
  }
  tear_down();
  return reports;
}

void WriterPool::tear_down() {
  for (Sender<WriterMsg>& sender : senders_) sender.reset();
  file_written_rx_.reset();
  // Every writer sends one report and then drops its sender: the channel closes once all
  // of them have ended.
  while (failure_rx_.recv()) {
  }
  for (std::jthread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
}

void run_writer(Receiver<WriterMsg> rx, Sender<WriterFailure> failures, Sender<WrittenFile> written,
                std::uint64_t dest_index, std::shared_ptr<CommitRedirects> redirects, std::uint64_t read_back_window,
                PartialFile::ReadBackProgress read_back_progress) {
  WriterState state;
  state.read_back_window = read_back_window;
  state.read_back_progress = std::move(read_back_progress);
  std::optional<WriterStop> stop;
  std::optional<Committer> committer;
  try {
    committer.emplace(written, dest_index, redirects.get());
    while (!stop) {
      auto msg = next_message(rx, state);
      if (!msg) break;  // the run closed the channel: the normal end
      // A failed commit stops the writer at the file that failed.
      stop = committer->failure();
      if (!stop) stop = handle(*msg, state, *committer, written, dest_index, redirects.get());
    }
  } catch (const std::exception& error) {
    stop = ended_abnormally(error.what(), state.first_unwritten);
  } catch (...) {
    stop = ended_abnormally("", state.first_unwritten);
  }
  state.current.reset();
  if (committer) {
    // The files handed over came before whatever stopped the writer: they are committed, and
    // should one of them fail, it is the first file this writer did not commit.
    if (auto earlier = committer->drain()) stop = std::move(earlier);
    committer.reset();
  }
  // Closing our own side makes the run's next send fail, which tells it this writer is gone.
  rx.close();
  WriterFailure report{dest_index, std::nullopt, state.first_unwritten};
  if (stop) {
    report.failure = std::move(stop->failure);
    report.first_unwritten_file_id = stop->first_unwritten;
  }
  (void)failures.send(std::move(report));
}

}  // namespace quarvelline
