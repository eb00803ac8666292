#include "util/runtime/bounded_channel.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "util/runtime/runtime.h"
#include "util/time/manual_clock.h"

namespace nv {
namespace {

using namespace std::chrono_literals;

class BoundedChannelTest : public ::testing::Test {
 protected:
  std::unique_ptr<Runtime> rt_ = std::move(Runtime::create(3u).value());
  RuntimeHandle h_ = rt_->handle();
  ManualClock clock_;
};

template <typename T>
std::pair<BoundedSender<T>, BoundedReceiver<T>> channel(std::size_t cap) {
  return std::move(bounded_channel<T>(cap).value());
}

TEST_F(BoundedChannelTest, CapacityZeroIsRefused) {
  auto r = bounded_channel<int>(0);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<errors::Fatal>());
}

TEST_F(BoundedChannelTest, TrySendTellsFullFromClosedAndGivesTheValueBack) {
  auto [tx, rx] = channel<std::string>(1);
  EXPECT_TRUE(tx.try_send("a").has_value());
  auto full = tx.try_send("b");
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().kind, SendErrorKind::Full);
  EXPECT_EQ(full.error().value, "b");

  rx.close();
  EXPECT_TRUE(tx.is_closed());
  auto closed = tx.try_send("c");
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().kind, SendErrorKind::Closed);
  EXPECT_EQ(closed.error().value, "c");
  // What was queued before the close stays receivable.
  EXPECT_EQ(rx.try_recv().value(), "a");
  EXPECT_EQ(rx.try_recv().error(), RecvError::Closed);
}

TEST_F(BoundedChannelTest, DroppedReceiverClosesTheQueue) {
  auto [tx, rx] = channel<int>(2);
  { auto gone = std::move(rx); }
  auto r = tx.try_send(1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, SendErrorKind::Closed);
}

TEST_F(BoundedChannelTest, QueuedValuesOutliveTheLastSender) {
  auto [tx, rx] = channel<int>(4);
  auto tx2 = tx;
  ASSERT_TRUE(tx.try_send(1).has_value());
  ASSERT_TRUE(tx2.try_send(2).has_value());
  { auto gone = std::move(tx); }
  EXPECT_FALSE(rx.is_closed());  // a copy still lives
  EXPECT_EQ(rx.try_recv().value(), 1);
  EXPECT_EQ(rx.try_recv().value(), 2);
  EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
  ASSERT_TRUE(tx2.try_send(3).has_value());
  ASSERT_TRUE(tx2.try_send(4).has_value());
  { auto gone = std::move(tx2); }
  EXPECT_TRUE(rx.is_closed());
  auto got = block_on(h_, [&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> out;
    while (auto v = co_await rx.recv()) out.push_back(*v);
    co_return out;
  });
  EXPECT_EQ(got.value(), (std::vector<int>{3, 4}));
}

TEST_F(BoundedChannelTest, ManyProducersDeliverEveryValueInOrderPerProducer) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 500;
  auto [tx, rx] = channel<std::pair<int, int>>(3);
  std::vector<TaskHandle<void>> tasks;
  // Half the producers are tasks awaiting room, half are host threads retrying try_send.
  for (int p = 0; p < kProducers / 2; ++p) {
    tasks.push_back(h_.spawn([tx = tx, p]() -> asio::awaitable<void> {
      for (int i = 0; i < kPerProducer; ++i) {
        auto r = co_await tx.send({p, i});
        if (!r) co_return;
      }
    }));
  }
  std::vector<std::jthread> threads;
  for (int p = kProducers / 2; p < kProducers; ++p) {
    threads.emplace_back([tx = tx, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        std::pair<int, int> v{p, i};
        for (;;) {
          auto r = tx.try_send(v);
          if (r) break;
          ASSERT_EQ(r.error().kind, SendErrorKind::Full);
          v = r.error().value;
          std::this_thread::yield();
        }
      }
    });
  }
  { auto gone = std::move(tx); }
  auto next = block_on(h_, [&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> expected(kProducers, 0);
    while (auto v = co_await rx.recv()) {
      EXPECT_EQ(v->second, expected[v->first]) << "producer " << v->first;
      expected[v->first] = v->second + 1;
    }
    co_return expected;
  });
  threads.clear();
  for (auto& t : tasks) EXPECT_TRUE(t.join_blocking().has_value());
  EXPECT_EQ(next.value(), std::vector<int>(kProducers, kPerProducer));
}

TEST_F(BoundedChannelTest, SendWaitsForRoomAndFailsWhenTheReceiverGoes) {
  auto [tx, rx] = channel<int>(1);
  ASSERT_TRUE(tx.try_send(1).has_value());
  auto sender =
      h_.spawn([tx = tx]() -> asio::awaitable<SendResult<int>> { co_return co_await tx.send(2); });
  EXPECT_EQ(block_on(h_, rx.recv()).value(), 1);
  EXPECT_TRUE(sender.join_blocking().value().has_value());
  EXPECT_EQ(rx.try_recv().value(), 2);

  ASSERT_TRUE(tx.try_send(3).has_value());
  auto blocked =
      h_.spawn([tx = tx]() -> asio::awaitable<SendResult<int>> { co_return co_await tx.send(4); });
  { auto gone = std::move(rx); }
  auto r = blocked.join_blocking().value();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, SendErrorKind::Closed);
  EXPECT_EQ(r.error().value, 4);
}

TEST_F(BoundedChannelTest, TimeoutsFollowTheInjectedClock) {
  auto [tx, rx] = channel<int>(1);
  auto recv = h_.spawn([&]() -> asio::awaitable<std::expected<int, RecvError>> {
    co_return co_await rx.recv_timeout(clock_, 10s);
  });
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  clock_.advance(9s);
  EXPECT_FALSE(recv.is_finished());
  clock_.advance(1s);
  EXPECT_EQ(recv.join_blocking().value().error(), RecvError::Timeout);

  ASSERT_TRUE(tx.try_send(1).has_value());
  auto send = h_.spawn([&]() -> asio::awaitable<SendResult<int>> {
    co_return co_await tx.send_timeout(2, clock_, 5s);
  });
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  clock_.advance(5s);
  auto s = send.join_blocking().value();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().kind, SendErrorKind::Timeout);
  EXPECT_EQ(s.error().value, 2);
}

TEST_F(BoundedChannelTest, AValueArrivingBeforeTheTimeoutIsReceivedAndTheTimerStops) {
  auto [tx, rx] = channel<int>(1);
  auto recv = h_.spawn([&]() -> asio::awaitable<std::expected<int, RecvError>> {
    co_return co_await rx.recv_timeout(clock_, 10s);
  });
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  ASSERT_TRUE(tx.try_send(5).has_value());
  EXPECT_EQ(recv.join_blocking().value().value(), 5);
  // Advancing past the old deadline affects nothing.
  clock_.advance(1min);
  EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
}

TEST_F(BoundedChannelTest, AbortingAWaitingReceiverLeavesTheQueueUsable) {
  auto [tx, rx] = channel<int>(1);
  auto waiting = h_.spawn([&]() -> asio::awaitable<std::expected<int, RecvError>> {
    co_return co_await rx.recv_timeout(clock_, 1h);
  });
  // Its timer is armed once it waits in the queue.
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  EXPECT_FALSE(waiting.abort());
  auto r = waiting.join_blocking();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().get_if<errors::Fatal>()->message, kTaskAbortedMessage);
  EXPECT_EQ(clock_.pending_sleepers(), 0u);
  // The withdrawn waiter takes nothing: the next value reaches the next receive.
  ASSERT_TRUE(tx.try_send(9).has_value());
  EXPECT_EQ(block_on(h_, rx.recv()).value(), 9);
}

TEST_F(BoundedChannelTest, CloseWakesAWaitingReceiver) {
  auto [tx, rx] = channel<int>(1);
  auto waiting = h_.spawn([&]() -> asio::awaitable<std::expected<int, RecvError>> {
    co_return co_await rx.recv_timeout(clock_, 1h);
  });
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  rx.close();
  // The close ends the wait before the deadline does.
  clock_.advance(1h);
  EXPECT_EQ(waiting.join_blocking().value().error(), RecvError::Closed);
}

TEST_F(BoundedChannelTest, TheLongestTimeoutDoesNotWrapAround) {
  auto [tx, rx] = channel<int>(1);
  ASSERT_TRUE(tx.try_send(1).has_value());
  auto send = h_.spawn([&]() -> asio::awaitable<SendResult<int>> {
    co_return co_await tx.send_timeout(2, clock_, std::chrono::nanoseconds::max());
  });
  auto recv = h_.spawn([&]() -> asio::awaitable<std::expected<int, RecvError>> {
    auto [tx2, rx2] = channel<int>(1);
    co_return co_await rx2.recv_timeout(clock_, std::chrono::nanoseconds::max());
  });
  ASSERT_TRUE(clock_.wait_for_sleepers(2));
  clock_.advance(24h);
  EXPECT_FALSE(send.is_finished());
  EXPECT_FALSE(recv.is_finished());
  EXPECT_EQ(block_on(h_, rx.recv()).value(), 1);
  EXPECT_TRUE(send.join_blocking().value().has_value());
  EXPECT_FALSE(recv.abort());
  EXPECT_FALSE(recv.join_blocking().has_value());
}

}  // namespace
}  // namespace nv
