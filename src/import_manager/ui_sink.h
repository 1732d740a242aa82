// UiSink is how the import management reaches the user: named events with a JSON payload
// for the page, desktop notifications and the tray tooltip. Every member may be called from
// any thread; none waits for the page. The shell implements it; tests use a recording fake.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "util/result.h"

namespace quarvelline {

// A desktop notification: a title and one line of body text.
struct Notification {
  std::string title;
  std::string body;

  friend bool operator==(const Notification&, const Notification&) = default;
};

class UiSink {
 public:
  virtual ~UiSink() = default;

  // Hands the event to the page and returns; the payload is serialised once, here. Fails
  // when the payload cannot be serialised or the page cannot take the delivery. Never
  // blocks on the page, so it is safe to call with a lock held where the caller needs that.
  [[nodiscard]] virtual Status emit(std::string_view name, const nlohmann::ordered_json& payload) = 0;

  // Fire and forget; does nothing when no notification service is available. Clicking the
  // notification shows the window.
  virtual void notify(const Notification& notification) = 0;

  // A question waits for the user in the page: when the window is hidden or minimised, it
  // is shown and `note` is sent. Fire and forget.
  virtual void request_attention(const Notification& note) = 0;

  // May wait until the main thread has applied the text: call it with no lock held.
  virtual void set_tooltip(std::string_view text) = 0;
};

}  // namespace quarvelline
