#include "util/runtime/timeout.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "util/runtime/bounded_channel.h"
#include "util/runtime/kick.h"
#include "util/runtime/runtime.h"
#include "util/runtime/watch.h"
#include "util/runtime/runtime_test_util.h"
#include "util/time/manual_clock.h"

namespace nv {
namespace {

using namespace std::chrono_literals;

using testing::channel;

class TimeoutTest : public testing::RuntimeFixture {};

asio::awaitable<std::optional<int>> receive(std::shared_ptr<BoundedReceiver<int>> rx) {
  co_return co_await rx->recv();
}

TEST_F(TimeoutTest, TheLimitFollowsTheInjectedClock) {
  auto [tx, rx0] = channel<int>(2);
  auto rx = std::make_shared<BoundedReceiver<int>>(std::move(rx0));
  std::shared_ptr<Clock> clock = clock_;
  auto spawn_timed = [&] {
    return h_.spawn([clock, rx]() -> asio::awaitable<Timed<std::optional<int>>> {
      co_return co_await with_timeout(clock, 5s, receive(rx));
    });
  };
  auto timed = spawn_timed();
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  clock_->advance(4s);
  EXPECT_FALSE(timed.is_finished());
  clock_->advance(1s);
  auto r = timed.join_blocking().value();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "deadline has elapsed");

  // The cancelled receive took nothing; one within the limit gets the value, timer stopped.
  ASSERT_TRUE(tx.try_send(1).has_value());
  EXPECT_EQ(*spawn_timed().join_blocking().value(), std::optional<int>(1));
  auto waiting = spawn_timed();
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  ASSERT_TRUE(tx.try_send(2).has_value());
  EXPECT_EQ(*waiting.join_blocking().value(), std::optional<int>(2));
  EXPECT_EQ(clock_->pending_sleepers(), 0u);
}

// A stop ends the operation as its limit would, also with no limit at all; the cancelled
// operation takes nothing, and a limit still ends it while no stop comes.
TEST_F(TimeoutTest, AStopEndsTheOperationLikeItsLimit) {
  auto [tx, rx0] = channel<int>(2);
  auto rx = std::make_shared<BoundedReceiver<int>>(std::move(rx0));
  std::shared_ptr<Clock> clock = clock_;
  Kick stop;
  auto spawn_stoppable = [&](std::optional<std::chrono::nanoseconds> limit) {
    return h_.spawn([clock, rx, stop, limit]() -> asio::awaitable<Timed<std::optional<int>>> {
      co_return co_await with_timeout_or_stop(clock, limit, stop.when_ready(), receive(rx));
    });
  };
  auto unlimited = spawn_stoppable(std::nullopt);
  stop.kick();
  EXPECT_FALSE(unlimited.join_blocking().value().has_value());
  (void)stop.take();
  auto stopped_first = spawn_stoppable(5s);
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  stop.kick();
  EXPECT_FALSE(stopped_first.join_blocking().value().has_value());
  EXPECT_EQ(clock_->pending_sleepers(), 0u);
  (void)stop.take();
  ASSERT_TRUE(tx.try_send(1).has_value());
  EXPECT_EQ(*spawn_stoppable(std::nullopt).join_blocking().value(), std::optional<int>(1));
  auto limited = spawn_stoppable(5s);
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  clock_->advance(5s);
  EXPECT_FALSE(limited.join_blocking().value().has_value());
}

TEST_F(TimeoutTest, VoidOperationsErrorsAndAborts) {
  std::shared_ptr<Clock> clock = clock_;
  auto quick = block_on(h_, [clock]() -> asio::awaitable<Timed<void>> {
    co_return co_await with_timeout(clock, 1s, []() -> asio::awaitable<void> { co_return; }());
  });
  EXPECT_TRUE(quick.value().has_value());

  // An exception of the operation goes through.
  auto failing = block_on(h_, [clock]() -> asio::awaitable<Timed<int>> {
    co_return co_await with_timeout(clock, 1s, []() -> asio::awaitable<int> {
      throw std::runtime_error("inner");
      co_return 1;
    }());
  });
  ASSERT_FALSE(failing.has_value());
  EXPECT_NE(failing.error().message().find("inner"), std::string::npos);

  // Aborting the caller aborts the operation and the timer.
  auto aborted = h_.spawn([clock]() -> asio::awaitable<Timed<void>> {
    co_return co_await with_deadline(clock, clock->now() + 1h, clock->sleep(2h));
  });
  ASSERT_TRUE(clock_->wait_for_sleepers(2));
  aborted.abort();
  EXPECT_FALSE(aborted.join_blocking().has_value());
  EXPECT_EQ(clock_->pending_sleepers(), 0u);
}

// A task whose waits on a watch won against their limits more than once still ends at its
// abort, and its frame (with what it captured) is released: whether each change came while the
// wait was suspended or was already there when the wait began.
TEST_F(TimeoutTest, AnAbortEndsATaskWhoseWatchWonBeforeItsLimits) {
  struct Case {
    const char* name;
    bool already_changed[2];  // per win: the value was sent before the wait began
    // Who aborts: the test once the task waits again, the task itself right after its second
    // win, or another thread while the task runs on right after its second win (the abort
    // then arrives while the task starts its next timed wait).
    enum { kWhileWaiting, kFromTheTask, kWhileRunning } by;
  };
  const Case cases[] = {
      {"both suspended", {false, false}, Case::kWhileWaiting},
      {"suspended, then already changed", {false, true}, Case::kWhileWaiting},
      {"both already changed", {true, true}, Case::kWhileWaiting},
      {"both suspended, aborted by the task", {false, false}, Case::kFromTheTask},
      {"both suspended, aborted while running", {false, false}, Case::kWhileRunning},
      {"both already changed, aborted while running", {true, true}, Case::kWhileRunning},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = watch_channel<int>(0);
    auto [gate_tx, gate_rx0] = channel<int>(4);
    auto gate_rx = std::make_shared<BoundedReceiver<int>>(std::move(gate_rx0));
    std::shared_ptr<Clock> clock = clock_;
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> frame_alive = held;
    auto changes = std::make_shared<std::atomic<int>>(0);
    auto self = std::make_shared<std::optional<AbortHandle>>();
    auto task = h_.spawn([clock, rx, gate_rx, held = std::move(held), changes, self,
                          by = c.by]() mutable -> asio::awaitable<void> {
      (void)co_await gate_rx->recv();  // the test lets the first wait begin
      for (;;) {
        auto r = co_await with_timeout(clock, 1h, rx.changed());
        if (r && *r && changes->fetch_add(1) == 1) {
          if (by == Case::kFromTheTask) (*self)->abort();
          if (by == Case::kWhileRunning) std::thread([self] { (*self)->abort(); }).join();
          if (by != Case::kWhileWaiting) continue;
        }
        (void)co_await gate_rx->recv();  // the test lets the next wait begin
      }
    });
    *self = task.abort_handle();
    for (int i = 1; i <= 2; ++i) {
      if (c.already_changed[i - 1]) {
        tx.send(i);
        ASSERT_TRUE(gate_tx.try_send(i).has_value());
      } else {
        ASSERT_TRUE(gate_tx.try_send(i).has_value());
        ASSERT_TRUE(clock_->wait_for_sleepers(1));
        tx.send(i);
      }
      // A safety net against a hung test, not a timing assertion.
      for (int spin = 0; changes->load() < i && spin < 10'000; ++spin) {
        std::this_thread::sleep_for(1ms);
      }
      ASSERT_EQ(changes->load(), i);
    }
    if (c.by == Case::kWhileWaiting) {
      ASSERT_TRUE(gate_tx.try_send(3).has_value());
      ASSERT_TRUE(clock_->wait_for_sleepers(1));
      task.abort();
    }
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    HostInterrupt interrupt{10ms, [&] { return std::chrono::steady_clock::now() > give_up; }};
    auto ended = task.join_blocking(&interrupt);
    ASSERT_FALSE(ended.has_value());
    EXPECT_NE(ended.error().message().find(kTaskAbortedMessage), std::string::npos);
    EXPECT_TRUE(frame_alive.expired());
    EXPECT_EQ(clock_->pending_sleepers(), 0u);
  }
}

// Under real threads and a real clock: every value sent is either taken by a timed receive
// that reports it or left in the queue, never dropped by a receive that lost to its limit.
TEST_F(TimeoutTest, AValueIsNeverDroppedByALimitThatPassed) {
  constexpr int kValues = 2'000;
  auto [tx, rx0] = channel<int>(8);
  auto rx = std::make_shared<BoundedReceiver<int>>(std::move(rx0));
  auto producer = h_.spawn([tx = std::move(tx)]() -> asio::awaitable<void> {
    for (int i = 0; i < kValues; ++i) (void)co_await tx.send(i);
  });
  auto consumer = h_.spawn([rx]() -> asio::awaitable<int> {
    int next = 0;
    for (;;) {
      auto r = co_await with_timeout(system_clock(), 10us, receive(rx));
      if (!r) continue;
      if (!*r) co_return next;
      EXPECT_EQ(**r, next);
      ++next;
    }
  });
  EXPECT_TRUE(producer.join_blocking().has_value());
  EXPECT_EQ(consumer.join_blocking().value(), kValues);
}

}  // namespace
}  // namespace nv
