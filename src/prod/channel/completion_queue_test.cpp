#include "prod/channel/completion_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/poll.h"
#include "testing/signal_mask.h"
#include "util/runtime/runtime.h"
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
    if (fail_from_ != 0 && calls_.size() >= fail_from_) {
      return std::unexpected(IngestError::fatal("host refused"));
    }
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
  // Fails the `call`-th call (1-based) and every one after it.
  void fail_from(std::size_t call) {
    MutexLock lock(mu_);
    fail_from_ = call;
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
  std::size_t fail_from_ NV_GUARDED_BY(mu_) = 0;  // 1-based; 0: never
  std::vector<Call> calls_ NV_GUARDED_BY(mu_);
  std::vector<std::size_t> rounds_ NV_GUARDED_BY(mu_);  // calls handed over together
};

std::shared_ptr<CallbackDispatcher> dispatcher(std::size_t threads = 1) {
  return CallbackDispatcher::start(threads, host_signal_mask()).value();
}

// The pusher goes on while the host holds the first call; every call then reaches the host once,
// in the order queued, on one thread that is not the pusher's, also after the queue was let go
// (without waiting for the host). The calls queued meanwhile are handed over in one round, for the
// host to be waited for once.
TEST(CompletionQueueTest, DeliversInOrderOnADispatcherThreadWithoutHoldingThePusher) {
  auto host = std::make_shared<GatedCallback>();
  std::vector<IngestError> failures;
  {
    CompletionQueue queue(host, [&](const IngestError& e) { failures.push_back(e); },
                          dispatcher());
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

// A host whose callback fails from some call on (the held first one, or a later one) while the
// completions of later batches are queued behind it still hears every one of them, in order,
// before the invalidation queued after them: each tells of a batch the service answered, which
// the host would otherwise replay. The first failure is reported, once; a completion pushed after
// it is queued and delivered all the same, and its push returns the failure, so that the
// informer ends.
TEST(CompletionQueueTest, AFailedCallLetsEveryQueuedCompletionReachTheHostBeforeTheInvalidation) {
  for (const std::size_t fail_from : {1u, 2u, 4u}) {
    SCOPED_TRACE(::testing::Message() << "fail_from=" << fail_from);
    auto host = std::make_shared<GatedCallback>();
    host->fail_from(fail_from);
    std::vector<std::string> failures;
    CompletionQueue queue(
        host, [&](const IngestError& e) { failures.push_back(e.fmt_display()); }, dispatcher());
    for (std::int64_t i = 0; i < 4; ++i) {
      const std::int64_t ranges[] = {i, i};
      ASSERT_TRUE(queue.push(ranges, {}));
      if (i == 0) ASSERT_TRUE(host->wait_entered());
    }
    std::atomic<int> invalidated_after{-1};  // how many calls the host had heard by then
    EXPECT_FALSE(queue.after_queued(
        [&] { invalidated_after.store(static_cast<int>(host->calls().size())); }, true));
    host->open();
    ASSERT_TRUE(testing::eventually([&] { return invalidated_after.load() >= 0; }));
    EXPECT_EQ(invalidated_after.load(), 4);
    const std::int64_t late[] = {4, 4};
    const auto pushed = queue.push(late, {});
    ASSERT_FALSE(pushed);
    EXPECT_EQ(pushed.error().fmt_display(), IngestError::fatal("host refused").fmt_display());
    ASSERT_TRUE(host->wait_calls(5));
    const auto calls = host->calls();
    ASSERT_EQ(calls.size(), 5u);
    for (std::int64_t i = 0; i < 5; ++i) {
      EXPECT_EQ(calls[i].ranges, (std::vector<std::int64_t>{i, i}));
    }
    EXPECT_EQ(host->rounds(), (std::vector<std::size_t>{1, 3, 1}));
    EXPECT_EQ(failures, std::vector<std::string>{IngestError::fatal("host refused").fmt_display()});
  }
}

// A call that must follow the completions (the channel's invalidation) runs at once on its
// caller's thread when the caller allows it and nothing is queued; else after the queued ones,
// on the dispatcher's thread, even when one of them failed: a host must always hear that its
// pending requests are given up. Not allowed, it runs on the dispatcher's thread even with
// nothing queued.
TEST(CompletionQueueTest, ACallAfterTheQueuedOnesWaitsOnlyForThem) {
  auto host = std::make_shared<GatedCallback>();
  host->fail_from(1);
  CompletionQueue queue(host, nullptr, dispatcher());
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

// A host that takes no completions never holds the pusher (the informer, on a runtime worker):
// pushes go on past the capacity, and the queue says it is saturated (the channel then refuses
// appends that wait for completion) until the host has taken them.
TEST(CompletionQueueTest, AHostThatTakesNoCompletionsSaturatesTheQueueWithoutHoldingThePusher) {
  auto host = std::make_shared<GatedCallback>();
  CompletionQueue queue(host, nullptr, dispatcher(), 3);
  const std::int64_t ranges[] = {0, 0};
  ASSERT_TRUE(queue.push(ranges, {}));
  ASSERT_TRUE(host->wait_entered());  // held by the host, and still counted: not yet taken
  ASSERT_TRUE(queue.push(ranges, {}));
  EXPECT_FALSE(queue.saturated());
  ASSERT_TRUE(queue.push(ranges, {}));
  EXPECT_TRUE(queue.saturated());
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(queue.push(ranges, {}));
  EXPECT_TRUE(host->calls().empty());
  host->open();
  ASSERT_TRUE(host->wait_calls(13));
  EXPECT_TRUE(testing::eventually([&] { return !queue.saturated(); }));
}

// Records, per queue, the calls it hears, and notes a call that began while another of the same
// queue was still running.
class OrderCheckingCallback final : public FuturesCallback {
 public:
  Result<void> mark_complete(std::span<const std::int64_t> ranges,
                             const Result<void>&) override {
    if (running_.fetch_add(1) != 0) overlapped_.store(true);
    {
      MutexLock lock(mu_);
      heard_.push_back(ranges.front());
    }
    std::this_thread::yield();
    running_.fetch_sub(1);
    return {};
  }
  Result<void> invalidate_all_pending_futures(const IngestError&) override { return {}; }
  std::vector<std::int64_t> heard() {
    MutexLock lock(mu_);
    return heard_;
  }
  bool overlapped() const { return overlapped_.load(); }

 private:
  std::atomic<int> running_{0};
  std::atomic<bool> overlapped_{false};
  Mutex mu_;
  std::vector<std::int64_t> heard_ NV_GUARDED_BY(mu_);
};

// Many channels share a few dispatcher threads, each channel pushed to by a thread of its own and
// invalidated from another: every channel hears all its calls once, in the order pushed, one at a
// time, and the invalidation after them.
TEST(CompletionQueueTest, ChannelsSharingADispatcherEachKeepTheirOrder) {
  constexpr int kChannels = 24;
  constexpr std::int64_t kCalls = 400;
  auto shared = dispatcher(3);
  std::vector<std::shared_ptr<OrderCheckingCallback>> hosts;
  std::vector<std::unique_ptr<CompletionQueue>> queues;
  std::vector<std::atomic<int>> invalidated_after(kChannels);
  for (int c = 0; c < kChannels; ++c) {
    hosts.push_back(std::make_shared<OrderCheckingCallback>());
    queues.push_back(std::make_unique<CompletionQueue>(hosts.back(), nullptr, shared));
    invalidated_after[c].store(-1);
  }
  std::vector<std::thread> pushers;
  for (int c = 0; c < kChannels; ++c) {
    pushers.emplace_back([&, c] {
      for (std::int64_t i = 0; i < kCalls; ++i) {
        const std::int64_t ranges[] = {i, i};
        ASSERT_TRUE(queues[c]->push(ranges, {}));
      }
      queues[c]->after_queued([&, c] {
        invalidated_after[c].store(static_cast<int>(hosts[c]->heard().size()));
      });
    });
  }
  for (auto& t : pushers) t.join();
  queues.clear();  // what is queued is still delivered
  for (int c = 0; c < kChannels; ++c) {
    ASSERT_TRUE(testing::eventually([&] { return invalidated_after[c].load() >= 0; })) << c;
    std::vector<std::int64_t> want(kCalls);
    for (std::int64_t i = 0; i < kCalls; ++i) want[i] = i;
    EXPECT_EQ(hosts[c]->heard(), want) << c;
    EXPECT_EQ(invalidated_after[c].load(), kCalls) << c;
    EXPECT_FALSE(hosts[c]->overlapped()) << c;
  }
}

// What the hosts of several channels heard, in order; the first call of a holding host waits
// until the test lets it go.
struct TurnLog {
  Mutex mu;
  std::condition_variable changed;
  std::vector<std::string> heard NV_GUARDED_BY(mu);
  bool held NV_GUARDED_BY(mu) = true;
  bool entered NV_GUARDED_BY(mu) = false;

  bool wait_heard(std::size_t n) {
    UniqueLock lock(mu);
    return changed.wait_for(lock.native(), std::chrono::seconds(10),
                            [&]() NV_REQUIRES(mu) { return heard.size() >= n; });
  }
};

class TurnCallback final : public FuturesCallback {
 public:
  TurnCallback(std::shared_ptr<TurnLog> log, std::string name, bool holds_first)
      : log_(std::move(log)), name_(std::move(name)), holds_first_(holds_first) {}
  Result<void> mark_complete(std::span<const std::int64_t> ranges,
                             const Result<void>&) override {
    UniqueLock lock(log_->mu);
    if (std::exchange(holds_first_, false)) {
      log_->entered = true;
      log_->changed.notify_all();
      log_->changed.wait(lock.native(), [&]() NV_REQUIRES(log_->mu) { return !log_->held; });
    }
    log_->heard.push_back(name_ + " " + std::to_string(ranges.front()));
    log_->changed.notify_all();
    return {};
  }
  Result<void> invalidate_all_pending_futures(const IngestError&) override { return {}; }

 private:
  std::shared_ptr<TurnLog> log_;
  std::string name_;
  bool holds_first_;
};

// Channels take turns on one thread: a channel whose calls keep coming while its host holds one
// waits, for the next of them, behind a call another channel queued meanwhile.
TEST(CompletionQueueTest, ChannelsTakeTurns) {
  auto one = dispatcher(1);
  auto log = std::make_shared<TurnLog>();
  CompletionQueue busy(std::make_shared<TurnCallback>(log, "busy", true), nullptr, one);
  CompletionQueue other(std::make_shared<TurnCallback>(log, "other", false), nullptr, one);
  const std::int64_t first[] = {1, 1};
  const std::int64_t second[] = {2, 2};
  ASSERT_TRUE(busy.push(first, {}));
  {
    UniqueLock lock(log->mu);
    ASSERT_TRUE(log->changed.wait_for(lock.native(), std::chrono::seconds(10),
                                      [&]() NV_REQUIRES(log->mu) { return log->entered; }));
  }
  ASSERT_TRUE(other.push(first, {}));
  ASSERT_TRUE(busy.push(second, {}));
  ASSERT_TRUE(other.push(second, {}));
  {
    MutexLock lock(log->mu);
    EXPECT_TRUE(log->heard.empty());  // the one thread is held by the busy channel's host
    log->held = false;
    log->changed.notify_all();
  }
  ASSERT_TRUE(log->wait_heard(4));
  MutexLock lock(log->mu);
  EXPECT_EQ(log->heard,
            (std::vector<std::string>{"busy 1", "other 1", "other 2", "busy 2"}));
}

// Starts threads as std::thread does, but fails the `fail_at`-th (1-based; 0: never), and counts
// the threads whose body is still running.
struct CountingStarter {
  std::shared_ptr<std::atomic<int>> running = std::make_shared<std::atomic<int>>(0);
  int fail_at = 0;
  std::shared_ptr<std::atomic<int>> started = std::make_shared<std::atomic<int>>(0);

  CallbackDispatcher::StartThread starter() const {
    return [running = running, started = started,
            fail_at = fail_at](std::function<void()> body) -> std::error_code {
      if (started->fetch_add(1) + 1 == fail_at) {
        return std::make_error_code(std::errc::resource_unavailable_try_again);
      }
      running->fetch_add(1);
      return CallbackDispatcher::start_detached_thread([running, body = std::move(body)] {
        body();
        running->fetch_sub(1);
      });
    };
  }
};

// A dispatcher whose threads cannot all start fails with the system's reason, and the threads that
// did start end.
TEST(CallbackDispatcherTest, AThreadThatCannotStartFailsTheStartAndTheOthersEnd) {
  CountingStarter threads;
  threads.fail_at = 3;
  auto started = CallbackDispatcher::start(4, host_signal_mask(), threads.starter());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().fmt_display(),
            IngestError::fatal("Failed to start the thread that calls the host back: Resource "
                               "temporarily unavailable")
                .fmt_display());
  EXPECT_TRUE(testing::eventually([&] { return threads.running->load() == 0; }));
}

// The threads outlive the client's reference while a channel's queue still needs them, deliver
// what is queued once every holder is gone, and then end.
TEST(CallbackDispatcherTest, ThreadsEndOnceEveryHolderIsGoneAndTheQueuedCallsAreDelivered) {
  CountingStarter threads;
  auto started = CallbackDispatcher::start(2, host_signal_mask(), threads.starter());
  ASSERT_TRUE(started);
  EXPECT_EQ(threads.running->load(), 2);
  auto host = std::make_shared<GatedCallback>();
  auto queue = std::make_unique<CompletionQueue>(host, nullptr, std::move(*started));
  const std::int64_t ranges[] = {5, 5};
  ASSERT_TRUE(queue->push(ranges, {}));
  ASSERT_TRUE(host->wait_entered());
  ASSERT_TRUE(queue->push(ranges, {}));
  queue.reset();
  EXPECT_EQ(threads.running->load(), 2);
  host->open();
  ASSERT_TRUE(host->wait_calls(2));
  EXPECT_TRUE(testing::eventually([&] { return threads.running->load() == 0; }));
}

// Every thread runs the host's code with the mask it was given, not that of the thread that
// started it (here one that blocks SIGPIPE, as a runtime worker does), and blocks every signal
// until it has taken that mask: a signal the host blocks never reaches it.
TEST(CallbackDispatcherTest, ThreadsRunWithTheHostsSignalMaskAndBlockEverySignalUntilThen) {
  struct Seen {
    std::mutex mu;
    std::condition_variable changed;
    std::vector<std::uint64_t> at_start, in_rounds;
  };
  auto seen = std::make_shared<Seen>();
  // Each round waits for the other, so that both threads run one.
  struct MaskOfTheRound final : CallbackDispatcher::Strand {
    std::shared_ptr<Seen> seen;
    explicit MaskOfTheRound(std::shared_ptr<Seen> s) : seen(std::move(s)) {}
    void run_round() override {
      std::unique_lock lock(seen->mu);
      seen->in_rounds.push_back(testing::blocked_signal_bits());
      seen->changed.notify_all();
      seen->changed.wait_for(lock, std::chrono::seconds(30),
                             [&] { return seen->in_rounds.size() >= 2; });
    }
  };
  const CallbackDispatcher::StartThread starter = [seen](std::function<void()> body) {
    return CallbackDispatcher::start_detached_thread([seen, body = std::move(body)] {
      {
        std::lock_guard lock(seen->mu);
        seen->at_start.push_back(testing::blocked_signal_bits());
      }
      body();
    });
  };
  sigset_t host;
  sigemptyset(&host);
  sigaddset(&host, SIGUSR1);
  std::uint64_t everything = 0;
  std::shared_ptr<CallbackDispatcher> dispatcher;
  std::thread([&] {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, nullptr);
    everything = testing::blocked_signal_bits();
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_SETMASK, &pipe, nullptr);
    dispatcher = CallbackDispatcher::start(2, host, starter).value();
  }).join();

  dispatcher->schedule(std::make_shared<MaskOfTheRound>(seen));
  dispatcher->schedule(std::make_shared<MaskOfTheRound>(seen));
  dispatcher.reset();
  std::unique_lock lock(seen->mu);
  ASSERT_TRUE(seen->changed.wait_for(lock, std::chrono::seconds(30), [&] {
    return seen->in_rounds.size() == 2 && seen->at_start.size() == 2;
  }));
  EXPECT_EQ(seen->at_start, std::vector<std::uint64_t>(2, everything));
  EXPECT_EQ(seen->in_rounds, std::vector<std::uint64_t>(2, testing::signal_bits(host)));
}

}  // namespace
}  // namespace nv
