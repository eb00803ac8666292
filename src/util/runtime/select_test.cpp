// Waiting for the first of several events: wait_any() over queues, watches, kicks and a clock
// deadline; the kick flag; a watch change with a time limit.
#include "util/runtime/select.h"

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <atomic>
#include <thread>
#include <vector>

#include "util/runtime/bounded_channel.h"
#include "util/runtime/kick.h"
#include "util/runtime/oneshot.h"
#include "util/runtime/runtime.h"
#include "util/runtime/watch.h"
#include "util/runtime/runtime_test_util.h"
#include "util/time/manual_clock.h"

namespace nv {
namespace {

using namespace std::chrono_literals;

using testing::channel;

class SelectTest : public testing::RuntimeFixture {};

// Every value sent is received exactly once, in order, by a select loop whose real-time
// deadline and a kicker on another thread keep ending its waits in between.
TEST_F(SelectTest, NoValueIsLostToARacingTimerOrKick) {
  constexpr int kValues = 10'000;
  auto [tx, rx] = channel<int>(16);
  Kick kick;
  std::atomic<bool> done{false};
  std::thread kicker([&] {
    while (!done.load()) {
      kick.kick();
      std::this_thread::yield();
    }
  });
  auto producer = h_.spawn([tx = std::move(tx)]() -> asio::awaitable<void> {
    for (int i = 0; i < kValues; ++i) (void)co_await tx.send(i);
  });
  auto consumer = h_.spawn([&rx, kick]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> got;
    for (;;) {
      auto which = co_await wait_any_for(system_clock(), 20us, rx.when_ready(), kick.when_ready());
      if (!which) continue;  // the deadline won
      if (*which == 1) {
        (void)kick.take();
        continue;
      }
      auto v = rx.try_recv();
      if (!v) {
        EXPECT_EQ(v.error(), RecvError::Closed);
        co_return got;
      }
      got.push_back(*v);
    }
  });
  auto got = consumer.join_blocking();
  done = true;
  kicker.join();
  ASSERT_TRUE(producer.join_blocking().has_value());
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), static_cast<std::size_t>(kValues));
  for (int i = 0; i < kValues; ++i) ASSERT_EQ((*got)[i], i);
}

TEST_F(SelectTest, ReportsTheFirstReadySourceAndTakesNothing) {
  auto [tx, rx] = channel<int>(4);
  auto [wtx, wrx] = watch_channel<int>(0);
  auto [otx, orx] = oneshot<int>();
  Kick kick;
  struct Case {
    const char* name;
    std::function<void()> make_ready;
    std::size_t expected;
  };
  // Sources are checked in order: the earlier one wins when several are ready.
  const Case kCases[] = {
      {"watch change", [&] { wtx.send(1); }, 1},
      {"queue value beats the still unseen watch", [&] { (void)tx.try_send(7); }, 0},
  };
  for (const auto& c : kCases) {
    c.make_ready();
    auto which = block_on(h_, [&]() -> asio::awaitable<std::size_t> {
      co_return co_await wait_any(rx.when_ready(), wrx.when_ready(), orx.when_ready(),
                                  kick.when_ready());
    });
    EXPECT_EQ(which.value(), c.expected) << c.name;
  }
  // Nothing was taken: the value is queued and the watch version is unseen.
  EXPECT_EQ(rx.try_recv().value(), 7);
  EXPECT_TRUE(wrx.has_changed());
  EXPECT_EQ(wrx.get_and_mark_seen(), 1);

  // A wait that ends by another source leaves the watch change it raced unseen.
  auto waiting = h_.spawn([&]() -> asio::awaitable<std::size_t> {
    co_return co_await wait_any(wrx.when_ready(), orx.when_ready(), kick.when_ready());
  });
  ASSERT_TRUE(std::move(otx).send(5).has_value());
  wtx.send(2);
  const auto which = waiting.join_blocking().value();
  EXPECT_TRUE(which == 0 || which == 1) << which;
  EXPECT_TRUE(wrx.has_changed());
  EXPECT_EQ(orx.try_recv().value(), 5);
  // A closed source is ready too.
  auto [tx2, rx2] = channel<int>(1);
  { auto gone = std::move(tx2); }
  EXPECT_EQ(block_on(h_, [&]() -> asio::awaitable<std::size_t> {
              co_return co_await wait_any(kick.when_ready(), rx2.when_ready());
            }).value(),
            1u);
}

TEST_F(SelectTest, DeadlineFollowsTheInjectedClock) {
  Kick kick;
  auto clock = clock_;
  auto waiting = h_.spawn([clock, kick]() -> asio::awaitable<std::optional<std::size_t>> {
    co_return co_await wait_any_until(clock, clock->now() + 5s, kick.when_ready());
  });
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  clock_->advance(4s);
  EXPECT_FALSE(waiting.is_finished());
  clock_->advance(1s);
  EXPECT_EQ(waiting.join_blocking().value(), std::nullopt);

  // A kick before the deadline ends the wait and stops its timer.
  auto kicked = h_.spawn([clock, kick]() -> asio::awaitable<std::optional<std::size_t>> {
    co_return co_await wait_any_for(clock, 1h, kick.when_ready());
  });
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  kick.kick();
  EXPECT_EQ(kicked.join_blocking().value(), std::optional<std::size_t>(0));
  EXPECT_TRUE(kick.take());
  EXPECT_EQ(clock_->pending_sleepers(), 0u);

  // A deadline already passed: at once, without sleeping.
  EXPECT_EQ(block_on(h_, [clock, kick]() -> asio::awaitable<std::optional<std::size_t>> {
              co_return co_await wait_any_until(clock, clock->now() - 1s, kick.when_ready());
            }).value(),
            std::nullopt);
}

TEST_F(SelectTest, AbortedWaitWithdrawsFromEverySource) {
  auto [tx, rx] = channel<int>(1);
  Kick kick;
  auto clock = clock_;
  auto waiting = h_.spawn([&rx, kick, clock]() -> asio::awaitable<void> {
    (void)co_await wait_any_for(clock, 1h, rx.when_ready(), kick.when_ready());
  });
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  waiting.abort();
  EXPECT_FALSE(waiting.join_blocking().has_value());
  EXPECT_EQ(clock_->pending_sleepers(), 0u);
  // The queue's one receiver slot is free again: a plain receive gets the next value.
  auto recv = h_.spawn([&rx]() -> asio::awaitable<std::optional<int>> { co_return co_await rx.recv(); });
  ASSERT_TRUE(tx.try_send(3).has_value());
  EXPECT_EQ(recv.join_blocking().value(), std::optional<int>(3));
}

// A task whose sources are always ready never suspends, so an abort from another thread cannot
// be delivered on its strand while it runs: the wait itself must end it. (A periodic task kicked
// during its round once ran one more round, and sent one more request, after it was aborted.)
TEST_F(SelectTest, AbortStopsATaskWhoseWaitsNeverSuspend) {
  constexpr long kBound = 1'000'000;  // ends the loop should the abort be missed
  Kick kick;
  auto clock = clock_;
  auto rounds = std::make_shared<std::atomic<long>>(0);
  auto busy = h_.spawn([kick, clock, rounds]() -> asio::awaitable<long> {
    while (rounds->load() < kBound) {
      kick.kick();
      (void)co_await wait_any_for(clock, 1h, kick.when_ready());
      kick.take();
      rounds->fetch_add(1);
    }
    co_return rounds->load();
  });
  while (rounds->load() == 0) std::this_thread::yield();
  busy.abort();
  auto ended = busy.join_blocking();
  ASSERT_FALSE(ended.has_value()) << "ran all " << *ended << " rounds";
  EXPECT_EQ(ended.error().get_if<errors::Fatal>()->message, kTaskAbortedMessage);
  EXPECT_LT(rounds->load(), kBound);
}

TEST_F(SelectTest, KicksCoalesce) {
  Kick kick;
  EXPECT_FALSE(kick.pending());
  Kick copy = kick;
  copy.kick();
  kick.kick();
  EXPECT_TRUE(kick.pending());
  EXPECT_TRUE(block_on(h_, [kick]() -> asio::awaitable<void> { co_await kick.wait(); })
                  .has_value());
  EXPECT_FALSE(kick.take());  // the two kicks were one

  auto waiter = h_.spawn([kick]() -> asio::awaitable<void> { co_await kick.wait(); });
  std::thread([copy] { copy.kick(); }).join();
  EXPECT_TRUE(waiter.join_blocking().has_value());
  EXPECT_FALSE(kick.pending());
}

TEST_F(SelectTest, WatchChangeWithATimeLimit) {
  auto clock = clock_;
  auto [tx, rx] = watch_channel<int>(0);
  auto wait = [&](std::chrono::nanoseconds limit) {
    return h_.spawn([&rx, clock, limit]() -> asio::awaitable<std::expected<void, RecvError>> {
      co_return co_await rx.changed_timeout(clock, limit);
    });
  };
  // Nothing changes in time: Timeout, nothing marked seen.
  auto timed = wait(5s);
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  clock_->advance(5s);
  EXPECT_EQ(timed.join_blocking().value().error(), RecvError::Timeout);

  // A change within the limit: marked seen, timer stopped.
  auto changed = wait(5s);
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  tx.send(1);
  EXPECT_TRUE(changed.join_blocking().value().has_value());
  EXPECT_FALSE(rx.has_changed());
  EXPECT_EQ(clock_->pending_sleepers(), 0u);

  // A change made before the wait: at once.
  tx.send(2);
  EXPECT_TRUE(wait(0s).join_blocking().value().has_value());

  // The writer goes: Closed.
  auto closed = wait(1h);
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  { auto gone = std::move(tx); }
  EXPECT_EQ(closed.join_blocking().value().error(), RecvError::Closed);
}

}  // namespace
}  // namespace nv
