#include "util/runtime/async_rw_lock.h"

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <vector>

#include "util/runtime/runtime.h"

namespace nv {
namespace {

class AsyncRwLockTest : public ::testing::Test {
 protected:
  std::unique_ptr<Runtime> rt_ = std::move(Runtime::create(4u).value());
  RuntimeHandle h_ = rt_->handle();
};

// Readers overlap, a writer is alone, under real threads and with the guards held across
// suspensions.
TEST_F(AsyncRwLockTest, ReadersShareAndAWriterIsAlone) {
  auto lock = std::make_shared<AsyncRwLock>();
  std::atomic<int> readers{0};
  std::atomic<int> writers{0};
  std::atomic<int> max_readers{0};
  std::atomic<int> violations{0};
  int value = 0;  // deliberately not atomic: the lock must order every write
  std::vector<TaskHandle<void>> tasks;
  for (int t = 0; t < 8; ++t) {
    const bool writer = t % 4 == 0;
    tasks.push_back(h_.spawn([&, lock, writer]() -> asio::awaitable<void> {
      for (int i = 0; i < 300; ++i) {
        if (writer) {
          auto g = co_await lock->write();
          if (writers.fetch_add(1) != 0 || readers.load() != 0) ++violations;
          const int seen = value;
          co_await asio::post(asio::use_awaitable);
          value = seen + 1;
          writers.fetch_sub(1);
        } else {
          auto g = co_await lock->read();
          const int now = readers.fetch_add(1) + 1;
          int prev = max_readers.load();
          while (now > prev && !max_readers.compare_exchange_weak(prev, now)) {
          }
          if (writers.load() != 0) ++violations;
          co_await asio::post(asio::use_awaitable);
          readers.fetch_sub(1);
        }
      }
    }));
  }
  for (auto& t : tasks) EXPECT_TRUE(t.join_blocking().has_value());
  EXPECT_EQ(violations.load(), 0);
  EXPECT_EQ(value, 2 * 300);
  EXPECT_GT(max_readers.load(), 1);
}

TEST_F(AsyncRwLockTest, AWaitingWriterHoldsBackNewReadersAndReadersFollowAWriter) {
  AsyncRwLock lock;
  auto r1 = lock.try_read();
  ASSERT_TRUE(r1);
  EXPECT_TRUE(lock.try_read());  // readers share
  EXPECT_FALSE(lock.try_write());

  auto writer = h_.spawn([&]() -> asio::awaitable<void> { auto w = co_await lock.write(); });
  // The writer is queued once a reader can no longer get in.
  while (lock.try_read()) std::this_thread::yield();
  auto reader = h_.spawn([&]() -> asio::awaitable<void> { auto r = co_await lock.read(); });
  r1->unlock();
  EXPECT_TRUE(writer.join_blocking().has_value());
  EXPECT_TRUE(reader.join_blocking().has_value());
  // Both guards are gone with their tasks.
  EXPECT_TRUE(lock.try_write());
}

TEST_F(AsyncRwLockTest, AbortedWaitersWithdraw) {
  AsyncRwLock lock;
  auto held = lock.try_read();
  ASSERT_TRUE(held);
  auto writer = h_.spawn([&]() -> asio::awaitable<void> { auto w = co_await lock.write(); });
  while (lock.try_read()) std::this_thread::yield();
  auto reader = h_.spawn([&]() -> asio::awaitable<int> {
    auto r = co_await lock.read();
    co_return 1;
  });
  writer.abort();
  EXPECT_FALSE(writer.join_blocking().has_value());
  // The reader that queued behind the withdrawn writer gets in while the first read is held.
  EXPECT_EQ(reader.join_blocking().value(), 1);
  held.reset();
  EXPECT_TRUE(lock.try_write());

  auto w = lock.try_write();
  auto waiting_reader = h_.spawn([&]() -> asio::awaitable<void> { auto r = co_await lock.read(); });
  waiting_reader.abort();
  EXPECT_FALSE(waiting_reader.join_blocking().has_value());
  w.reset();
  EXPECT_TRUE(lock.try_write());
}

}  // namespace
}  // namespace nv
