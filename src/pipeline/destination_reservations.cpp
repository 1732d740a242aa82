#include "pipeline/destination_reservations.h"

namespace quarvelline {

std::optional<std::uint64_t> DestinationReservations::try_reserve(const std::vector<std::filesystem::path>& paths,
                                                                  std::uint64_t import_id) {
  std::vector<PathKey> keys;
  keys.reserve(paths.size());
  for (const auto& path : paths) keys.emplace_back(path);

  std::lock_guard lock(mutex_);
  for (const PathKey& key : keys) {
    const auto it = held_.find(key);
    if (it != held_.end() && it->second != import_id) return it->second;
  }
  for (PathKey& key : keys) held_.insert_or_assign(std::move(key), import_id);
  return std::nullopt;
}

bool DestinationReservations::reaches(std::uint64_t from, std::uint64_t target) const {
  // Each import waits for at most one other, so the edges form chains; the bound on the
  // steps guards against a cycle that does not pass through `target`.
  std::uint64_t current = from;
  for (std::size_t steps = 0; steps <= waiting_for_.size(); ++steps) {
    if (current == target) return true;
    const auto it = waiting_for_.find(current);
    if (it == waiting_for_.end()) return false;
    current = it->second;
  }
  return false;
}

WaitOutcome DestinationReservations::wait_for_change(std::chrono::milliseconds timeout, std::uint64_t waiter,
                                                     std::uint64_t holder) {
  std::unique_lock lock(mutex_);
  if (reaches(holder, waiter)) return WaitOutcome::WouldDeadlock;
  waiting_for_[waiter] = holder;
  changed_.wait_for(lock, timeout);
  waiting_for_.erase(waiter);
  return WaitOutcome::Waited;
}

void DestinationReservations::release(std::uint64_t import_id) {
  {
    std::lock_guard lock(mutex_);
    std::erase_if(held_, [&](const auto& entry) { return entry.second == import_id; });
    // Without reservations the table gives back its buckets too: a large card's worth.
    if (held_.empty()) held_ = decltype(held_)();
  }
  changed_.notify_all();
}

std::optional<std::uint64_t> DestinationReservations::waiting_for(std::uint64_t import_id) const {
  std::lock_guard lock(mutex_);
  const auto it = waiting_for_.find(import_id);
  if (it == waiting_for_.end()) return std::nullopt;
  return it->second;
}

}  // namespace quarvelline
