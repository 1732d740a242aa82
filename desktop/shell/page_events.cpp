/*
 * Queues page events under one mutex and hands them over in batches: push() tells its caller when
 * to schedule a drain, take() empties the queue while the page is ready, and page_gone() holds
 * events back again. Delete confirmations are also kept by import id until answered or until their
 * import completes, so a reload can queue them again.
 */
#include "desktop/shell/page_events.h"

#include <algorithm>
#include <optional>

#include <nlohmann/json.hpp>

namespace quarvelline {
namespace {

constexpr std::string_view kConfirmDelete = "confirm-delete";
constexpr std::string_view kImportComplete = "import-complete";

std::optional<std::uint64_t> import_id_of(const PageEvent& event) {
  // With exceptions off, malformed JSON gives a discarded value, which is no object and so yields
  // nullopt.
  const nlohmann::json payload = nlohmann::json::parse(event.payload_json, nullptr, false);
  if (!payload.is_object()) return std::nullopt;
  const auto id = payload.find("import_id");
  if (id == payload.end() || !id->is_number_unsigned()) return std::nullopt;
  return id->get<std::uint64_t>();
}

}  // namespace

bool PageEvents::push(PageEvent event) {
  std::lock_guard lock(mutex_);
  // Must come before the move below; the copy in the map also outlives a drop from the queue.
  remember_confirmation(event);
  if (queue_.size() >= capacity_) {
    queue_.pop_front();
    ++dropped_;
  }
  queue_.push_back(std::move(event));
  if (!ready_ || drain_scheduled_) return false;
  drain_scheduled_ = true;
  return true;
}

std::vector<PageEvent> PageEvents::take() {
  std::lock_guard lock(mutex_);
  // Cleared even when the page is not ready, or push() would keep returning false after the next
  // page_ready().
  drain_scheduled_ = false;
  if (!ready_) return {};
  std::vector<PageEvent> events(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
  queue_.clear();
  return events;
}

void PageEvents::page_ready() {
  std::lock_guard lock(mutex_);
  ready_ = true;
}

void PageEvents::page_gone() {
  std::lock_guard lock(mutex_);
  ready_ = false;
  // Newest first onto the front, so the confirmations come out oldest first.
  std::size_t requeued = 0;
  for (auto it = unanswered_.rbegin(); it != unanswered_.rend(); ++it) {
    // One still waiting in the queue would otherwise be delivered twice.
    if (queued_confirmation(it->first)) continue;
    queue_.push_front(it->second);
    ++requeued;
  }
  // Over capacity, the oldest of the other events go.
  while (queue_.size() > capacity_ && queue_.size() > requeued) {
    // With capacity 4, two requeued and three kept, index 2 goes. Requeued confirmations stay even
    // if they alone exceed the capacity.
    queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(requeued));
    ++dropped_;
  }
}

void PageEvents::confirmation_answered(std::uint64_t import_id) {
  std::lock_guard lock(mutex_);
  unanswered_.erase(import_id);
}

std::size_t PageEvents::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void PageEvents::remember_confirmation(const PageEvent& event) {
  if (event.name != kConfirmDelete && event.name != kImportComplete) return;
  const std::optional<std::uint64_t> id = import_id_of(event);
  if (!id) return;
  if (event.name == kConfirmDelete) {
    unanswered_.insert_or_assign(*id, event);
  } else {
    unanswered_.erase(*id);
  }
}

// The caller already holds mutex_, which is not recursive, so it is not locked here.
bool PageEvents::queued_confirmation(std::uint64_t import_id) const {
  return std::any_of(queue_.begin(), queue_.end(), [&](const PageEvent& queued) {
    return queued.name == kConfirmDelete && import_id_of(queued) == import_id;
  });
}

}  // namespace quarvelline
