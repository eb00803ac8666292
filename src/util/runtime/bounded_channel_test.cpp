/*
 * Exercises the bounded channel from tasks and host threads on a three-worker runtime. Single-step
 * tests check how sends, receives, close and dropped ends report Full, Empty, Closed and Timeout
 * and hand values back. Stress tests run the shared Producers against one consumer and check that
 * each producer's indices arrive in order with none lost. Timeout tests use a ManualClock: each
 * first waits until the expected number of sleepers have armed their timers, then advances the
 * clock, so no deadline depends on wall time.
 */
#include "util/runtime/bounded_channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "util/runtime/runtime.h"
#include "util/runtime/runtime_test_util.h"
#include "util/time/manual_clock.h"

namespace nv {
namespace {

using namespace std::chrono_literals;

class BoundedChannelTest : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, so rt_ exists before h_ takes its handle; keep
  // rt_ declared first.
  std::unique_ptr<Runtime> rt_ = std::move(Runtime::create(3u).value());
  RuntimeHandle h_ = rt_->handle();
  // Deadlines in these tests pass only when a test calls advance(), never on their own.
  ManualClock clock_;

  // A receive from `rx` that gives up after `timeout` on the test's clock.
  TaskHandle<std::expected<int, RecvError>> receive_within(BoundedReceiver<int>& rx,
                                                           std::chrono::nanoseconds timeout) {
    // The task holds `rx` by reference, so every test using this joins the task before the
    // receiver goes out of scope.
    return h_.spawn([this, &rx, timeout]() -> asio::awaitable<std::expected<int, RecvError>> {
      co_return co_await rx.recv_timeout(clock_, timeout);
    });
  }
};

using testing::channel;

// Producers sending (producer, index) pairs, `per_producer` of them each, in index order: half
// are tasks awaiting room, half are host threads retrying try_send. The sender handed in is
// dropped once they hold their copies, so the channel closes when the last one finishes.
struct Producers {
  std::vector<TaskHandle<void>> tasks;
  std::vector<std::jthread> threads;

  void join() {
    // Destroying each jthread joins it, so the host producers are finished before the task
    // producers are joined.
    threads.clear();
    for (auto& t : tasks) EXPECT_TRUE(t.join_blocking().has_value());
  }
};

// `producers / 2` rounds down, so an odd count gets one more thread than task; with 4, producers 0
// and 1 are tasks and 2 and 3 are threads. Each producer copies `tx`, and the parameter itself is
// destroyed on return.
Producers start_producers(RuntimeHandle h, BoundedSender<std::pair<int, int>> tx, int producers,
                          int per_producer) {
  Producers out;
  for (int p = 0; p < producers / 2; ++p) {
    out.tasks.push_back(h.spawn([tx = tx, p, per_producer]() -> asio::awaitable<void> {
      for (int i = 0; i < per_producer; ++i) {
        auto r = co_await tx.send({p, i});
        // send() fails only with Closed, so a task stops once the receiver is gone.
        if (!r) co_return;
      }
    }));
  }
  for (int p = producers / 2; p < producers; ++p) {
    out.threads.emplace_back([tx = tx, p, per_producer] {
      for (int i = 0; i < per_producer; ++i) {
        std::pair<int, int> v{p, i};
        for (;;) {
          auto r = tx.try_send(v);
          if (r) break;
          // The receiver outlives every producer in these tests, so Full is the only failure
          // expected; anything else fails the test and ends this thread.
          ASSERT_EQ(r.error().kind, SendErrorKind::Full);
          // The retry sends the value handed back with the error, so index order per producer is
          // kept.
          v = r.error().value;
          std::this_thread::yield();
        }
      }
    });
  }
  return out;
}

TEST_F(BoundedChannelTest, CapacityZeroIsRefused) {
  auto r = bounded_channel<int>(0);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<errors::Fatal>());
}

// Capacity 1: "a" fills the queue, so "b" is refused as Full. After close() the queued "a" can
// still be taken, and only then does try_recv report Closed rather than Empty.
TEST_F(BoundedChannelTest, TrySendTellsFullFromClosedAndGivesTheValueBack) {
  auto [tx, rx] = channel<std::string>(1);
  EXPECT_TRUE(tx.try_send("a").has_value());
  auto full = tx.try_send("b");
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().kind, SendErrorKind::Full);
  EXPECT_EQ(full.error().value, "b");
  EXPECT_EQ(send_error_text(full.error().kind), "Full(..)");

  rx.close();
  EXPECT_TRUE(tx.is_closed());
  auto closed = tx.try_send("c");
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().kind, SendErrorKind::Closed);
  EXPECT_EQ(closed.error().value, "c");
  EXPECT_EQ(send_error_text(closed.error().kind), "Closed(..)");
  // What was queued before the close stays receivable.
  EXPECT_EQ(rx.try_recv().value(), "a");
  EXPECT_EQ(rx.try_recv().error(), RecvError::Closed);
}

// The sender's lock-free count follows every way a value enters or leaves the queue.
TEST_F(BoundedChannelTest, QueuedCountsWhatTheQueueHolds) {
  // Trace: 5 sent, one try_recv leaves 4, a bulk take of 3 leaves 1, one more send makes 2.
  // Dropping the receiver discards what is queued, so the count falls to 0.
  auto [tx, rx] = channel<int>(8);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(tx.try_send(i));
  EXPECT_EQ(tx.queued(), 5u);
  ASSERT_TRUE(rx.try_recv());
  EXPECT_EQ(tx.queued(), 4u);
  std::vector<int> out;
  ASSERT_EQ(rx.try_recv_many(out, 3).value(), 3u);
  EXPECT_EQ(tx.queued(), 1u);
  ASSERT_TRUE(tx.try_send(9));
  EXPECT_EQ(tx.queued(), 2u);
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.queued(), 0u);
}

TEST_F(BoundedChannelTest, DroppedReceiverClosesTheQueue) {
  auto [tx, rx] = channel<int>(2);
  { auto gone = std::move(rx); }
  auto r = tx.try_send(1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, SendErrorKind::Closed);
}

// The copy tx2 keeps the queue open after tx goes. Once both are gone, recv() yields the remaining
// 3 and 4 and then nullopt, which ends the loop.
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

// Capacity 3 against 2000 values keeps producers waiting for room most of the time. The receive
// loop ends only after every producer's sender copy is gone, so the consumer returns only after
// all producers are done; each count should then be 500.
TEST_F(BoundedChannelTest, ManyProducersDeliverEveryValueInOrderPerProducer) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 500;
  auto [tx, rx] = channel<std::pair<int, int>>(3);
  Producers producers = start_producers(h_, std::move(tx), kProducers, kPerProducer);
  auto next = block_on(h_, [&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> expected(kProducers, 0);
    while (auto v = co_await rx.recv()) {
      EXPECT_EQ(v->second, expected[v->first]) << "producer " << v->first;
      expected[v->first] = v->second + 1;
    }
    co_return expected;
  });
  producers.join();
  EXPECT_EQ(next.value(), std::vector<int>(kProducers, kPerProducer));
}

// The queue already holds 1, so send(2) waits until the receive frees room. The second half leaves
// send(4) waiting on a full queue and drops the receiver; the wait ends with Closed and 4 comes
// back.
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

// Waiting for the sleeper ensures the timer is armed before the clock moves. At 9s the receive is
// still pending; the full 10s ends it with Timeout.
TEST_F(BoundedChannelTest, TimeoutsFollowTheInjectedClock) {
  auto [tx, rx] = channel<int>(1);
  auto recv = receive_within(rx, 10s);
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  clock_.advance(9s);
  EXPECT_FALSE(recv.is_finished());
  clock_.advance(1s);
  EXPECT_EQ(recv.join_blocking().value().error(), RecvError::Timeout);

  // The queue is empty again, so 1 fills it and send_timeout(2) must wait; after 5s it gives 2
  // back as Timeout.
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

// The value wakes the receive before its deadline. Advancing past the deadline afterwards leaves
// the queue empty, so the finished wait took exactly one value.
TEST_F(BoundedChannelTest, AValueArrivingBeforeTheTimeoutIsReceivedAndTheTimerStops) {
  auto [tx, rx] = channel<int>(1);
  auto recv = receive_within(rx, 10s);
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  ASSERT_TRUE(tx.try_send(5).has_value());
  EXPECT_EQ(recv.join_blocking().value().value(), 5);
  // Advancing past the old deadline affects nothing.
  clock_.advance(1min);
  EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
}

// The aborted task ends with the runtime's Fatal abort error, and its timer is gone from the
// clock, since no sleeper remains.
TEST_F(BoundedChannelTest, AbortingAWaitingReceiverLeavesTheQueueUsable) {
  auto [tx, rx] = channel<int>(1);
  auto waiting = receive_within(rx, 1h);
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

// Closing the receiver ends the wait with Closed; the advance only shows the deadline changes
// nothing afterwards.
TEST_F(BoundedChannelTest, CloseWakesAWaitingReceiver) {
  auto [tx, rx] = channel<int>(1);
  auto waiting = receive_within(rx, 1h);
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  rx.close();
  // The close ends the wait before the deadline does.
  clock_.advance(1h);
  EXPECT_EQ(waiting.join_blocking().value().error(), RecvError::Closed);
}

// Both waits use the largest timeout. After 24h neither has finished, so the deadline was not
// wrapped into the past. The receive uses its own channel, whose sender lives in the same task, so
// it can end only by abort.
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
  // Taking 1 frees room, and the waiting send of 2 then succeeds.
  EXPECT_EQ(block_on(h_, rx.recv()).value(), 1);
  EXPECT_TRUE(send.join_blocking().value().has_value());
  EXPECT_FALSE(recv.abort());
  EXPECT_FALSE(recv.join_blocking().has_value());
}

TEST_F(BoundedChannelTest, TryRecvManyTakesTheOldestValuesUpToItsLimit) {
  auto [tx, rx] = channel<std::string>(8);
  for (const char* v : {"a", "b", "c", "d", "e"}) ASSERT_TRUE(tx.try_send(v).has_value());
  struct Case {
    std::size_t max;
    std::size_t taken;
    std::vector<std::string> out;  // `out` held "x" before the call
    std::size_t left;
  };
  // The cases run in order on one queue holding a to e: max 0 takes nothing, 2 takes a and b, 1
  // takes c, and 10 takes only the two left. Each appends after "x".
  const Case kCases[] = {
      {0, 0, {"x"}, 5},
      {2, 2, {"x", "a", "b"}, 3},
      {1, 1, {"x", "c"}, 2},
      {10, 2, {"x", "d", "e"}, 0},
  };
  for (const auto& c : kCases) {
    std::vector<std::string> out{"x"};
    EXPECT_EQ(rx.try_recv_many(out, c.max), c.taken) << "max " << c.max;
    EXPECT_EQ(out, c.out) << "max " << c.max;
    EXPECT_EQ(rx.size(), c.left) << "max " << c.max;
  }
  std::vector<std::string> out;
  // Empty while senders remain, and `out` is left untouched.
  EXPECT_EQ(rx.try_recv_many(out, 4).error(), RecvError::Empty);
  EXPECT_TRUE(out.empty());

  // What was queued before the close stays receivable, in order; then Closed.
  ASSERT_TRUE(tx.try_send("f").has_value());
  ASSERT_TRUE(tx.try_send("g").has_value());
  rx.close();
  EXPECT_EQ(rx.try_recv_many(out, 4).value(), 2u);
  EXPECT_EQ(out, (std::vector<std::string>{"f", "g"}));
  EXPECT_EQ(rx.try_recv_many(out, 4).error(), RecvError::Closed);
  EXPECT_EQ(out.size(), 2u);

  // The last sender gone ends the queue the same way once it is drained.
  auto [tx2, rx2] = channel<int>(2);
  ASSERT_TRUE(tx2.try_send(1).has_value());
  { auto gone = std::move(tx2); }
  std::vector<int> ints;
  EXPECT_EQ(rx2.try_recv_many(ints, 4).value(), 1u);
  EXPECT_EQ(rx2.try_recv_many(ints, 4).error(), RecvError::Closed);
}

// `seen` records each call of `last`: the first take stops after 3, the second at its limit of 2
// before 6 is looked at, the third stops after 6, the fourth finds only 7.
TEST_F(BoundedChannelTest, TryRecvManyStopsAfterTheValueThatEndsTheTake) {
  auto [tx, rx] = channel<int>(8);
  for (int v : {1, 2, 3, 4, 5, 6, 7}) ASSERT_TRUE(tx.try_send(v).has_value());
  // Takes up to and including a multiple of three; what lies behind it stays queued.
  std::vector<int> seen;
  const auto at_multiple_of_three = [&seen](const int& v) {
    seen.push_back(v);
    return v % 3 == 0;
  };
  struct Case {
    std::size_t max;
    std::vector<int> out;
  };
  const Case kCases[] = {
      {10, {1, 2, 3}},
      {2, {4, 5}},  // the limit comes first
      {10, {6}},
      {10, {7}},  // the queue runs dry first
  };
  for (const auto& c : kCases) {
    std::vector<int> out;
    EXPECT_EQ(rx.try_recv_many(out, c.max, at_multiple_of_three), c.out.size());
    EXPECT_EQ(out, c.out);
  }
  // Each value is looked at once, when it is taken.
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));
}

// Capacity 2 is full, so all three senders wait with a 1h timer. Taking two values frees two
// places, and two waiting senders queue theirs. The third finds no room and times out. Which one
// times out is not fixed, so the values are sorted before the check.
TEST_F(BoundedChannelTest, TryRecvManyWakesASenderForEachValueItTakes) {
  auto [tx, rx] = channel<int>(2);
  ASSERT_TRUE(tx.try_send(0).has_value());
  ASSERT_TRUE(tx.try_send(1).has_value());
  std::vector<TaskHandle<SendResult<int>>> senders;
  for (int v : {10, 11, 12}) {
    senders.push_back(h_.spawn([tx = tx, v, this]() -> asio::awaitable<SendResult<int>> {
      co_return co_await tx.send_timeout(v, clock_, 1h);
    }));
  }
  // Each waits in the queue with its timer armed.
  ASSERT_TRUE(clock_.wait_for_sleepers(3));
  std::vector<int> out;
  ASSERT_EQ(rx.try_recv_many(out, 2).value(), 2u);
  EXPECT_EQ(out, (std::vector<int>{0, 1}));
  // Two senders were handed the room; the third has none and its wait runs out.
  clock_.advance(1h);
  std::vector<int> timed_out;
  for (auto& s : senders) {
    auto r = s.join_blocking().value();
    if (!r) {
      EXPECT_EQ(r.error().kind, SendErrorKind::Timeout);
      timed_out.push_back(r.error().value);
    }
  }
  ASSERT_EQ(timed_out.size(), 1u);
  out.clear();
  ASSERT_EQ(rx.try_recv_many(out, 4).value(), 2u);
  out.push_back(timed_out.front());
  std::sort(out.begin(), out.end());
  EXPECT_EQ(out, (std::vector<int>{10, 11, 12}));
}

// Capacity 8 with bulk takes of up to 5 values: waiting task producers get room only through these
// takes, which wake one sender per value taken.
TEST_F(BoundedChannelTest, TryRecvManyUnderRealThreadsDeliversEveryValueInOrderPerProducer) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 2000;
  auto [tx, rx] = channel<std::pair<int, int>>(8);
  // The producing tasks awaiting room are woken by the bulk takes.
  Producers producers = start_producers(h_, std::move(tx), kProducers, kPerProducer);
  auto next = block_on(h_, [&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> expected(kProducers, 0);
    std::vector<std::pair<int, int>> out;
    // Every 100th value of a producer ends a take, as a consumer with a limit would.
    const auto every_hundredth = [](const std::pair<int, int>& v) { return v.second % 100 == 99; };
    for (;;) {
      out.clear();
      // On Empty the consumer awaits when_ready() and retries; only Closed, once all producers are
      // gone and the queue is drained, ends the loop.
      auto got = rx.try_recv_many(out, 5, every_hundredth);
      if (!got) {
        if (got.error() == RecvError::Closed) break;
        co_await wait_any(rx.when_ready());
        continue;
      }
      EXPECT_EQ(*got, out.size());
      EXPECT_LE(out.size(), 5u);
      for (std::size_t k = 0; k < out.size(); ++k) {
        const auto [p, i] = out[k];
        EXPECT_EQ(i, expected[p]) << "producer " << p;
        expected[p] = i + 1;
        // Only the last value of a take may end it; a value ending in 99 anywhere earlier means
        // the take went past it.
        if (k + 1 < out.size()) EXPECT_NE(i % 100, 99) << "taken past the value that ends it";
      }
    }
    co_return expected;
  });
  producers.join();
  EXPECT_EQ(next.value(), std::vector<int>(kProducers, kPerProducer));
}

}  // namespace
}  // namespace nv
