/*
 * Hints the heads of upcoming files to the system from one background thread, in list order. The
 * caller's position, set by reached() under the mutex, moves a window along the list, and the
 * thread sleeps while its next file lies outside it. The list and its running sums are complete
 * before the thread starts, so it reads files_ without the lock.
 */
#include "platform/read_ahead.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "platform/file.h"

namespace quarvelline::platform {

std::unique_ptr<ReadAhead> ReadAhead::start(std::vector<Head> files, std::size_t max_files, std::uint64_t max_bytes) {
  if (files.size() < 2 || max_files == 0 || max_bytes == 0) return nullptr;
  std::unique_ptr<ReadAhead> read_ahead(new ReadAhead(std::move(files), max_files, max_bytes));
  try {
    read_ahead->thread_ = std::jthread([self = read_ahead.get()](std::stop_token stop) { self->run(stop); });
  } catch (const std::system_error&) {
    return nullptr;
  }
  return read_ahead;
}

ReadAhead::ReadAhead(std::vector<Head> files, std::size_t max_files, std::uint64_t max_bytes)
    : files_(std::move(files)), max_files_(max_files), max_bytes_(max_bytes) {
  // One entry more than there are files: lengths 5, 7 and 2 give 0, 5, 12, 14.
  before_.reserve(files_.size() + 1);
  before_.push_back(0);
  for (const Head& file : files_) before_.push_back(before_.back() + file.length);
}

ReadAhead::~ReadAhead() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

void ReadAhead::reached(std::size_t index) {
  {
    std::lock_guard lock(mutex_);
    if (index <= reached_) return;
    reached_ = index;
  }
  moved_.notify_one();
}

void ReadAhead::run(const std::stop_token& stop) {
  std::size_t next = 1;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      // Files up to the one the caller has reached are its own to read.
      const auto in_reach = [&] {
        next = std::max(next, reached_ + 1);
        // The next file's own length is not counted, so a head larger than max_bytes_ still gets
        // its turn. With those lengths and reached_ 0, file 2 needs 12 - 5 = 7 to be below
        // max_bytes_.
        return next >= files_.size() ||
               (next - reached_ <= max_files_ && before_[next] - before_[reached_ + 1] < max_bytes_);
      };
      if (!moved_.wait(lock, stop, in_reach) || next >= files_.size()) return;
    }
    const Head& file = files_[next++];
    if (file.length == 0) continue;
    if (auto opened = File::open_read(file.path)) opened->advise_will_need(0, file.length);
  }
}

}  // namespace quarvelline::platform
