// Replies of the page's commands go back to the page on the main loop only. A command
// answered on the main thread (the dispatcher's main commands) is delivered at once; one
// answered on a worker thread (task commands) is posted to the main loop.
#pragma once

#include <functional>
#include <thread>

#include "app/dispatch.h"

namespace quarvelline {

// Runs a function on the main loop soon; callable from any thread.
using MainLoopPost = std::function<void(std::function<void()>)>;

// A Responder callable from any thread that hands the reply to `deliver` on the thread
// `main_thread`, through `post` when it is called elsewhere.
Responder reply_on_main_loop(MainLoopPost post, std::thread::id main_thread, std::function<void(const Reply&)> deliver);

}  // namespace quarvelline
