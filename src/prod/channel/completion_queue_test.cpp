#include "prod/channel/completion_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "testing/poll.h"
#include "util/sync/mutex.h"

namespace nv {
namespace {

// A host callback that holds every call until the test opens its gate, and remembers the calls
// and the threads they ran on.
class GatedCallback final : public FuturesCallback {
 public:
  Result<void> mark_complete(std::span<const std::int64_t> ranges,
                             const Result<void>& result) override {
    UniqueLock lock(mu_);
    ++entered_;
    changed_.notify_all();
    changed_.wait(lock.native(), [&]() NV_REQUIRES(mu_) { return open_; });
    calls_.push_back({std::vector<std::int64_t>(ranges.begin(), ranges.end()), result.has_value(),
                      std::this_thread::get_id()});
    changed_.notify_all();
    if (fail_at_ == calls_.size()) return std::unexpected(IngestError::fatal("host refused"));
    return {};
  }
  Result<void> invalidate_all_pending_futures(const IngestError&) override { return {}; }
  Result<void> mark_complete_all(std::span<const Completion> completions) override {
    {
      MutexLock lock(mu_);
      rounds_.push_back(completions.size());
    }
    return FuturesCallback::mark_complete_all(completions);
  }

  struct Call {
    std::vector<std::int64_t> ranges;
    bool ok;
    std::thread::id thread;
  };
  void open() {
    MutexLock lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  void fail_at(std::size_t call) {
    MutexLock lock(mu_);
    fail_at_ = call;
  }
  // Bounded wait for the first call to reach the host.
  bool wait_entered() {
    UniqueLock lock(mu_);
    return changed_.wait_for(lock.native(), std::chrono::seconds(10),
                             [&]() NV_REQUIRES(mu_) { return entered_ > 0; });
  }
  bool wait_calls(std::size_t n) {
    UniqueLock lock(mu_);
    return changed_.wait_for(lock.native(), std::chrono::seconds(10),
                             [&]() NV_REQUIRES(mu_) { return calls_.size() >= n; });
  }
  std::vector<Call> calls() {
    MutexLock lock(mu_);
    return calls_;
  }
  std::vector<std::size_t> rounds() {
    MutexLock lock(mu_);
    return rounds_;
  }

 private:
  Mutex mu_;
  std::condition_variable changed_;
  bool open_ NV_GUARDED_BY(mu_) = false;
  std::size_t entered_ NV_GUARDED_BY(mu_) = 0;
  std::size_t fail_at_ NV_GUARDED_BY(mu_) = 0;  // 1-based; 0: never
  std::vector<Call> calls_ NV_GUARDED_BY(mu_);
  std::vector<std::size_t> rounds_ NV_GUARDED_BY(mu_);  // calls handed over together
};

// The pusher goes on while the host holds the first call; every call then reaches the host once,
// in the order queued, on one thread that is not the pusher's, also after the queue was let go
// (without waiting for the host). The calls queued meanwhile are handed over in one round, for the
// host to be waited for once.
TEST(CompletionQueueTest, DeliversInOrderOnItsOwnThreadWithoutHoldingThePusher) {
  auto host = std::make_shared<GatedCallback>();
  std::vector<IngestError> failures;
  {
    CompletionQueue queue(host, [&](const IngestError& e) { failures.push_back(e); });
    for (std::int64_t i = 0; i < 50; ++i) {
      const std::int64_t ranges[] = {2 * i, 2 * i, 2 * i + 1, 2 * i + 1};
      Result<void> result = i % 7 == 3 ? Result<void>(std::unexpected(IngestError::fatal("x")))
                                       : Result<void>();
      ASSERT_TRUE(queue.push(ranges, result));
      if (i == 0) ASSERT_TRUE(host->wait_entered());
    }
    EXPECT_TRUE(host->calls().empty());  // every push returned while the host held the first
  }
  EXPECT_TRUE(host->calls().empty());  // letting the queue go did not wait for the host either
  host->open();
  ASSERT_TRUE(host->wait_calls(50));
  const auto calls = host->calls();
  ASSERT_EQ(calls.size(), 50u);
  for (std::int64_t i = 0; i < 50; ++i) {
    EXPECT_EQ(calls[i].ranges, (std::vector<std::int64_t>{2 * i, 2 * i, 2 * i + 1, 2 * i + 1}));
    EXPECT_EQ(calls[i].ok, i % 7 != 3) << i;
    EXPECT_EQ(calls[i].thread, calls[0].thread);
  }
  EXPECT_NE(calls[0].thread, std::this_thread::get_id());
  EXPECT_EQ(host->rounds(), (std::vector<std::size_t>{1, 49}));
  EXPECT_TRUE(failures.empty());
}

// A failed call is reported once; nothing queued after it reaches the host, and the next push
// returns the error so that the informer ends with it.
TEST(CompletionQueueTest, AFailedCallStopsDeliveryAndIsReturnedToTheNextPush) {
  auto host = std::make_shared<GatedCallback>();
  host->fail_at(2);
  host->open();
  std::vector<std::string> failures;
  CompletionQueue queue(host, [&](const IngestError& e) { failures.push_back(e.fmt_display()); });
  const std::int64_t ranges[] = {1, 1};
  ASSERT_TRUE(queue.push(ranges, {}));
  ASSERT_TRUE(queue.push(ranges, {}));
  ASSERT_TRUE(host->wait_calls(2));
  Result<void> next;
  for (int i = 0; i < 1000 && next; ++i) {
    next = queue.push(ranges, {});
    if (next) std::this_thread::yield();
  }
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().fmt_display(), IngestError::fatal("host refused").fmt_display());
  EXPECT_EQ(host->calls().size(), 2u);
  EXPECT_EQ(failures, std::vector<std::string>{IngestError::fatal("host refused").fmt_display()});
}

// A call that must follow the completions (the channel's invalidation) runs at once on its
// caller's thread when the caller allows it and nothing is queued; else after the queued ones,
// on the queue's thread, even when one of them failed: a host must always hear that its pending
// requests are given up. Not allowed, it runs on the queue's thread even with nothing queued.
TEST(CompletionQueueTest, ACallAfterTheQueuedOnesWaitsOnlyForThem) {
  auto host = std::make_shared<GatedCallback>();
  host->fail_at(1);
  CompletionQueue queue(host, nullptr);
  Mutex mu;
  std::vector<std::pair<std::size_t, std::thread::id>> ran;  // calls the host had seen, thread
  auto record = [&] {
    MutexLock lock(mu);
    ran.emplace_back(host->calls().size(), std::this_thread::get_id());
  };
  EXPECT_TRUE(queue.after_queued(record, true));
  const std::int64_t ranges[] = {0, 0};
  ASSERT_TRUE(queue.push(ranges, {}));
  ASSERT_TRUE(host->wait_entered());
  EXPECT_FALSE(queue.after_queued(record, true));
  {
    MutexLock lock(mu);
    EXPECT_EQ(ran.size(), 1u);  // the second waits for the held completion
  }
  host->open();
  ASSERT_TRUE(testing::eventually([&] {
    MutexLock lock(mu);
    return ran.size() == 2;
  }));
  EXPECT_FALSE(queue.after_queued(record));
  ASSERT_TRUE(testing::eventually([&] {
    MutexLock lock(mu);
    return ran.size() == 3;
  }));
  MutexLock lock(mu);
  EXPECT_EQ(ran[0], std::make_pair(std::size_t{0}, std::this_thread::get_id()));
  EXPECT_EQ(ran[1].first, 1u);
  EXPECT_EQ(ran[1].second, host->calls()[0].thread);
  EXPECT_EQ(ran[2], std::make_pair(std::size_t{1}, host->calls()[0].thread));
}

// A full queue holds the pusher until the host takes a call.
TEST(CompletionQueueTest, AFullQueueHoldsThePusher) {
  auto host = std::make_shared<GatedCallback>();
  CompletionQueue queue(host, nullptr, 2);
  const std::int64_t ranges[] = {0, 0};
  ASSERT_TRUE(queue.push(ranges, {}));
  ASSERT_TRUE(host->wait_entered());  // taken off the queue: two more fit
  ASSERT_TRUE(queue.push(ranges, {}));
  ASSERT_TRUE(queue.push(ranges, {}));
  std::atomic<bool> pushed{false};
  std::thread pusher([&] {
    (void)queue.push(ranges, {});
    pushed = true;
  });
  EXPECT_FALSE(pushed.load());
  host->open();
  pusher.join();
  EXPECT_TRUE(pushed.load());
  ASSERT_TRUE(host->wait_calls(4));
}

}  // namespace
}  // namespace nv
