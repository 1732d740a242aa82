// The inline verifier re-reads every copy the writers announce, from the device (its cached
// pages are dropped first), and compares its BLAKE3 hash with the source's. A large copy that
// its writer already read back from the device while writing it (WrittenFile::read_back) is
// not read again: the hash read back is compared. It runs on threads of its own while the
// copy phase goes on; the run takes the results as they come.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <tl/expected.hpp>

#include "pipeline/copier/file_hash.h"
#include "pipeline/copier/writer_pool.h"
#include "util/channel.h"
#include "util/compact_path.h"
#include "util/result.h"

namespace quarvelline {

// file_id -> source hash text. The run inserts after each successful copy; the verifier
// reads. Thread-safe.
class SourceHashMap {
 public:
  void insert(std::uint64_t file_id, std::string hash);
  std::optional<std::string> find(std::uint64_t file_id) const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::uint64_t, std::string> hashes_;  // Guarded by mutex_
};

struct VerificationFailure {
  std::string destination;            // as displayed
  std::string expected;               // the source hash
  std::optional<std::string> actual;  // the copy's hash; absent when it could not be read
  std::optional<std::string> error;   // the read error; absent for a mismatch

  friend bool operator==(const VerificationFailure&, const VerificationFailure&) = default;
};

struct InlineVerifyResult {
  CompactPath destination;
  std::optional<VerificationFailure> failure;  // absent when the copy verified
  std::uint64_t file_id = 0;
  std::uint64_t dest_index = 0;
  bool verified = false;
  std::optional<FileIdentity> proven_as{};  // the copy as it was read, when it verified

  friend bool operator==(const InlineVerifyResult&, const InlineVerifyResult&) = default;
};

// The verifier's results in the order it finished them. Thread-safe.
class InlineVerifyResults {
 public:
  void append(InlineVerifyResult result);
  // Set when the verifier stopped on an unexpected exception.
  void set_abnormal_end(std::string what);

  std::vector<InlineVerifyResult> results() const;
  // The results appended since the last take(), which no longer holds them.
  std::vector<InlineVerifyResult> take();
  std::optional<std::string> abnormal_end() const;

  // Bytes of copies read back so far, counted chunk by chunk while the verifier reads (a
  // copy read back by its writer counts whole when announced); the run publishes them in
  // its reports.
  void add_read_back(std::uint64_t bytes) { read_back_.fetch_add(bytes, std::memory_order_relaxed); }
  // A writer's read-back: bytes as they are read (positive), or taken back (negative).
  void add_read_back_progress(std::int64_t bytes) {
    read_back_.fetch_add(static_cast<std::uint64_t>(bytes), std::memory_order_relaxed);  // wraps back for < 0
  }
  std::uint64_t read_back_bytes() const { return read_back_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> read_back_{0};
  mutable std::mutex mutex_;
  // Guarded by mutex_
  std::vector<InlineVerifyResult> results_;
  std::optional<std::string> abnormal_end_;
};

// Hashes a file's content, calling `progress` after every chunk (hash_from_device, unless a
// test puts another in).
using FileHasher =
    std::function<tl::expected<HashedFile, HashError>(const std::filesystem::path&, const HashProgress& progress)>;

// The announcements, shared by the verifier's threads.
struct SharedAnnouncements {
  std::mutex mutex;
  Receiver<WrittenFile> rx;  // Guarded by mutex; closed by the first thread that ends
};

// Copies read back at the same time: one device read at a time leaves the disk idle while
// each file is opened, its pages dropped and its hash finished, and leaves a second
// destination's copies waiting behind the first's.
inline constexpr std::size_t kInlineVerifierThreads = 4;

// The body of one verifier thread: handles announcements until the channel is closed and
// empty, until `stop` is requested or until another thread has ended (the rest is then
// dropped unverified). Never throws; the receiver is always released when it returns, so
// writers never wait on it.
void run_inline_verifier(std::stop_token stop, SharedAnnouncements& announcements,
                         std::shared_ptr<const SourceHashMap> hashes, std::shared_ptr<InlineVerifyResults> results,
                         const FileHasher& hasher);

// Owns the verifier's threads. Destroying it without join() skips the remaining work and
// joins at once. Used by the run's thread only.
class InlineVerifier {
 public:
  // Fails when the system refuses a thread; the receiver is then released. `hasher` may be
  // called by several threads at once.
  [[nodiscard]] static Result<InlineVerifier> start(Receiver<WrittenFile> rx,
                                                    std::shared_ptr<const SourceHashMap> hashes,
                                                    std::shared_ptr<InlineVerifyResults> results,
                                                    FileHasher hasher = hash_from_device,
                                                    std::size_t threads = kInlineVerifierThreads);

  InlineVerifier(InlineVerifier&&) noexcept = default;
  InlineVerifier& operator=(InlineVerifier&&) = delete;
  ~InlineVerifier();

  // Waits until every announcement has been handled (the writers must have ended).
  void join();

 private:
  InlineVerifier() = default;

  std::vector<std::jthread> threads_;  // jthreads: their destructors request the stop and join
};

}  // namespace quarvelline
