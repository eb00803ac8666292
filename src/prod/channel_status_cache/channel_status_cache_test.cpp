#include "prod/channel_status_cache/channel_status_cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "prod/channel_status_cache/status_test_util.h"
#include "prod/nv_client/client_utils/http_client.h"
#include "prod/nv_client/nv_mgmt_client.h"
#include "testing/fake_auth_manager.h"
#include "testing/poll.h"
#include "util/log/log_capture.h"
#include "util/runtime/runtime.h"
#include "util/time/manual_clock.h"

namespace nv {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

class StatusCacheTest : public ::testing::Test {
 protected:
  StatusCacheTest() {
    runtime = Runtime::create(2).value();
    server = testing::HttpTestServer::start_http();
    server->set_handler([this](const testing::RecordedRequest& r) { return service.answer(r); });
    http = HttpClient::create(runtime->handle()).value();
    auto [tx, rx] = bounded_channel<IngestError>(4).value();
    error_tx.emplace(std::move(tx));
    error_rx.emplace(std::move(rx));
    config.scheme = "http";
    config.host = "127.0.0.1";
    config.port = server->port();
    config.mgmt_retry_jitter_ratio = 0;
    baseline_tasks = runtime->handle().metrics().num_alive_tasks;
  }
  ~StatusCacheTest() override {
    cache.reset();
    http.reset();
    runtime.reset();
    server.reset();
  }

  void start(std::chrono::nanoseconds interval, bool wait_for_pause = true) {
    // A cache released before aborts its refresh task on a worker, so that task's pause leaves
    // the clock a moment later; until then it would pass for the new task's pause.
    ASSERT_TRUE(testing::eventually([this] { return clock->pending_sleepers() == 0; }))
        << "an earlier cache's refresh task still waits on the clock";
    config.channel_status_cache_refresh_interval_seconds = interval;
    auto mgmt = ManagementClient::create(
        config, id, "127.0.0.1", http, std::make_shared<testing::FakeAuthManager>(),
        ExponentialBackoff::from_settings(config.mgmt_retry()), *error_tx, clock);
    cache = block_on(runtime->handle(), [this, mgmt]() -> asio::awaitable<Result<std::shared_ptr<ChannelStatusCache>>> {
              co_return ChannelStatusCache::create(mgmt, id, config, *error_tx, NvApiMetrics{}, clock);
            }).value();
    // The first pass runs at once; the task then pauses.
    if (wait_for_pause) ASSERT_TRUE(clock->wait_for_sleepers(1));
  }

  TaskHandle<Result<ChannelStatusMap>> query(std::vector<std::string> names) {
    auto c = cache;
    return runtime->handle().spawn(
        [c, names]() { return c->get_channel_statuses(names); });
  }

  // Moves the clock by `d` and waits until the refresh task pauses again (plus `other` sleepers
  // that stay pending, such as waiting queries).
  void pass_after(std::chrono::nanoseconds d, std::size_t other = 0) {
    clock->advance(d);
    ASSERT_TRUE(clock->wait_for_sleepers(1 + other));
  }

  std::unique_ptr<Runtime> runtime;
  std::unique_ptr<testing::HttpTestServer> server;
  testing::FakeStatusService service;
  SharedHttpClient http;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::optional<BoundedSender<IngestError>> error_tx;
  std::optional<BoundedReceiver<IngestError>> error_rx;
  Config config;
  ClientIdentifier id{"DB", "SCH", "PIPE", "client", "cid"};
  std::shared_ptr<ChannelStatusCache> cache;
  std::size_t baseline_tasks = 0;
};

TEST_F(StatusCacheTest, FirstPassAtStartSendsNothingWithoutEntries) {
  start(1s);
  EXPECT_EQ(service.request_count(), 0u);
}

TEST_F(StatusCacheTest, NewChannelWaitsForNextPassThenIsAnsweredFromCache) {
  service.set_channel("a", "tok-a");
  start(1s);
  LogCapture logs;
  auto q = query({"a", "gone", "a"});
  ASSERT_TRUE(clock->wait_for_sleepers(2));  // the task's pause and the query's deadline
  EXPECT_TRUE(logs.contains("Initializing channel a in client DB.SCH.PIPE.client"));
  EXPECT_EQ(logs.matching("Initializing channel a ").size(), 1u);
  clock->advance(1s);
  auto r = q.join_blocking();
  ASSERT_TRUE(r.has_value()) << r.error().fmt_debug();
  // The service did not report "gone": the cache query leaves it out.
  ASSERT_EQ(r->size(), 1u);
  const ChannelStatus& a = r->at("a");
  EXPECT_EQ(a.last_committed_offset_token, "tok-a");
  EXPECT_EQ(a.status_code, "SUCCESS");
  EXPECT_EQ(a.rows_parsed, 3);
  auto pass_ms = a.last_refreshed_on_ms;
  EXPECT_EQ(pass_ms, static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(clock->wall_now().time_since_epoch()).count()));
  EXPECT_THAT(service.requests(), ElementsAre(UnorderedElementsAre("a", "gone")));

  // Asked again at once: answered without waiting, with the status of that pass.
  clock->advance(1ms);
  auto again = block_on(runtime->handle(), [c = cache] { return c->get_channel_statuses({"a"}); });
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->at("a").last_refreshed_on_ms, pass_ms);
}

TEST_F(StatusCacheTest, IdleWindowIsTwoSecondsInclusive) {
  struct Case {
    std::chrono::nanoseconds interval;
    bool refreshed_again;
  };
  const Case kCases[] = {{2s, true}, {2s + 1ns, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.interval.count());
    service.set_channel("a", "t");
    start(c.interval);
    auto q = query({"a"});
    ASSERT_TRUE(clock->wait_for_sleepers(2));
    clock->advance(c.interval);
    ASSERT_TRUE(q.join_blocking().has_value());
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    // Touch right after the pass: the next pass comes exactly one interval later.
    ASSERT_TRUE(block_on(runtime->handle(), [cc = cache] { return cc->get_channel_statuses({"a"}); })
                    .has_value());
    std::size_t before = service.request_count();
    pass_after(c.interval);
    EXPECT_EQ(service.request_count(), before + (c.refreshed_again ? 1 : 0));
    cache.reset();
    server->set_handler([this](const testing::RecordedRequest& r) { return service.answer(r); });
  }
}

// The status an open answered with: what a host reads right after opening the channel.
ChannelStatus opened_status(std::string name) {
  ChannelStatus s;
  s.channel_name = std::move(name);
  s.status_code = "SUCCESS";
  s.last_committed_offset_token = "tok-open";
  s.rows_inserted = 7;
  return s;
}

// A status seeded from an open answers a query at once, without a request; the pass after the
// query brings the service's view, which for a channel the service does not report is its
// absence. A channel opened but never asked about is not asked of the service.
TEST_F(StatusCacheTest, SeededStatusAnswersAtOnceUntilTheNextPass) {
  struct Case {
    std::string name;
    bool reported;
  };
  const Case kCases[] = {{"not reported", false}, {"reported by the service", true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.reported) service.set_channel("a", "tok-service");
    start(1s);
    const std::size_t before = service.request_count();
    cache->seed_opened_status("a", opened_status("a"));
    auto at_once =
        block_on(runtime->handle(), [cc = cache] { return cc->get_channel_statuses({"a"}); });
    ASSERT_TRUE(at_once.has_value()) << at_once.error().fmt_debug();
    EXPECT_EQ(at_once->at("a"), opened_status("a"));
    EXPECT_EQ(service.request_count(), before);
    cache->seed_opened_status("b", opened_status("b"));

    pass_after(1s);
    EXPECT_EQ(service.requests().back(), std::vector<std::string>{"a"});
    auto after =
        block_on(runtime->handle(), [cc = cache] { return cc->get_channel_statuses({"a"}); });
    ASSERT_TRUE(after.has_value());
    if (c.reported) {
      EXPECT_EQ(after->at("a").last_committed_offset_token, "tok-service");
    } else {
      EXPECT_FALSE(after->contains("a"));
    }
    cache.reset();
  }
}

// A pass that chose its channels before an open and asked the service before the open created
// the channel answers without it. That answer arrives after the open's status was seeded and
// must not replace it: the host would be told the channel it just opened does not exist. The
// pass after it reports what the service holds.
TEST_F(StatusCacheTest, APassAskedBeforeTheOpenDoesNotReplaceTheOpensStatus) {
  std::atomic<bool> hold_next{false};
  server->set_handler([this, &hold_next](const testing::RecordedRequest& r) {
    auto a = service.answer(r);
    a.hold = hold_next.exchange(false);
    return a;
  });
  start(1s);
  auto first = query({"a"});  // asked before the channel exists: not reported
  ASSERT_TRUE(clock->wait_for_sleepers(2));
  clock->advance(1s);
  ASSERT_TRUE(first.join_blocking().has_value());
  ASSERT_TRUE(clock->wait_for_sleepers(1));

  hold_next = true;
  const std::size_t before = service.request_count();
  clock->advance(1s);  // this pass asks before the open; its answer lacks "a"
  ASSERT_TRUE(testing::eventually([&] { return service.request_count() == before + 1; }));
  service.set_channel("a", "tok-service");  // the open creates the channel...
  cache->seed_opened_status("a", opened_status("a"));
  server->release_held();  // ...and then the earlier pass's answer arrives
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  auto now = block_on(runtime->handle(), [cc = cache] { return cc->get_channel_statuses({"a"}); });
  ASSERT_TRUE(now.has_value());
  ASSERT_TRUE(now->contains("a"));
  EXPECT_EQ(now->at("a"), opened_status("a"));

  pass_after(1s);
  auto later =
      block_on(runtime->handle(), [cc = cache] { return cc->get_channel_statuses({"a"}); });
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->at("a").last_committed_offset_token, "tok-service");
}

TEST_F(StatusCacheTest, IdleEntryNeverRefreshedIsKeptAndAsked) {
  start(10s);
  service.fail_with(400);
  auto q = query({"a"});
  ASSERT_TRUE(clock->wait_for_sleepers(2));
  pass_after(10s, 1);  // failed pass: the entry stays NotYetRefreshed
  service.fail_with(std::nullopt);
  service.set_channel("a", "t");
  pass_after(10s);  // idle for 20 s but never refreshed: still asked for
  EXPECT_EQ(service.requests().back(), std::vector<std::string>{"a"});
  ASSERT_TRUE(q.join_blocking().has_value());
  pass_after(10s);  // now idle with a result: removed, nothing sent
  EXPECT_EQ(service.request_count(), 2u);
}

TEST_F(StatusCacheTest, FiveFailedPassesInARowReportTheLastErrorAndEndTheTask) {
  service.fail_with(400);
  LogCapture logs;
  start(1s);
  auto q = query({"a"});
  ASSERT_TRUE(clock->wait_for_sleepers(2));
  for (int i = 0; i < 4; ++i) pass_after(1s, 1);
  // Four failures, then a success: the count starts again.
  EXPECT_TRUE(logs.contains("failed_refreshes_count = 4. Last Successful Refresh=4 seconds ago"));
  service.fail_with(std::nullopt);
  pass_after(1s);
  ASSERT_TRUE(q.join_blocking().has_value());
  service.fail_with(400);
  for (int i = 0; i < 4; ++i) {
    (void)query({"a"}).join_blocking();  // keep the entry wanted
    pass_after(1s);
  }
  EXPECT_FALSE(cache->refresh_task_finished());
  EXPECT_TRUE(error_rx->try_recv().error() == RecvError::Empty);
  (void)query({"a"}).join_blocking();
  clock->advance(1s);
  auto e = block_on(runtime->handle(), [this]() -> asio::awaitable<std::optional<IngestError>> {
    co_return co_await error_rx->recv();
  });
  ASSERT_TRUE(e.has_value() && e->has_value());
  EXPECT_TRUE((*e)->is<errors::NvApiUserError>()) << (*e)->fmt_debug();
  EXPECT_TRUE(logs.contains("failed_refreshes_count = 5. Last Successful Refresh=5 seconds ago"));
  EXPECT_EQ(logs.matching("Failed to fetch channel status batch from service").size(), 9u);
  EXPECT_TRUE(testing::eventually([&] { return cache->refresh_task_finished(); }));
}

TEST_F(StatusCacheTest, FailedPassPausesAtLeastTheManagementBackOff) {
  // A zero interval must not make a failing task hammer the service.
  service.fail_with(400);
  config.mgmt_retry_initial_backoff_seconds = 1s;
  start(0s, /*wait_for_pause=*/false);
  auto q = query({"a"});
  // The failed pass pauses (and the query waits): exactly one request so far.
  ASSERT_TRUE(clock->wait_for_sleepers(2));
  std::size_t n = service.request_count();
  EXPECT_EQ(n, 1u);
  clock->advance(999ms);
  ASSERT_TRUE(clock->wait_for_sleepers(2));
  EXPECT_EQ(service.request_count(), n);
  pass_after(1ms, 1);
  EXPECT_EQ(service.request_count(), n + 1);
}

TEST_F(StatusCacheTest, WaitEndsAfterThreeHundredSeconds) {
  config.mgmt_http_timeout_seconds = 200s;  // two requests and a pause above the cap
  start(1s);
  server->set_handler([](const testing::RecordedRequest&) {
    return testing::ScriptedResponse{.status = 200, .body = "{}", .hold = true};
  });
  auto q = query({"a"});
  ASSERT_TRUE(clock->wait_for_sleepers(2));
  clock->advance(1s);  // the pass hangs in its request
  ASSERT_TRUE(server->wait_for_requests(1));
  clock->advance(298s);  // the query has waited 299 s
  EXPECT_FALSE(q.is_finished());
  clock->advance(1s);
  auto r = q.join_blocking();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "Unexpected failure: Timeout waiting for channel status cache refresh after 300 seconds "
            "in client=DB.SCH.PIPE.client. e=deadline has elapsed, source: None");
  cache.reset();
  server->release_held();
}

// The service is down: every pass retries its request far beyond a query's time limit (two
// status requests and a pause). A query waiting for a first status fails at that limit instead
// of waiting for as long as the pass retries.
TEST_F(StatusCacheTest, WaitIsBoundedByTheStatusRequestTimeLimit) {
  service.fail_with(503);
  config.mgmt_http_timeout_seconds = 5s;
  start(1s);
  EXPECT_EQ(ChannelStatusCache::wait_bound(config), 11s);
  auto q = query({"a"});
  ASSERT_TRUE(clock->wait_for_sleepers(2));
  for (int s = 0; s < 10; ++s) {
    clock->advance(1s);
    ASSERT_TRUE(clock->wait_for_sleepers(2));
  }
  EXPECT_FALSE(q.is_finished());
  EXPECT_GE(service.request_count(), 2u);  // the pass is retrying its request
  clock->advance(1s);
  // A bounded poll: a query still waiting would otherwise hold the test until its 300 s, which
  // the manual clock never reaches.
  ASSERT_TRUE(testing::eventually([&] { return q.is_finished(); }))
      << "the query still waits after its time limit";
  auto r = q.join_blocking();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "Unexpected failure: Timeout waiting for channel status cache refresh after 11 seconds "
            "in client=DB.SCH.PIPE.client. e=deadline has elapsed, source: None");
}

TEST_F(StatusCacheTest, ShutdownHandsTheFirstErrorToWaiters) {
  start(1s);
  service.fail_with(400);
  auto q = query({"a"});
  ASSERT_TRUE(clock->wait_for_sleepers(2));
  IngestError first{errors::NvApiPipeFailedOverError{"insert_rows", 410, "GONE", "moved", "u"}};
  IngestError later{errors::ClosedClientError{"DB.SCH.PIPE.client"}};
  LogCapture logs;
  EXPECT_FALSE(block_on(runtime->handle(), [c = cache, first] { return c->shutdown(first); }).value());
  auto r = q.join_blocking();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::NvApiPipeFailedOverError);
  EXPECT_TRUE(logs.contains("Client was invalidated while waiting for channel status RPC in client "
                            "DB.SCH.PIPE.client. client_invalidation_error="));
  // The first shutdown's abort ends the task on its worker: a second shutdown finds it ended.
  (void)testing::eventually([&] { return cache->refresh_task_finished(); });
  EXPECT_TRUE(block_on(runtime->handle(), [c = cache, later] { return c->shutdown(later); }).value());
  EXPECT_TRUE(logs.contains("shutdown: refresh task already finished"));
  // A new waiter after shutdown: the cache is usable but without a task; closing it again
  // shows the first error.
  auto q2 = query({"b"});
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  (void)block_on(runtime->handle(), [c = cache] { return c->shutdown(std::nullopt); });
  auto r2 = q2.join_blocking();
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error().kind(), ErrorKind::NvApiPipeFailedOverError);
}

TEST_F(StatusCacheTest, ReleasingTheCacheStopsItsTask) {
  start(1s);
  EXPECT_EQ(runtime->handle().metrics().num_alive_tasks, baseline_tasks + 1);
  cache.reset();
  EXPECT_TRUE(testing::eventually(
      [&] { return runtime->handle().metrics().num_alive_tasks == baseline_tasks; }));
  EXPECT_EQ(runtime->handle().metrics().num_alive_tasks, baseline_tasks);
}

}  // namespace
}  // namespace nv
