/*
 * Keeps a process-wide table of armed rules and decides whether a file operation fails, has a byte
 * corrupted or triggers a callback. A ScopedFault adds its entry on construction and removes it on
 * destruction; in between, check and check_io match calls against the table and advance its
 * counters under one mutex. An atomic count lets both return early while nothing is armed.
 */
#include "platform/fault.h"

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include "util/path_key.h"

namespace quarvelline::platform {
namespace {

struct ArmedRule {
  FaultRule rule;
  PathKey key;
  std::uint64_t calls = 0;
  std::uint64_t bytes = 0;
  std::uint64_t fired = 0;
};

std::atomic<int> g_armed{0};
std::mutex g_mutex;
std::map<std::uint64_t, ArmedRule> g_rules;  // Guarded by g_mutex
std::uint64_t g_next_id = 1;                 // Guarded by g_mutex

bool spent(const ArmedRule& r) { return r.fired >= r.rule.times; }

bool observes_only(const FaultRule& rule) { return rule.error == 0 && !rule.corrupt && !rule.action; }

}  // namespace

ScopedFault::ScopedFault(FaultRule rule) {
  std::lock_guard lock(g_mutex);
  id_ = g_next_id++;
  PathKey key(rule.path);
  g_rules.emplace(id_, ArmedRule{std::move(rule), std::move(key)});
  g_armed.fetch_add(1);
}

ScopedFault::~ScopedFault() {
  std::lock_guard lock(g_mutex);
  g_rules.erase(id_);
  g_armed.fetch_sub(1);
}

std::uint64_t ScopedFault::matched() const {
  std::lock_guard lock(g_mutex);
  return g_rules.at(id_).calls;
}

std::uint64_t ScopedFault::fired() const {
  std::lock_guard lock(g_mutex);
  return g_rules.at(id_).fired;
}

namespace fault {

bool armed() { return g_armed.load(std::memory_order_relaxed) != 0; }

std::optional<int> check(FsOp op, const std::filesystem::path& path) {
  if (!armed()) return std::nullopt;
  const PathKey key(path);
  std::optional<int> result;
  std::vector<std::function<void(const std::filesystem::path&)>> actions;
  {
    std::lock_guard lock(g_mutex);
    for (auto& [id, r] : g_rules) {
      if (r.rule.op != op || !key.starts_with(r.key)) continue;
      // Counted before the tests below, so skipped and spent rules still count the call. With
      // skip_calls 2, calls 0 and 1 pass and the third fires.
      const std::uint64_t call = r.calls++;
      if (observes_only(r.rule) || spent(r) || call < r.rule.skip_calls) continue;
      if (r.rule.action) {
        ++r.fired;
        actions.push_back(r.rule.action);
        continue;
      }
      // The rule armed first supplies the error; later ones keep their firing for another call.
      if (result) continue;
      ++r.fired;
      result = r.rule.error;
    }
  }
  // Run after the lock is released, since an action doing file work can come back here and would
  // block on the mutex.
  for (const auto& action : actions) action(path);
  return result;
}

IoVerdict check_io(FsOp op, const std::filesystem::path& path, std::span<std::byte> data) {
  IoVerdict verdict{data.size(), std::nullopt};
  if (!armed()) return verdict;
  const PathKey key(path);
  std::lock_guard lock(g_mutex);
  std::vector<ArmedRule*> matching;
  ArmedRule* failing = nullptr;
  std::size_t fail_at = data.size();
  for (auto& [id, r] : g_rules) {
    if (r.rule.op != op || !key.starts_with(r.key)) continue;
    matching.push_back(&r);
    if (observes_only(r.rule) || r.rule.action || spent(r) || r.calls < r.rule.skip_calls) continue;
    if (r.bytes + data.size() <= r.rule.skip_bytes) continue;
    // With skip_bytes 10 and 8 bytes already through, a 4-byte call meets the fault at offset 2.
    const std::size_t offset = r.rule.skip_bytes > r.bytes ? static_cast<std::size_t>(r.rule.skip_bytes - r.bytes) : 0;
    if (r.rule.corrupt) {
      data[offset] = ~data[offset];
      ++r.fired;
      continue;
    }
    if (failing == nullptr || offset < fail_at) {
      failing = &r;
      fail_at = offset;
    }
  }
  std::size_t consumed = data.size();
  if (failing != nullptr) {
    verdict.pass = fail_at;
    consumed = fail_at;
    // A read hands over the bytes before the fault first; the next read then fails.
    if (op != FsOp::Read || fail_at == 0) {
      verdict.error = failing->rule.error;
      ++failing->fired;
    }
  }
  // Advanced only now, because a failure limits the bytes counted: a read cut to 2 of 4 bytes adds
  // 2, so the next read starts at the fault.
  for (ArmedRule* r : matching) {
    ++r->calls;
    r->bytes += consumed;
  }
  return verdict;
}

}  // namespace fault
}  // namespace quarvelline::platform
