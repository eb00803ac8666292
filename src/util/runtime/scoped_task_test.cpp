#include "util/runtime/scoped_task.h"

#include <gtest/gtest.h>

#include "util/runtime/kick.h"

namespace nv {
namespace {

class ScopedTaskTest : public ::testing::Test {
 protected:
  // A task that waits until `kick` is kicked (a fresh one: until it is aborted). A Kick wakes
  // one consumer, so each task waits on its own.
  static auto wait_for_abort(Kick kick = Kick()) {
    return [kick]() -> asio::awaitable<void> { co_await kick.wait(); };
  }
  TaskHandle<void> waiter(Kick kick = Kick()) { return h_.spawn(wait_for_abort(kick)); }
  std::unique_ptr<Runtime> rt_ = std::move(Runtime::create(2u).value());
  RuntimeHandle h_ = rt_->handle();
};

TEST_F(ScopedTaskTest, DestructionAbortsAndReleaseDetaches) {
  AbortHandle scoped_task;
  {
    ScopedTask<void> scoped(waiter());
    scoped_task = scoped.abort_handle();
  }
  TaskHandle<void> join_me;
  Kick finish;
  AbortHandle reassigned;
  {
    ScopedTask<void> scoped(waiter());
    reassigned = scoped.abort_handle();
    scoped = ScopedTask<void>(waiter(finish));  // the first task is aborted
    join_me = std::move(scoped).release();
  }
  AbortHandle plain;
  {
    auto dropped = waiter();
    plain = dropped.abort_handle();
  }
  while (!scoped_task.is_finished() || !reassigned.is_finished()) std::this_thread::yield();
  // Released and dropped handles detach: those tasks still run.
  EXPECT_FALSE(join_me.is_finished());
  EXPECT_FALSE(plain.is_finished());
  finish.kick();
  EXPECT_TRUE(join_me.join_blocking().has_value());
}

TEST_F(ScopedTaskTest, GroupAbortsItsTasksWhenDestroyed) {
  std::vector<AbortHandle> handles;
  {
    TaskGroup group;
    for (int i = 0; i < 3; ++i) handles.push_back(group.spawn(h_, wait_for_abort()).abort_handle());
    auto quick = group.spawn(h_, []() -> asio::awaitable<int> { co_return 7; });
    EXPECT_EQ(quick.join_blocking().value(), 7);
    EXPECT_EQ(group.running(), 3u);
  }
  for (auto& h : handles) {
    while (!h.is_finished()) std::this_thread::yield();
  }
  TaskGroup group;
  auto task = waiter();
  group.add(task.abort_handle());
  EXPECT_EQ(group.abort_all(), 1u);
  EXPECT_FALSE(task.join_blocking().has_value());
  EXPECT_EQ(group.abort_all(), 0u);
}

}  // namespace
}  // namespace nv
