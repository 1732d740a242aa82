// PageEvents carries the events for the page from any thread to the main loop in one FIFO,
// so every thread's events keep their order. Until the page reports that its subscriptions
// stand, events are kept (in order, at most `capacity`, the oldest dropped first) and then
// delivered; a new page load starts keeping them again. A delete confirmation that the page
// was shown but has not answered is shown again to the next page.
// push() may be called from any thread; every other member from the main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace quarvelline {

struct PageEvent {
  std::string name;
  std::string payload_json;

  friend bool operator==(const PageEvent&, const PageEvent&) = default;
};

inline constexpr std::size_t kPageEventCapacity = 4096;

class PageEvents {
 public:
  explicit PageEvents(std::size_t capacity = kPageEventCapacity) : capacity_(capacity) {}

  // Queues the event. True when the caller must schedule one drain (take()) on the main
  // loop: the page is ready and no drain is scheduled yet.
  [[nodiscard]] bool push(PageEvent event);

  // The events to deliver now, in order; none while the page is not ready. Ends the
  // scheduled drain.
  std::vector<PageEvent> take();

  // The page's subscriptions stand; take() delivers what was kept.
  void page_ready();
  // A new page is loading: keep events until it reports ready, and queue the unanswered
  // delete confirmations again, ahead of what is kept.
  void page_gone();
  // The page answered the delete confirmation of `import_id`.
  void confirmation_answered(std::uint64_t import_id);

  std::size_t dropped() const;

 private:
  void remember_confirmation(const PageEvent& event);
  bool queued_confirmation(std::uint64_t import_id) const;

  const std::size_t capacity_;  // Constant after construction
  mutable std::mutex mutex_;
  // Guarded by mutex_:
  std::deque<PageEvent> queue_;
  std::map<std::uint64_t, PageEvent> unanswered_;  // confirm-delete by import id
  bool ready_ = false;
  bool drain_scheduled_ = false;
  std::size_t dropped_ = 0;
};

}  // namespace quarvelline
