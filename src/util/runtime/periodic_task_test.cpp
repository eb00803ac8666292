/*
 * Tests PeriodicTask against a manual clock. Each test waits until the task sleeps on the clock,
 * advances the clock, and reads the wake reasons that rounds push onto a bounded channel. They
 * cover period timing, kicks during a wait and during a round, refused kicks, stepped long waits,
 * a round ending the task, and abort on drop.
 */
#include "util/runtime/periodic_task.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "util/runtime/bounded_channel.h"
#include "util/runtime/scoped_task.h"
#include "util/runtime/runtime_test_util.h"
#include "util/sync/mutex.h"
#include "util/time/manual_clock.h"

namespace nv {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using Wake = PeriodicTask::Wake;

class PeriodicTaskTest : public testing::RuntimeFixture {
 protected:
  // Starts a task whose rounds report their wake reason on a queue and wait `next` after each.
  PeriodicTask start(nanoseconds first, nanoseconds next, PeriodicTask::Options options = {}) {
    auto round = [tx = rounds_tx_, next](Wake wake) -> asio::awaitable<std::optional<nanoseconds>> {
      (void)tx.try_send(wake);
      co_return next;
    };
    return PeriodicTask::start(h_, clock_, first, std::move(round), std::move(options));
  }
  Wake next_round() {
    return block_on(h_, [this]() -> asio::awaitable<std::optional<Wake>> {
             co_return co_await rounds_rx_.recv();
           })
        .value()
        .value();
  }

  BoundedSender<Wake> rounds_tx_ = std::move(bounded_channel<Wake>(64).value().first);
  // This initializer runs after rounds_tx_'s in declaration order and replaces it, so the sender
  // and receiver come from the same channel.
  BoundedReceiver<Wake> rounds_rx_ = [this] {
    auto [tx, rx] = std::move(bounded_channel<Wake>(64).value());
    rounds_tx_ = std::move(tx);
    return std::move(rx);
  }();
};

TEST_F(PeriodicTaskTest, RunsEachPeriodAndEarlyOnAKick) {
  auto task = start(10s, 5s);
  // Waiting for one sleeper makes sure the task is in its clock wait before time moves, so the
  // advance is not lost.
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  // 9s of the 10s first wait gives no round yet; the final 1s reaches the deadline.
  clock_->advance(9s);
  EXPECT_EQ(rounds_rx_.size(), 0u);
  clock_->advance(1s);
  EXPECT_EQ(next_round(), Wake::Period);

  // The period the round returned, then a kick in the middle of it.
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  clock_->advance(5s);
  EXPECT_EQ(next_round(), Wake::Period);
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  clock_->advance(2s);
  task.kick();
  EXPECT_EQ(next_round(), Wake::Kick);
  // The next wait starts at the kicked round: a full period from there.
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  // Measured from the kicked round, 4s is short of the 5s period, and one more second completes
  // it.
  clock_->advance(4s);
  EXPECT_EQ(rounds_rx_.size(), 0u);
  clock_->advance(1s);
  EXPECT_EQ(next_round(), Wake::Period);

  // stop() returns false while the task still runs; once it has finished, stop() returns true and
  // no sleep is left on the clock.
  EXPECT_FALSE(task.stop());
  while (!task.is_finished()) std::this_thread::yield();
  EXPECT_TRUE(task.stop());
  EXPECT_EQ(clock_->pending_sleepers(), 0u);
}

TEST_F(PeriodicTaskTest, KicksDuringARoundFoldIntoOneEarlyRound) {
  auto gate = std::make_shared<Kick>();
  auto [tx, rx] = std::move(bounded_channel<Wake>(8).value());
  std::shared_ptr<Clock> clock = clock_;
  auto task = PeriodicTask::start(
      h_, clock, 1h, [gate, tx](Wake wake) -> asio::awaitable<std::optional<nanoseconds>> {
        (void)tx.try_send(wake);
        // The round stays blocked on gate, so the five kicks below all land while a round is
        // running.
        co_await gate->wait();  // the round goes on until the test lets it end
        co_return 1h;
      });
  Kick kicker = task.kicker();
  kicker.kick();
  auto first = block_on(h_, [&rx]() -> asio::awaitable<std::optional<Wake>> { co_return co_await rx.recv(); });
  EXPECT_EQ(first.value(), std::optional<Wake>(Wake::Kick));
  for (int i = 0; i < 5; ++i) kicker.kick();
  gate->kick();
  auto second = block_on(h_, [&rx]() -> asio::awaitable<std::optional<Wake>> { co_return co_await rx.recv(); });
  EXPECT_EQ(second.value(), std::optional<Wake>(Wake::Kick));
  // Lets the second round end. Its next wait sleeping the whole hour shows that the five kicks
  // made only one early round.
  gate->kick();
  // Only one early round for the five kicks: now it waits its hour.
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  EXPECT_EQ(rx.size(), 0u);
}

TEST_F(PeriodicTaskTest, RefusedKicksAndLongWaitsInSteps) {
  Mutex mutex;
  std::vector<std::pair<nanoseconds, nanoseconds>> steps;
  PeriodicTask::Options options;
  options.max_step = 300s;
  options.on_step = [&](nanoseconds step, nanoseconds wait) {
    MutexLock lock(mutex);
    steps.emplace_back(step, wait);
  };
  // Kicks count only from 5 s into a wait.
  options.accept_kick = [clock = clock_](std::chrono::steady_clock::time_point began) {
    return clock->now() - began > 5s;
  };
  auto task = start(700s, 700s, std::move(options));
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  clock_->advance(3s);
  task.kick();  // too early: dropped, the wait goes on
  while (task.kicker().pending()) std::this_thread::yield();
  // The refused kick does not move the step end, so 297s more ends the first 300s step.
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  clock_->advance(297s);
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  clock_->advance(300s);
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  EXPECT_EQ(rounds_rx_.size(), 0u);
  // The remaining 100s is the last, shorter step (700 = 300 + 300 + 100), and it ends the wait as
  // Period.
  clock_->advance(100s);
  EXPECT_EQ(next_round(), Wake::Period);
  {
    MutexLock lock(mutex);
    const std::vector<std::pair<nanoseconds, nanoseconds>> expected = {
        {300s, 700s}, {300s, 700s}, {100s, 700s}};
    EXPECT_EQ(steps, expected);
  }
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  // 6s into the next wait is past the 5s threshold, so this kick is accepted.
  clock_->advance(6s);
  task.kick();
  EXPECT_EQ(next_round(), Wake::Kick);
}

TEST_F(PeriodicTaskTest, ARoundEndsTheTaskAndDestructionAbortsIt) {
  std::shared_ptr<Clock> clock = clock_;
  // A 0s first wait runs the round at once, and its nullopt ends the task.
  auto once = PeriodicTask::start(h_, clock, 0s, [](Wake) -> asio::awaitable<std::optional<nanoseconds>> {
    co_return std::nullopt;
  });
  while (!once.is_finished()) std::this_thread::yield();

  AbortHandle handle;
  {
    auto task = start(1h, 1h);
    ASSERT_TRUE(clock_->wait_for_sleepers(1));
    handle = AbortHandle();
    TaskHandle<void> detached = std::move(task).detach();
    handle = detached.abort_handle();
    // The test expects that dropping this ScopedTask at the end of the block ends the detached
    // task and its sleep.
    auto scoped = ScopedTask<void>(std::move(detached));
  }
  while (!handle.is_finished()) std::this_thread::yield();
  EXPECT_EQ(clock_->pending_sleepers(), 0u);

  {
    auto task = start(1h, 1h);
    // Leaving this block destroys the PeriodicTask, which aborts the task in its clock wait.
    ASSERT_TRUE(clock_->wait_for_sleepers(1));
  }
  // Destroyed: the task was aborted in its wait.
  for (int i = 0; i < 10000 && clock_->pending_sleepers() != 0; ++i) std::this_thread::yield();
  EXPECT_TRUE(clock_->wait_for_sleepers(0));
}

}  // namespace
}  // namespace nv
