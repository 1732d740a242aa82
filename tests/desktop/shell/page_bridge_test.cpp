#include <deque>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/shell/page_events.h"
#include "desktop/shell/page_messages.h"
#include "desktop/shell/reply_relay.h"

namespace quarvelline {
namespace {

PageEvent event(std::string name, std::string payload = "null") {
  return PageEvent{std::move(name), std::move(payload)};
}
PageEvent confirm(int id) {
  return event("confirm-delete", "{\"import_id\":" + std::to_string(id) + ",\"file_count\":1}");
}
PageEvent complete(int id) { return event("import-complete", "{\"import_id\":" + std::to_string(id) + "}"); }

std::vector<std::string> names(const std::vector<PageEvent>& events) {
  std::vector<std::string> result;
  for (const PageEvent& e : events)
    result.push_back(e.name +
                     (e.name == "confirm-delete" ? e.payload_json.substr(e.payload_json.find(':') + 1, 1) : ""));
  return result;
}

TEST(PageEventsTest, KeepsEventsUntilThePageIsReadyThenDeliversInOrder) {
  PageEvents events;
  EXPECT_FALSE(events.push(event("auto-import")));  // no drain before the page is ready
  EXPECT_FALSE(events.push(event("activity-log-entry")));
  EXPECT_TRUE(events.take().empty());

  events.page_ready();
  EXPECT_EQ(names(events.take()), (std::vector<std::string>{"auto-import", "activity-log-entry"}));
  EXPECT_TRUE(events.push(event("a")));   // schedules one drain
  EXPECT_FALSE(events.push(event("b")));  // already scheduled
  EXPECT_EQ(names(events.take()), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(events.push(event("c")));  // the drain ended: schedule again
}

TEST(PageEventsTest, DropsTheOldestBeyondCapacity) {
  PageEvents events(3);
  for (const char* name : {"1", "2", "3", "4", "5"}) (void)events.push(event(name));
  events.page_ready();
  EXPECT_EQ(names(events.take()), (std::vector<std::string>{"3", "4", "5"}));
  EXPECT_EQ(events.dropped(), 2u);
}

TEST(PageEventsTest, UnansweredConfirmationsAreShownAgainToTheNextPage) {
  PageEvents events;
  events.page_ready();
  (void)events.push(confirm(1));
  (void)events.push(confirm(2));
  (void)events.push(confirm(3));
  (void)events.push(complete(3));  // its import ended: nothing to answer any more
  EXPECT_EQ(events.take().size(), 4u);
  events.confirmation_answered(2);

  events.page_gone();  // a reload
  (void)events.push(event("pipeline-progress"));
  events.page_gone();  // a second reload before ready must not repeat the confirmation
  EXPECT_TRUE(events.take().empty());
  events.page_ready();
  EXPECT_EQ(names(events.take()), (std::vector<std::string>{"confirm-delete1", "pipeline-progress"}));
}

TEST(PageEventsTest, ConcurrentProducersKeepTheirOwnOrder) {
  PageEvents events(100000);
  events.page_ready();
  constexpr int kPerThread = 2000;
  std::vector<std::jthread> producers;
  for (int t = 0; t < 4; ++t) {
    producers.emplace_back([&events, t] {
      for (int i = 0; i < kPerThread; ++i) (void)events.push(event(std::to_string(t), std::to_string(i)));
    });
  }
  producers.clear();
  std::vector<int> next(4, 0);
  for (const PageEvent& e : events.take()) {
    const int t = std::stoi(e.name);
    EXPECT_EQ(std::stoi(e.payload_json), next[t]++);
  }
  EXPECT_EQ(next, std::vector<int>(4, kPerThread));
}

TEST(PageMessagesTest, ReadsInvokeReadyAndPaintedAndRejectsTheRest) {
  const PageMessage invoke = parse_page_message(R"({"kind":"invoke","cmd":"get_activity_log","args":{"count":200}})");
  ASSERT_TRUE(std::holds_alternative<InvokeMessage>(invoke));
  EXPECT_EQ(std::get<InvokeMessage>(invoke).cmd, "get_activity_log");
  EXPECT_EQ(std::get<InvokeMessage>(invoke).args, nlohmann::json({{"count", 200}}));

  const PageMessage no_args = parse_page_message(R"({"kind":"invoke","cmd":"list_devices"})");
  ASSERT_TRUE(std::holds_alternative<InvokeMessage>(no_args));
  EXPECT_EQ(std::get<InvokeMessage>(no_args).args, nlohmann::json::object());

  EXPECT_TRUE(std::holds_alternative<ReadyMessage>(parse_page_message(R"({"kind":"ready"})")));
  EXPECT_TRUE(std::holds_alternative<PaintedMessage>(parse_page_message(R"({"kind":"painted"})")));
  for (const char* bad :
       {"", "not json", "[]", R"({"cmd":"x"})", R"({"kind":"invoke"})", R"({"kind":"invoke","cmd":7})",
        R"({"kind":"invoke","cmd":"x","args":[1]})", R"({"kind":"other"})"}) {
    EXPECT_TRUE(std::holds_alternative<BadMessage>(parse_page_message(bad))) << bad;
  }
}

TEST(PageMessagesTest, RepliesAndEventsAreJsonTheEnvelopeAndPageRead) {
  EXPECT_EQ(reply_envelope(Reply::success({{"a", 1}})), R"({"ok":true,"value":{"a":1}})");
  EXPECT_EQ(reply_envelope(Reply::success(nullptr)), R"({"ok":true,"value":null})");
  EXPECT_EQ(reply_envelope(Reply::rejection("Command x not found")), R"({"ok":false,"error":"Command x not found"})");
  EXPECT_EQ(reply_envelope(Reply::rejection("bad \xff byte")), "{\"ok\":false,\"error\":\"bad \xef\xbf\xbd byte\"}");
  EXPECT_EQ(event_script("auto-import", R"("/media/CARD")"),
            R"(window.__qvReceive&&window.__qvReceive("auto-import","/media/CARD"))");
  EXPECT_EQ(event_script("a\"b", "{}"), R"(window.__qvReceive&&window.__qvReceive("a\"b",{}))");
}

TEST(ReplyRelayTest, MainThreadRepliesAtOnceWorkerRepliesThroughTheMainLoop) {
  std::deque<std::function<void()>> posted;  // the main loop's queue, run below
  std::mutex posted_mutex;
  std::vector<Reply> delivered;
  std::vector<std::thread::id> delivered_on;
  const Responder respond = reply_on_main_loop(
      [&](std::function<void()> fn) {
        std::lock_guard lock(posted_mutex);
        posted.push_back(std::move(fn));
      },
      std::this_thread::get_id(),
      [&](const Reply& reply) {
        delivered.push_back(reply);
        delivered_on.push_back(std::this_thread::get_id());
      });

  respond(Reply::success(1));
  EXPECT_EQ(delivered.size(), 1u);
  EXPECT_TRUE(posted.empty());

  std::jthread([&] { respond(Reply::rejection("late")); }).join();
  EXPECT_EQ(delivered.size(), 1u);  // not delivered on the worker
  ASSERT_EQ(posted.size(), 1u);
  posted.front()();
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(delivered[1], Reply::rejection("late"));
  EXPECT_EQ(delivered_on[1], std::this_thread::get_id());
}

}  // namespace
}  // namespace quarvelline
