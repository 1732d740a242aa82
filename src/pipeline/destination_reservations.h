// DestinationReservations keeps concurrent imports from writing the same destination file:
// a run reserves all target paths of a file or none, and holds them until the import
// manager releases the whole import. Thread-safe; called from every run and the manager.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "util/path_key.h"

namespace quarvelline {

enum class WaitOutcome {
  // The wait ended (a release, the time-out or a spurious wake-up): decide again.
  Waited,
  // Not entered: the holder is itself waiting, directly or through others, for the
  // waiter, so neither import could ever end. The file has to be given up.
  WouldDeadlock,
};

class DestinationReservations {
 public:
  // Holds every path for `import_id`, or none of them. On a conflict returns the id of the
  // import that holds the first taken path in the given order. Paths are keyed by
  // component equality, so two spellings of one path are one key.
  [[nodiscard]] std::optional<std::uint64_t> try_reserve(const std::vector<std::filesystem::path>& paths,
                                                         std::uint64_t import_id);

  // One wait of at most `timeout` for a release, after `waiter` found a path held by
  // `holder`. There is no loop: every return is the cue to decide again. While it waits,
  // `waiter` counts as waiting for `holder`; a wait that would close a cycle of such
  // waits is refused at once.
  [[nodiscard]] WaitOutcome wait_for_change(std::chrono::milliseconds timeout, std::uint64_t waiter,
                                            std::uint64_t holder);

  // Gives back every path of `import_id` and wakes every waiter, also when it held none.
  void release(std::uint64_t import_id);

  // The import that `import_id` is waiting for at this moment, if it is waiting.
  std::optional<std::uint64_t> waiting_for(std::uint64_t import_id) const;

 private:
  bool reaches(std::uint64_t from, std::uint64_t target) const;  // mutex_ held

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_
  std::unordered_map<PathKey, std::uint64_t, PathKeyHash> held_;
  std::unordered_map<std::uint64_t, std::uint64_t> waiting_for_;  // waiter -> holder, during a wait
};

}  // namespace quarvelline
