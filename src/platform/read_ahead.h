// ReadAhead asks the system to fetch the next files of a list into the page cache while the
// caller works on the current one, on a thread of its own: a card or disk that is busy
// answers each read late, and reading one cold file after the other pays that wait file by
// file, where requests made ahead wait side by side. It stays a bounded number of files and
// bytes ahead of the caller and holds nothing itself. Nothing it does can fail the caller: a
// file it cannot open is simply read later by whoever needs it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "util/compact_path.h"

namespace quarvelline::platform {

class ReadAhead {
 public:
  // The first `length` bytes of a file: what is fetched of it.
  struct Head {
    CompactPath path;
    std::uint64_t length = 0;
  };

  // Starts fetching from the second file on (the caller reads the first one at once), up to
  // `max_files` files and `max_bytes` bytes past the file the caller has reached. Nothing
  // when there is nothing to fetch or the system refuses a thread.
  static std::unique_ptr<ReadAhead> start(std::vector<Head> files, std::size_t max_files, std::uint64_t max_bytes);

  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;
  // Stops the thread once the file it is asking for (if any) is asked for.
  ~ReadAhead();

  // The caller is about to read files[index]: fetching moves on to the files after it.
  void reached(std::size_t index);

 private:
  ReadAhead(std::vector<Head> files, std::size_t max_files, std::uint64_t max_bytes);
  void run(const std::stop_token& stop);

  const std::vector<Head> files_;
  const std::size_t max_files_;
  const std::uint64_t max_bytes_;
  std::vector<std::uint64_t> before_;  // before_[i]: the lengths of the files before i, added
  std::mutex mutex_;
  std::condition_variable_any moved_;
  std::size_t reached_ = 0;  // Guarded by mutex_
  std::jthread thread_;      // last: stopped and joined before the rest goes
};

}  // namespace quarvelline::platform
