#include "prod/security/token_refresh_worker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <thread>

#include "testing/engine_test.h"
#include "testing/files.h"
#include "testing/poll.h"
#include "testing/test_keys.h"
#include "util/log/log_capture.h"
#include "util/runtime/runtime.h"
#include "util/sync/mutex.h"
#include "util/time/manual_clock.h"

namespace nv {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

const ClientIdentifier kId("db", "sc", "pipe", "cl");

using testing::eventually;

// A token source driven by a script of refresh outcomes. A refresh may first sleep on the
// test's clock, so that a test can hold it while callers pile up.
class FakeRefresher final : public TokenRefresher {
 public:
  FakeRefresher(std::shared_ptr<Clock> clock, std::string token)
      : clock_(std::move(clock)), token_(std::move(token)) {}

  void script(Result<RefreshedToken> outcome) {
    MutexLock lock(mutex_);
    script_.push_back(std::move(outcome));
  }
  void set_refresh_delay(std::chrono::nanoseconds d) { delay_ = d; }
  int refreshes() const {
    MutexLock lock(mutex_);
    return refreshes_;
  }
  bool wait_for_refreshes(int n) {
    UniqueLock lock(mutex_);
    return cv_.wait_for(lock.native(), 30s, [&]() NV_REQUIRES(mutex_) { return refreshes_ >= n; });
  }

  // Runs `hook` within the n-th cached_token() call, after it has read the token.
  void after_read(int n, std::function<void()> hook) {
    MutexLock lock(mutex_);
    hook_read_ = n;
    hook_ = std::move(hook);
  }
  // Each refresh waits (on its runtime thread) until release_refreshes().
  void hold_refreshes() {
    MutexLock lock(mutex_);
    held_ = true;
  }
  // Whether a refresh has begun (and waits, when held).
  bool wait_for_refresh_begun() {
    UniqueLock lock(mutex_);
    return cv_.wait_for(lock.native(), 30s, [&]() NV_REQUIRES(mutex_) { return entered_ > 0; });
  }
  void release_refreshes() {
    MutexLock lock(mutex_);
    held_ = false;
    cv_.notify_all();
  }

  Result<std::string> cached_token() override {
    std::function<void()> hook;
    Result<std::string> token;
    {
      MutexLock lock(mutex_);
      token = token_;
      if (++reads_ == hook_read_) hook = std::move(hook_);
    }
    if (hook) hook();
    return token;
  }
  asio::awaitable<Result<RefreshedToken>> refresh() override {
    if (delay_ > 0ns) co_await clock_->sleep(delay_);
    {
      UniqueLock lock(mutex_);
      ++entered_;
      cv_.notify_all();
      cv_.wait_for(lock.native(), 30s, [&]() NV_REQUIRES(mutex_) { return !held_; });
    }
    MutexLock lock(mutex_);
    Result<RefreshedToken> out =
        script_.empty() ? Result<RefreshedToken>(RefreshedToken{token_, 3600s}) : script_.front();
    if (!script_.empty()) script_.pop_front();
    if (out) token_ = out->token;
    ++refreshes_;
    cv_.notify_all();
    co_return out;
  }

 private:
  std::shared_ptr<Clock> clock_;
  mutable Mutex mutex_;
  std::condition_variable cv_;
  std::string token_ NV_GUARDED_BY(mutex_);
  std::deque<Result<RefreshedToken>> script_ NV_GUARDED_BY(mutex_);
  std::chrono::nanoseconds delay_{0};  // set before the worker starts
  int refreshes_ NV_GUARDED_BY(mutex_) = 0;
  int reads_ NV_GUARDED_BY(mutex_) = 0;
  int hook_read_ NV_GUARDED_BY(mutex_) = 0;
  std::function<void()> hook_ NV_GUARDED_BY(mutex_);
  bool held_ NV_GUARDED_BY(mutex_) = false;
  int entered_ NV_GUARDED_BY(mutex_) = 0;
};

class WorkerTest : public testing::EngineTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(EngineTest::SetUp());
    refresher_ = std::make_shared<FakeRefresher>(clock, "t1");
    worker_ = std::make_unique<TokenRefreshWorker>("OAuthManager", kId, *error_tx, clock);
  }
  void TearDown() override {
    // The task has unwound before the runtime goes.
    if (worker_->shutdown()) {
      EXPECT_TRUE(eventually([&] { return worker_->is_finished(); }));
    }
    worker_.reset();
    EngineTest::TearDown();
  }

  Result<void> start(std::chrono::nanoseconds lifetime, std::chrono::nanoseconds buffer = 60s) {
    return start(*worker_, lifetime, buffer);
  }
  Result<void> start(TokenRefreshWorker& worker, std::chrono::nanoseconds lifetime,
                     std::chrono::nanoseconds buffer = 60s) {
    return block_on(handle(), [&]() -> asio::awaitable<Result<void>> {
      co_return worker.start("t1", lifetime, refresher_, buffer);
    });
  }
  RuntimeHandle handle() const { return runtime->handle(); }
  TaskHandle<Result<std::string>> kick(std::string stale) {
    return handle().spawn(worker_->refresh_and_wait(
        RefreshKick{"insert_rows", "401 error with client request", std::move(stale)},
        *refresher_));
  }
  // Advances the clock in polling steps until every task has ended.
  void drive_until_finished(std::vector<TaskHandle<Result<std::string>>>& tasks) {
    for (int i = 0; i < 2000; ++i) {
      bool done = true;
      for (auto& t : tasks) done = done && t.is_finished();
      if (done) return;
      clock->advance(kRefreshAndWaitPoll);
      clock->wait_for_sleepers(2, 5ms);
    }
    FAIL() << "callers did not finish";
  }

  LogCapture log_{LogLevel::Info};
  std::shared_ptr<FakeRefresher> refresher_;
  std::unique_ptr<TokenRefreshWorker> worker_;
};

TEST_F(WorkerTest, RefreshesABufferBeforeExpiryAndLogsEveryStep) {
  refresher_->script(RefreshedToken{"t2", 0s});
  ASSERT_TRUE(start(3600s));
  for (int i = 0; i < 11; ++i) {
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    clock->advance(300s);
  }
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(239s);
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  EXPECT_EQ(refresher_->refreshes(), 0);  // the initial kick caused nothing
  clock->advance(1s);
  ASSERT_TRUE(refresher_->wait_for_refreshes(1));
  EXPECT_EQ(
      log_.matching("waited_duration=300s, next_refresh_interval=3540s for db.sc.pipe.cl").size(),
      11u);
  EXPECT_EQ(log_.matching("OAuthManager: waited_duration=240s, next_refresh_interval=3540s").size(),
            1u);

  // The new token lives 0 s: no shorter interval than 3 s.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  EXPECT_TRUE(log_.contains("OAuthManager: token refreshed. Expires in 0s for db.sc.pipe.cl."));
  clock->advance(2999ms);
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  EXPECT_EQ(refresher_->refreshes(), 1);
  clock->advance(1ms);
  ASSERT_TRUE(refresher_->wait_for_refreshes(2));
}

TEST_F(WorkerTest, KicksOfOneRefusedTokenFoldIntoOneRefresh) {
  ASSERT_TRUE(start(3600s));
  refresher_->script(RefreshedToken{"t2", 3600s});
  refresher_->set_refresh_delay(1s);
  std::vector<TaskHandle<Result<std::string>>> callers;
  for (int i = 0; i < 10; ++i) callers.push_back(kick("t1"));
  // Ten callers polling, one refresh held on the clock.
  ASSERT_TRUE(clock->wait_for_sleepers(11));
  drive_until_finished(callers);
  for (auto& c : callers) EXPECT_EQ(c.join_blocking(), "t2");
  EXPECT_EQ(refresher_->refreshes(), 1);
  EXPECT_EQ(log_.matching("received a kick to refresh token for db.sc.pipe.cl from insert_rows "
                          "with reason 401 error with client request")
                .size(),
            1u);
}

TEST_F(WorkerTest, SameTokenAgainDoesNotSpinAndReleasesTheCaller) {
  ASSERT_TRUE(start(3600s));
  refresher_->script(RefreshedToken{"t1", 3600s});  // the source hands out the same token
  std::vector<TaskHandle<Result<std::string>>> callers;
  callers.push_back(kick("t1"));
  ASSERT_TRUE(refresher_->wait_for_refreshes(1));
  drive_until_finished(callers);
  EXPECT_EQ(callers[0].join_blocking(), "t1");
  // The worker is back to its timer: it sleeps, and no further refresh happens on its own.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(60s);
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  EXPECT_EQ(refresher_->refreshes(), 1);
  // A new refusal of the same token is a new kick and does refresh again.
  callers.clear();
  callers.push_back(kick("t1"));
  ASSERT_TRUE(refresher_->wait_for_refreshes(2));
  drive_until_finished(callers);
  EXPECT_EQ(refresher_->refreshes(), 2);
}

// A caller reads the token, then checks whether a refresh has served its kick: a refresh that
// ends between the two has stored its token by then, and the caller returns that one, not the
// refused token it read a moment before.
TEST_F(WorkerTest, RefreshEndingBetweenTheCallersTwoChecksGivesItsToken) {
  ASSERT_TRUE(start(3600s));
  refresher_->script(RefreshedToken{"t2", 3600s});
  refresher_->hold_refreshes();
  // Read 1 is the kick's own check, read 2 the caller's first poll (before the refresh began, or
  // while it is held); read 3, its second poll, sees "t1" before the refresh is let go and ends.
  refresher_->after_read(3, [&] {
    refresher_->release_refreshes();
    EXPECT_TRUE(refresher_->wait_for_refreshes(1));
    EXPECT_TRUE(eventually([&] { return !log_.matching("OAuthManager: token refreshed").empty(); }));
  });
  auto caller = kick("t1");
  ASSERT_TRUE(refresher_->wait_for_refresh_begun());
  std::vector<TaskHandle<Result<std::string>>> callers;
  callers.push_back(std::move(caller));
  drive_until_finished(callers);
  EXPECT_EQ(callers[0].join_blocking(), "t2");
  EXPECT_EQ(refresher_->refreshes(), 1);
}

TEST_F(WorkerTest, KickNamingAnOlderTokenReturnsTheCurrentOneAtOnce) {
  ASSERT_TRUE(start(3600s));
  auto got =
      block_on(handle(), worker_->refresh_and_wait(RefreshKick{"a", "b", "t0"}, *refresher_));
  EXPECT_EQ(got, "t1");
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  EXPECT_EQ(refresher_->refreshes(), 0);
}

// One runtime thread runs the steps in the order they were queued: both callers below kick
// before the task is woken by the first kick.
class SingleThreadWorkerTest : public WorkerTest {
 protected:
  SingleThreadWorkerTest() { use_runtime_threads(1); }
};

TEST_F(SingleThreadWorkerTest, KickOfAnOlderTokenDoesNotHideARefusalOfTheCurrentOne) {
  ASSERT_TRUE(start(3600s));
  refresher_->script(RefreshedToken{"t2", 3600s});
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  // The first caller was refused with the current token; the second with the one before it,
  // its request having been in flight across the last refresh.
  auto spawned =
      block_on(handle(), [&]() -> asio::awaitable<std::vector<TaskHandle<Result<std::string>>>> {
        std::vector<TaskHandle<Result<std::string>>> both;
        both.push_back(kick("t1"));
        both.push_back(kick("t0"));
        co_return both;
      });
  ASSERT_TRUE(spawned);
  auto& callers = *spawned;
  EXPECT_EQ(callers[1].join_blocking(), "t1");
  callers.pop_back();
  ASSERT_TRUE(refresher_->wait_for_refreshes(1));
  drive_until_finished(callers);
  EXPECT_EQ(callers[0].join_blocking(), "t2");
  EXPECT_EQ(refresher_->refreshes(), 1);
}

TEST_F(WorkerTest, FailedRefreshEndsTheTaskAndReportsTheError) {
  refresher_->script(std::unexpected(IngestError{errors::AuthTokenError{"db.sc.pipe.cl", "boom"}}));
  ASSERT_TRUE(start(0s));
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(3s);
  auto err = block_on(handle(), error_rx->recv());
  ASSERT_TRUE(err.has_value() && err->has_value());
  EXPECT_THAT((*err)->message(), HasSubstr("boom"));
  EXPECT_TRUE(log_.contains("OAuthManager: failed to refresh token for db.sc.pipe.cl: "));
  EXPECT_TRUE(eventually([&] { return worker_->is_finished(); }));
  EXPECT_TRUE(worker_->shutdown());
  EXPECT_TRUE(
      log_.contains("OAuthManager.shutdown: refresh task already finished. client=db.sc.pipe.cl"));
}

TEST_F(WorkerTest, WaitingCallerGivesUpAfterTheDeadline) {
  refresher_->script(std::unexpected(IngestError::fatal("down")));
  ASSERT_TRUE(start(3600s));
  auto caller = kick("t1");  // the refresh fails, the cached token never changes
  ASSERT_TRUE(refresher_->wait_for_refreshes(1));
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(kRefreshAndWaitDeadline);
  std::vector<TaskHandle<Result<std::string>>> callers;
  callers.push_back(std::move(caller));
  drive_until_finished(callers);
  auto got = callers[0].join_blocking();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "Unexpected failure: OAuthManager: failed to get new token within 600s for "
            "db.sc.pipe.cl, source: None");
}

TEST_F(WorkerTest, ShutdownStatesAndDestruction) {
  auto before = worker_->shutdown();
  ASSERT_FALSE(before);
  EXPECT_THAT(before.error().message(),
              HasSubstr("OAuthManager.shutdown: refresh task has not started, handle is none. "
                        "client=db.sc.pipe.cl"));
  ASSERT_TRUE(start(3600s));
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  EXPECT_TRUE(worker_->shutdown());
  EXPECT_TRUE(log_.contains("OAuthManager.shutdown: aborting refresh task. client=db.sc.pipe.cl"));
  // The aborted task leaves the clock and reports nothing.
  EXPECT_TRUE(eventually([&] { return clock->pending_sleepers() == 0; }));
  EXPECT_FALSE(error_rx->try_recv());

  // A worker dropped while its task runs stops the task too.
  auto other = std::make_unique<TokenRefreshWorker>("KavoTokenManager", kId, *error_tx, clock);
  ASSERT_TRUE(start(*other, 3600s));
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  other.reset();
  EXPECT_TRUE(eventually([&] { return clock->pending_sleepers() == 0; }));
}

// An aborted worker reports nothing: dropping a running worker must not leave an error (such as
// its kick channel closing) on the client's error queue.
TEST_F(WorkerTest, DroppedRunningWorkersReportNothing) {
  for (int i = 0; i < 300; ++i) {
    auto w = std::make_unique<TokenRefreshWorker>("OAuthManager", kId, *error_tx, clock);
    ASSERT_TRUE(start(*w, 3600s));
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    w.reset();
    ASSERT_TRUE(eventually([&] { return clock->pending_sleepers() == 0; }));
  }
  std::size_t reported = 0;
  while (error_rx->try_recv()) ++reported;
  EXPECT_EQ(reported, 0u);
}

}  // namespace
}  // namespace nv
