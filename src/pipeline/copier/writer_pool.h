// WriterPool streams each source file once to every destination at once: the run's thread
// reads, hashes and shares each chunk; one writer thread per destination index writes it
// into a temporary sibling and commits it. A writer hands its small files to a committer
// thread of its own, which flushes them several at a time while the writer goes on with the
// next ones, but commits them always in the order they were sent. spawn(),
// copy_to_targets() and finish() are called from the run's thread only; the writers
// announce committed files (flushed and under their final names) to the verifier.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include "pipeline/copier/chunk_pool.h"
#include "pipeline/copier/copy_result.h"
#include "pipeline/copier/partial_file.h"
#include "util/channel.h"
#include "util/result.h"

namespace quarvelline {

struct CopyOp;
class SourceHashMap;
struct PipelineStatus;
class ProgressReporter;

inline constexpr std::size_t kWriterQueueBound = 48;
inline constexpr std::size_t kAnnouncementBound = 16;

// One target of one source file, as copy_to_targets receives it.
struct WriteTarget {
  std::uint64_t dest_index = 0;
  std::filesystem::path path;  // the final path
  // NoReplace for a target chosen because it was free: should a file appear there
  // meanwhile, the commit fails instead of replacing it.
  CommitMode commit_mode = CommitMode::Replace;
  // The destination's root: it must exist, and only folders below it are created. Empty:
  // every missing folder is created.
  std::filesystem::path root{};

  friend bool operator==(const WriteTarget&, const WriteTarget&) = default;
};

struct WriterBegin {
  std::filesystem::path final_path;
  std::uint64_t file_id = 0;
  CommitMode commit_mode = CommitMode::Replace;
  std::filesystem::path root{};
};
struct WriterChunk {
  Chunk chunk;
};
struct WriterCommit {};

// One message on a writer's channel.
using WriterMsg = std::variant<WriterBegin, WriterChunk, WriterCommit>;

// A committed destination file, announced to the inline verifier.
struct WrittenFile {
  std::filesystem::path destination;
  std::uint64_t dest_index = 0;
  std::uint64_t file_id = 0;
  // Present when the writer read the copy back while writing it: the verifier then compares
  // this hash instead of reading the copy again.
  std::optional<ReadBackProof> read_back{};

  friend bool operator==(const WrittenFile&, const WrittenFile&) = default;
};

// The end report every writer sends exactly once; no failure means its channel closed.
struct WriterFailure {
  std::uint64_t dest_index = 0;
  std::optional<CopyFailure> failure;
  // With a failure: the first file (by file_id) this writer did not commit. Every file it
  // was sent from this one on never reached its destination; the earlier ones did.
  std::uint64_t first_unwritten_file_id = 0;

  friend bool operator==(const WriterFailure&, const WriterFailure&) = default;
};

// A copy whose free target was taken by someone else before the commit: it was renamed to
// another free name beside it instead (never replacing the file that appeared).
struct CommitRedirect {
  std::uint64_t file_id = 0;
  std::uint64_t dest_index = 0;
  std::filesystem::path intended;
  std::filesystem::path actual;

  friend bool operator==(const CommitRedirect&, const CommitRedirect&) = default;
};

// The redirects of a run, appended by the writers. Thread-safe.
class CommitRedirects {
 public:
  void append(CommitRedirect redirect);
  std::vector<CommitRedirect> all() const;

 private:
  mutable std::mutex mutex_;
  std::vector<CommitRedirect> redirects_;  // Guarded by mutex_
};

// The largest dest_index of all targets of the plan, or nothing when it has no target.
std::optional<std::uint64_t> max_dest_index(const std::vector<CopyOp>& plan);

// The body of one writer thread; nothing but the pool calls it.
// With `redirects`, a no-replace commit whose target was taken meanwhile lands under a free
// duplicate name and is recorded there; without, it fails the writer. Every file is read
// back while written, in windows of `read_back_window` bytes (see PartialFile).
// `read_back_progress` hears of those bytes as they are read (PartialFile::ReadBackProgress).
void run_writer(Receiver<WriterMsg> rx, Sender<WriterFailure> failures, Sender<WrittenFile> written,
                std::uint64_t dest_index, std::shared_ptr<CommitRedirects> redirects = nullptr,
                std::uint64_t read_back_window = kWritebackWindow,
                PartialFile::ReadBackProgress read_back_progress = {});

class WriterPool {
 public:
  // Starts `writer_count` writer threads. Fails (after stopping the writers already
  // started) when the system refuses a thread. `read_back_window`: see run_writer. With
  // `source_hashes`, each file's source hash is stored there before its writers are told to
  // commit it, so the verifier always finds it when a copy is announced. Every writer tells
  // `read_back_progress` (called from the writer threads) of what it reads back.
  [[nodiscard]] static Result<WriterPool> spawn(std::uint64_t writer_count,
                                                std::shared_ptr<CommitRedirects> redirects = nullptr,
                                                std::uint64_t read_back_window = kWritebackWindow,
                                                std::shared_ptr<SourceHashMap> source_hashes = nullptr,
                                                PartialFile::ReadBackProgress read_back_progress = {});

  WriterPool(WriterPool&&) noexcept = default;
  WriterPool& operator=(WriterPool&&) = delete;
  WriterPool(const WriterPool&) = delete;
  WriterPool& operator=(const WriterPool&) = delete;
  // Without finish(): closes every writer, waits for all of them, discards their reports.
  ~WriterPool();

  // False once the writer of `dest_index` is known to have stopped: nothing sent to it
  // arrives any more. finish() gives the reason.
  bool writer_present(std::uint64_t dest_index) const {
    return dest_index < senders_.size() && static_cast<bool>(senders_[dest_index]);
  }

  // The announcement receiver, for the inline verifier. May be taken once.
  Receiver<WrittenFile> take_file_written_rx();

  // Reads `source` once and sends it to every target's writer. Targets must be non-empty
  // and their dest_index below the writer count. A success does not mean that every target
  // got the file: a writer that failed meanwhile reports it in finish(). A source that
  // changed while it was read, or whose size is not `expected_bytes` (its size when it was
  // scanned), fails with ReadError and is committed nowhere.
  [[nodiscard]] tl::expected<CopyOutcome, CopyFailure> copy_to_targets(
      const std::filesystem::path& source, const std::vector<WriteTarget>& targets, PipelineStatus& status,
      ProgressReporter& reporter, const std::atomic<bool>& cancel,
      std::optional<std::uint64_t> expected_bytes = std::nullopt);

  // Closes every writer and returns their end reports in arrival order, after every
  // writer thread has ended.
  std::vector<WriterFailure> finish() &&;

 private:
  WriterPool() = default;
  void close_writer(std::uint64_t dest_index);
  void tear_down();

  Receiver<WriterFailure> failure_rx_;
  std::optional<Receiver<WrittenFile>> file_written_rx_;
  bool file_written_rx_taken_ = false;
  std::vector<Sender<WriterMsg>> senders_;  // an empty Sender marks a writer as absent
  std::uint64_t writer_count_ = 0;
  std::uint64_t next_file_id_ = 1;
  std::shared_ptr<SourceHashMap> source_hashes_;
  ChunkPool chunks_;
  // Declared last: joined (by tear_down) before the channels above go away.
  std::vector<std::jthread> threads_;
};

}  // namespace quarvelline
