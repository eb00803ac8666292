#include "util/runtime/timeout.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "util/runtime/bounded_channel.h"
#include "util/runtime/runtime.h"
#include "util/time/manual_clock.h"

namespace nv {
namespace {

using namespace std::chrono_literals;

class TimeoutTest : public ::testing::Test {
 protected:
  std::unique_ptr<Runtime> rt_ = std::move(Runtime::create(3u).value());
  RuntimeHandle h_ = rt_->handle();
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
};

template <typename T>
std::pair<BoundedSender<T>, BoundedReceiver<T>> channel(std::size_t cap) {
  return std::move(bounded_channel<T>(cap).value());
}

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
