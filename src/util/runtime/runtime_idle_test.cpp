#include "testing/runtime_idle.h"

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <memory>

#include "util/runtime/runtime_test_util.h"

namespace nv {
namespace {

using namespace std::chrono_literals;

class RuntimeIdleTest : public ::testing::Test {
 protected:
  std::unique_ptr<Runtime> runtime = Runtime::create(2u).value();
  RuntimeHandle handle = runtime->handle();
  void SetUp() override { handle.count_task_steps(); }
};

// Each kind of work a task can have ready: a long chain of its own steps, completions of timers
// that have already expired (they pass through the scheduler before they reach the task), and
// wake-ups by the manual clock. The barrier returns only once the task has reached its end.
TEST_F(RuntimeIdleTest, WaitsForEveryStepThatIsReady) {
  auto clock = std::make_shared<ManualClock>();
  auto steps = std::make_shared<std::atomic<int>>(0);
  auto task = handle.spawn([clock, steps]() -> asio::awaitable<void> {
    co_await clock->sleep(1s);
    for (int i = 0; i < 300; ++i) {
      co_await yield_now();
      steps->fetch_add(1);
    }
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int i = 0; i < 30; ++i) {
      timer.expires_after(0s);
      co_await timer.async_wait(asio::use_awaitable);
      steps->fetch_add(1);
    }
  });
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  ASSERT_TRUE(testing::wait_runtime_idle(handle));
  EXPECT_EQ(steps->load(), 0);  // asleep on the clock: idle, nothing ran
  clock->advance(1s);
  ASSERT_TRUE(testing::wait_runtime_idle(handle));
  EXPECT_EQ(steps->load(), 330);
  EXPECT_TRUE(task.is_finished());
}

// Tasks that wait for what never comes leave the runtime idle.
TEST_F(RuntimeIdleTest, WaitingTasksLeaveTheRuntimeIdle) {
  auto [tx, rx] = testing::channel<int>(1);
  auto waiting = handle.spawn([rx = std::move(rx)]() mutable -> asio::awaitable<void> {
    (void)co_await rx.recv();
  });
  EXPECT_TRUE(testing::wait_runtime_idle(handle));
  EXPECT_FALSE(waiting.is_finished());
  EXPECT_EQ(handle.metrics().pending_task_steps, 0u);
  waiting.abort();
  (void)waiting.join_blocking();
}

// A worker held in a handler keeps the runtime busy: the barrier gives up at its limit, and
// succeeds once the handler returns.
TEST_F(RuntimeIdleTest, GivesUpWhileAWorkerIsHeld) {
  testing::HeldWorker hold(handle);
  EXPECT_FALSE(testing::wait_runtime_idle(handle, 50ms));
  hold.release();
  EXPECT_TRUE(testing::wait_runtime_idle(handle));
}

// A runtime that does not count its task handlers (the default, as in production) counts
// nothing and cannot be waited on: the barrier says so rather than report a false idle.
TEST(RuntimeIdleUncountedTest, ARuntimeThatDoesNotCountCannotBeWaitedOn) {
  auto runtime = Runtime::create(2u).value();
  auto handle = runtime->handle();
  auto task = handle.spawn([]() -> asio::awaitable<void> {
    for (int i = 0; i < 100; ++i) co_await yield_now();
  });
  (void)task.join_blocking();
  const RuntimeMetrics m = handle.metrics();
  EXPECT_FALSE(m.counting_task_steps);
  EXPECT_EQ(m.task_steps_handed, 0u);
  EXPECT_FALSE(testing::wait_runtime_idle(handle));
}

}  // namespace
}  // namespace nv
