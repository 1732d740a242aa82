/*
 * Copies of the returned responder and the tasks it posts share one deliver function, which lives
 * until the last of them is gone. On the main thread, delivery finishes before the responder
 * returns.
 */
#include "desktop/shell/reply_relay.h"

#include <memory>
#include <utility>

namespace quarvelline {

Responder reply_on_main_loop(MainLoopPost post, std::thread::id main_thread,
                             std::function<void(const Reply&)> deliver) {
  auto shared_deliver = std::make_shared<std::function<void(const Reply&)>>(std::move(deliver));
  return [post = std::move(post), main_thread, shared_deliver](Reply reply) {
    if (std::this_thread::get_id() == main_thread) {
      (*shared_deliver)(reply);
      return;
    }
    post([shared_deliver, reply = std::move(reply)] { (*shared_deliver)(reply); });
  };
}

}  // namespace quarvelline
