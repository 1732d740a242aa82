#include "pipeline/copier/inline_verifier.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <system_error>
#include <utility>

#include "pipeline/run.h"
#include "platform/file.h"
#include "util/log.h"
#include "util/path_key.h"

namespace quarvelline {

namespace {

InlineVerifyResult verify(const WrittenFile& file, const std::string& expected, const FileHasher& hasher,
                          InlineVerifyResults& results) {
  const std::string dest = path_to_string(file.destination);
  // A copy its writer read back while writing it needs no second read.
  auto actual = file.read_back
                    ? tl::expected<HashedFile, HashError>(HashedFile{file.read_back->hash, file.read_back->identity})
                    : hasher(file.destination, [&](std::uint64_t chunk) {
                        results.add_read_back(chunk);
                        return true;
                      });
  // Its writer told the progress of what it read back as it went: only the rest is new.
  if (file.read_back) results.add_read_back(file.read_back->identity.size - file.read_back->reported);
  if (!actual) {
    const std::string& error = actual.error().message;
    log::error(kRunLogTarget, "Inline verification: failed to read destination", {{"dest", dest}, {"error", error}});
    return {.destination = file.destination,
            .failure = VerificationFailure{dest, expected, std::nullopt, error},
            .file_id = file.file_id,
            .dest_index = file.dest_index,
            .verified = false,
            .proven_as = std::nullopt};
  }
  if (actual->hash != expected) {
    log::warn(kRunLogTarget, "Inline verification: checksum mismatch",
              {{"dest", dest}, {"expected", expected}, {"actual", actual->hash}});
    return {.destination = file.destination,
            .failure = VerificationFailure{dest, expected, actual->hash, std::nullopt},
            .file_id = file.file_id,
            .dest_index = file.dest_index,
            .verified = false,
            .proven_as = std::nullopt};
  }
  log::debug(kRunLogTarget, "Inline verification passed (warm cache)", {{"dest", dest}, {"hash", actual->hash}});
  return {.destination = file.destination,
          .failure = std::nullopt,
          .file_id = file.file_id,
          .dest_index = file.dest_index,
          .verified = true,
          .proven_as = actual->identity};
}

// The next announcement; nothing once the channel is closed and empty or a stop was
// requested. Polls so that a stop is seen even while the writers are still alive.
std::optional<WrittenFile> next_announcement(Receiver<WrittenFile>& rx, const std::stop_token& stop) {
  while (!stop.stop_requested()) {
    if (auto file = rx.recv_for(std::chrono::milliseconds(100))) return file;
    // A message may have arrived just before the last sender left.
    if (rx.senders_gone()) return rx.try_recv();
  }
  return std::nullopt;
}

}  // namespace

void SourceHashMap::insert(std::uint64_t file_id, std::string hash) {
  std::lock_guard lock(mutex_);
  hashes_.insert_or_assign(file_id, std::move(hash));
}

std::optional<std::string> SourceHashMap::find(std::uint64_t file_id) const {
  std::lock_guard lock(mutex_);
  const auto it = hashes_.find(file_id);
  if (it == hashes_.end()) return std::nullopt;
  return it->second;
}

void InlineVerifyResults::append(InlineVerifyResult result) {
  std::lock_guard lock(mutex_);
  results_.push_back(std::move(result));
}

void InlineVerifyResults::set_abnormal_end(std::string what) {
  std::lock_guard lock(mutex_);
  abnormal_end_ = std::move(what);
}

std::vector<InlineVerifyResult> InlineVerifyResults::results() const {
  std::lock_guard lock(mutex_);
  return results_;
}

std::vector<InlineVerifyResult> InlineVerifyResults::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(results_, {});
}

std::optional<std::string> InlineVerifyResults::abnormal_end() const {
  std::lock_guard lock(mutex_);
  return abnormal_end_;
}

void run_inline_verifier(std::stop_token stop, SharedAnnouncements& announcements,
                         std::shared_ptr<const SourceHashMap> hashes, std::shared_ptr<InlineVerifyResults> results,
                         const FileHasher& hasher) {
  try {
    for (;;) {
      std::optional<WrittenFile> file;
      {
        // One thread waits for the next announcement at a time; the others are reading.
        std::lock_guard lock(announcements.mutex);
        file = next_announcement(announcements.rx, stop);
      }
      if (!file) break;
      const auto expected = hashes->find(file->file_id);
      if (!expected) {
        log::warn(kRunLogTarget, "Inline verifier: no source hash found for file_id",
                  {{"file_id", file->file_id}, {"dest", path_to_string(file->destination)}});
        continue;
      }
      results->append(verify(*file, *expected, hasher, *results));
    }
  } catch (const std::exception& error) {
    results->set_abnormal_end(error.what());
  } catch (...) {
    results->set_abnormal_end("unknown exception");
  }
  // Releasing the receiver wakes any writer blocked on a full announcement channel, and
  // ends the verifier's other threads.
  std::lock_guard lock(announcements.mutex);
  announcements.rx.close();
}

Result<InlineVerifier> InlineVerifier::start(Receiver<WrittenFile> rx, std::shared_ptr<const SourceHashMap> hashes,
                                             std::shared_ptr<InlineVerifyResults> results, FileHasher hasher,
                                             std::size_t threads) {
  auto announcements = std::make_shared<SharedAnnouncements>();
  announcements->rx = std::move(rx);
  auto shared_hasher = std::make_shared<const FileHasher>(std::move(hasher));
  InlineVerifier verifier;
  try {
    for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) {
      verifier.threads_.emplace_back([announcements, hashes, results, shared_hasher](std::stop_token stop) {
        run_inline_verifier(std::move(stop), *announcements, hashes, results, *shared_hasher);
      });
    }
  } catch (const std::system_error& error) {
    // The threads started so far stop when the verifier goes; the last one releases the
    // receiver.
    return fail(std::string("Failed to start the inline verifier thread: ") + error.what());
  }
  return verifier;
}

InlineVerifier::~InlineVerifier() {
  // Every thread is told first, so none waits for another's stop.
  for (std::jthread& thread : threads_) thread.request_stop();
}

void InlineVerifier::join() {
  for (std::jthread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

}  // namespace quarvelline
