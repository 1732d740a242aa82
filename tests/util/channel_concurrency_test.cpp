/*
 * Checks a channel of fixed capacity with senders and a receiver on different threads: order,
 * waking on close, and the end of the stream. The end comes when the last sender is gone, so the
 * tests take care over which copies of a sender are still alive.
 */
#include "util/channel.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quarvelline {
namespace {

TEST(Channel, DeliversInOrderAndEndsWhenSendersAreGone) {
  auto [tx, rx] = make_channel<int>(2);
  std::jthread producer([tx = std::move(tx)]() mutable {
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(tx.send(i));
  });
  for (int i = 0; i < 100; ++i) EXPECT_EQ(rx.recv(), i);
  EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(Channel, BlockedSenderWakesWhenReceiverCloses) {
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_TRUE(tx.send(1));
  std::atomic<bool> result{true};
  std::jthread blocked([&, tx = tx]() mutable { result = tx.send(2); });
  // No sleep is needed: whether the thread already waits in send or has yet to call it, send
  // returns false.
  rx.close();
  blocked.join();
  EXPECT_FALSE(result);
  EXPECT_FALSE(tx.send(3));
  EXPECT_FALSE(tx.is_connected());
}

TEST(Channel, ReceiverWaitsForEveryClonedSender) {
  auto [tx, rx] = make_channel<int>(4);
  Sender<int> second = tx;
  tx.reset();
  EXPECT_FALSE(rx.senders_gone());
  ASSERT_TRUE(second.send(7));
  second.reset();
  // A value queued before the last sender went is still delivered; the end follows it.
  EXPECT_EQ(rx.recv(), 7);
  EXPECT_EQ(rx.recv(), std::nullopt);
  EXPECT_TRUE(rx.senders_gone());
}

TEST(Channel, ManyProducersLoseNothing) {
  auto [tx, rx] = make_channel<int>(3);
  std::vector<std::jthread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([tx]() mutable {
      for (int i = 0; i < 500; ++i) ASSERT_TRUE(tx.send(1));
    });
  }
  // The test's own sender must go too, or the loop below would wait forever after the producers
  // end.
  tx.reset();
  int sum = 0;
  while (auto v = rx.recv()) sum += *v;
  EXPECT_EQ(sum, 2000);
}

}  // namespace
}  // namespace quarvelline
