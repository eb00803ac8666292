// The latest-value channel, the one-shot, the once cell and the async mutex.
#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "testing/runtime_idle.h"
#include "util/runtime/async_mutex.h"
#include "util/runtime/async_rw_lock.h"
#include "util/runtime/once_cell.h"
#include "util/runtime/oneshot.h"
#include "util/runtime/runtime.h"
#include "util/runtime/watch.h"
#include "util/runtime/runtime_test_util.h"
#include "util/time/manual_clock.h"

namespace nv {
namespace {

using namespace std::chrono_literals;

// Each test gets a three-worker runtime in h_ and a manual clock in clock_ from the fixture;
// several tests below build their own ManualClock or a one-worker runtime instead.
class SyncTest : public testing::RuntimeFixture {};

TEST_F(SyncTest, WatchReadersCopyTheLatestValueWithoutWaiting) {
  auto [tx, rx] = watch_channel<std::string>("first");
  EXPECT_EQ(rx.get(), "first");
  EXPECT_FALSE(rx.has_changed());
  tx.send("second");
  tx.send("third");
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.get(), "third");
  EXPECT_TRUE(rx.has_changed());  // get() does not mark it seen
  EXPECT_EQ(rx.get_and_mark_seen(), "third");
  EXPECT_FALSE(rx.has_changed());
  // A receiver subscribed after the sends starts with the current version already seen, so it
  // reports no change; receiver_count() then counts rx and late, giving 2.
  auto late = tx.subscribe();
  EXPECT_FALSE(late.has_changed());
  EXPECT_EQ(tx.receiver_count(), 2u);
}

// The writer sends 1 to 2000 from a plain thread without waiting on the readers, so a reader may
// skip values; the test only requires that values never go backwards and that every reader reaches
// the final one.
TEST_F(SyncTest, ManyWatchReadersSeeTheFinalValueWithNoLostWakeUp) {
  constexpr int kReaders = 8;
  constexpr int kUpdates = 2000;
  auto [tx, rx] = watch_channel<int>(0);
  std::vector<TaskHandle<int>> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.push_back(h_.spawn([rx = rx]() mutable -> asio::awaitable<int> {
      int last = 0;
      while (co_await rx.changed()) {
        int v = rx.get();
        EXPECT_GE(v, last);  // only newer values are ever observed
        last = v;
        // Stopping at the final value, rather than waiting for changed() to report the close,
        // makes each reader's result the last value it read.
        if (last == kUpdates) break;
      }
      co_return last;
    }));
  }
  // tx is moved into the thread, so the writer is dropped when the thread ends, after the last
  // send.
  std::thread writer([tx = std::move(tx)] {
    for (int i = 1; i <= kUpdates; ++i) tx.send(i);
  });
  writer.join();
  for (auto& r : readers) EXPECT_EQ(r.join_blocking().value(), kUpdates);
}

TEST_F(SyncTest, WatchTellsWhenTheWriterIsGone) {
  auto [tx, rx] = watch_channel<int>(1);
  auto waiter = h_.spawn([rx = rx]() mutable -> asio::awaitable<std::pair<bool, bool>> {
    // The first changed() reports send(2) and the second returns false once tx is gone, even
    // though the value stays readable.
    bool first = co_await rx.changed();
    bool second = co_await rx.changed();
    co_return std::pair{first, second};
  });
  tx.send(2);
  { auto gone = std::move(tx); }
  // The last value stays readable; the change before the drop is reported, then the end.
  auto r = waiter.join_blocking().value();
  EXPECT_TRUE(r.first);
  EXPECT_FALSE(r.second);
  EXPECT_TRUE(rx.is_closed());
  EXPECT_EQ(rx.get(), 2);
}

TEST_F(SyncTest, OneshotTellsFiredFromDropped) {
  {
    auto [tx, rx] = oneshot<int>();
    auto r = h_.spawn([rx = std::move(rx)]() mutable -> asio::awaitable<std::optional<int>> {
      co_return co_await rx.recv();
    });
    ASSERT_TRUE(std::move(tx).send(3).has_value());
    EXPECT_EQ(r.join_blocking().value(), 3);
  }
  {
    auto [tx, rx] = oneshot<int>();
    auto r = h_.spawn([rx = std::move(rx)]() mutable -> asio::awaitable<std::optional<int>> {
      co_return co_await rx.recv();
    });
    { auto gone = std::move(tx); }
    EXPECT_EQ(r.join_blocking().value(), std::nullopt);
  }
  {
    auto [tx, rx] = oneshot<std::string>();
    // With the sender still alive and nothing sent, try_recv() reports Empty, not Closed.
    EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    // A send to a oneshot whose receiver is gone fails and hands the value back in the error, so
    // the caller still has it.
    auto back = std::move(tx).send("kept");
    ASSERT_FALSE(back.has_value());
    EXPECT_EQ(back.error(), "kept");
  }
}

TEST_F(SyncTest, OneshotTimeoutFollowsTheInjectedClock) {
  ManualClock clock;
  auto [tx, rx] = oneshot<int>();
  auto r = h_.spawn([&]() -> asio::awaitable<std::expected<int, RecvError>> {
    co_return co_await rx.recv_timeout(clock, 3s);
  });
  // Waiting until the receive has registered its timer keeps the advance from running before the
  // sleep starts, which would leave the wait with no timeout.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(3s);
  EXPECT_EQ(r.join_blocking().value().error(), RecvError::Timeout);
  // The timeout neither consumed nor closed the one-shot: a later send still succeeds and
  // try_recv() gets it.
  ASSERT_TRUE(std::move(tx).send(1).has_value());
  EXPECT_EQ(rx.try_recv().value(), 1);
}

TEST_F(SyncTest, OnceCellKeepsTheFirstValueOfConcurrentSetters) {
  OnceCell<int> cell;
  EXPECT_EQ(cell.get(), nullptr);
  std::atomic<int> wins{0};
  {
    // The jthreads join at the end of this block, so every set() has returned before wins is
    // checked.
    std::vector<std::jthread> setters;
    for (int i = 0; i < 8; ++i) {
      setters.emplace_back([&, i] {
        if (cell.set(i)) ++wins;
      });
    }
  }
  EXPECT_EQ(wins, 1);
  ASSERT_NE(cell.get(), nullptr);
  int first = *cell.get();
  // Once a value is set, set() returns false and keeps the first value, and get_or_init() returns
  // that value rather than 200.
  EXPECT_FALSE(cell.set(100));
  EXPECT_EQ(*cell.get(), first);
  EXPECT_EQ(cell.get_or_init([] { return 200; }), first);
}

TEST_F(SyncTest, AsyncMutexExcludesAcrossAwaits) {
  AsyncMutex mutex;
  int counter = 0;  // deliberately not atomic: the mutex must order every access
  std::vector<TaskHandle<void>> tasks;
  for (int t = 0; t < 6; ++t) {
    tasks.push_back(h_.spawn([&]() -> asio::awaitable<void> {
      for (int i = 0; i < 200; ++i) {
        auto guard = co_await mutex.lock();
        int seen = counter;
        // Yielding between the read and the write lets other tasks run; without exclusion their
        // increments would interleave and the total would fall short of 1200.
        co_await asio::post(asio::use_awaitable);  // held across a suspension
        counter = seen + 1;
      }
    }));
  }
  for (auto& t : tasks) EXPECT_TRUE(t.join_blocking().has_value());
  EXPECT_EQ(counter, 6 * 200);
}

TEST_F(SyncTest, AbortedMutexWaiterLeavesTheQueue) {
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(mutex.try_lock().has_value());
  // This waiter queues behind the held lock and is aborted while still waiting.
  auto waiter = h_.spawn([&]() -> asio::awaitable<void> { auto guard = co_await mutex.lock(); });
  waiter.abort();
  EXPECT_FALSE(waiter.join_blocking().has_value());
  // With the aborted waiter gone from the queue, the unlock leaves the mutex free rather than
  // passing it to a task that no longer exists.
  held->unlock();
  // Nobody else holds or waits for it now.
  EXPECT_TRUE(mutex.try_lock().has_value());
}

// A lock handed to a waiter whose task is aborted before it resumes is given back, not lost.
TEST_F(SyncTest, AnAbortedWaiterGivesBackALockHandedToIt) {
  // A single worker lets HeldWorker block every task of this runtime at once.
  auto single = std::move(Runtime::create(1u).value());
  auto h = single->handle();
  AsyncMutex mutex;
  AsyncRwLock rw;
  struct Case {
    const char* name;
    // In the write-lock case a read guard keeps the writer waiting, and in the read-lock case a
    // write guard keeps the reader waiting.
    std::function<std::function<void()>()> hold;  // takes the lock, returns its release
    std::function<asio::awaitable<void>()> wait;
    std::function<bool()> is_free;
  };
  // Keeps a taken guard until the returned release is called.
  auto release_of = [](auto guard) {
    auto g = std::make_shared<decltype(guard)>(std::move(guard));
    return std::function<void()>([g] { g->unlock(); });
  };
  const Case kCases[] = {
      {"mutex", [&] { return release_of(*mutex.try_lock()); },
       [&]() -> asio::awaitable<void> { auto g = co_await mutex.lock(); },
       [&] { return mutex.try_lock().has_value(); }},
      {"write lock", [&] { return release_of(*rw.try_read()); },
       [&]() -> asio::awaitable<void> { auto g = co_await rw.write(); },
       [&] { return rw.try_write().has_value(); }},
      {"read lock", [&] { return release_of(*rw.try_write()); },
       [&]() -> asio::awaitable<void> { auto g = co_await rw.read(); },
       [&] { return rw.try_write().has_value(); }},
  };
  for (const auto& c : kCases) {
    auto unlock = c.hold();
    auto waiter = h.spawn(c.wait);
    while (c.is_free()) std::this_thread::yield();  // never: the lock is held
    // Let the waiter queue up, then hold the only worker so that the hand-over stays queued.
    for (int i = 0; i < 100 && !waiter.is_finished(); ++i) std::this_thread::yield();
    testing::HeldWorker hold(h);
    unlock();
    // The abort comes after the unlock has handed the lock to the waiter but before the waiter has
    // resumed, which is the case under test.
    waiter.abort();
    hold.release();
    EXPECT_FALSE(waiter.join_blocking().has_value()) << c.name;
    EXPECT_TRUE(c.is_free()) << c.name;
  }
}

TEST_F(SyncTest, ManualClockWakesSleepersInDeadlineOrder) {
  auto single = std::move(Runtime::create(1u).value());
  ManualClock clock;
  auto [tx, rx] = std::move(bounded_channel<int>(8).value());
  std::vector<TaskHandle<void>> sleepers;
  // The sleepers are spawned in the order 3 s, 1 s, 2 s, so sleepers[1] has the earliest deadline.
  for (int secs : {3, 1, 2}) {
    sleepers.push_back(single->handle().spawn([&clock, tx = tx, secs]() -> asio::awaitable<void> {
      co_await clock.sleep(std::chrono::seconds(secs));
      (void)tx.try_send(secs);
    }));
  }
  ASSERT_TRUE(clock.wait_for_sleepers(3));
  const auto start_wall = clock.wall_now();
  const auto start = clock.now();
  // 1500 ms passes only the 1 s deadline, so only sleepers[1] may finish.
  clock.advance(1500ms);
  for (auto& s : sleepers) {
    if (&s != &sleepers[1]) {
      EXPECT_FALSE(s.is_finished());
    }
  }
  EXPECT_TRUE(sleepers[1].join_blocking().has_value());
  // Another 10 s passes both the 2 s and 3 s deadlines; the channel order 1, 2, 3 shows the
  // wake-ups followed deadline order, not spawn order.
  clock.advance(10s);
  EXPECT_TRUE(sleepers[0].join_blocking().has_value());
  EXPECT_TRUE(sleepers[2].join_blocking().has_value());
  EXPECT_EQ(rx.try_recv().value(), 1);
  EXPECT_EQ(rx.try_recv().value(), 2);
  EXPECT_EQ(rx.try_recv().value(), 3);
  // 1500 ms plus 10 s is 11500 ms, and the wall clock advances by the same amount as the steady
  // clock.
  EXPECT_EQ(clock.now() - start, 11500ms);
  EXPECT_EQ(clock.wall_now() - start_wall, 11500ms);
}

TEST_F(SyncTest, AbortedSleeperStopsSleeping) {
  ManualClock clock;
  auto sleeper = h_.spawn([&]() -> asio::awaitable<void> { co_await clock.sleep(1h); });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // abort() returns false because the task had not finished when it was asked to stop.
  EXPECT_FALSE(sleeper.abort());
  EXPECT_FALSE(sleeper.join_blocking().has_value());
  // The aborted sleep is removed from the clock, so it no longer counts as a sleeper.
  EXPECT_EQ(clock.pending_sleepers(), 0u);
}

TEST_F(SyncTest, SystemClockSleepIsCancelledByAbort) {
  // The system clock's one-hour sleep is ended by the abort, not by time, and the task fails with
  // the abort message.
  auto sleeper = h_.spawn([]() -> asio::awaitable<void> { co_await system_clock()->sleep(1h); });
  sleeper.abort();
  auto r = sleeper.join_blocking();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().get_if<errors::Fatal>()->message, kTaskAbortedMessage);
}

TEST_F(SyncTest, ManualClockLongestSleepDoesNotWrapAround) {
  ManualClock clock;
  auto sleeper = h_.spawn(
      [&]() -> asio::awaitable<void> { co_await clock.sleep(std::chrono::nanoseconds::max()); });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // Advancing 24 h leaves the sleeper waiting and still counted, showing its deadline stayed far
  // in the future.
  clock.advance(24h);
  EXPECT_FALSE(sleeper.is_finished());
  EXPECT_EQ(clock.pending_sleepers(), 1u);
  EXPECT_FALSE(sleeper.abort());
  EXPECT_FALSE(sleeper.join_blocking().has_value());
}

}  // namespace
}  // namespace nv
