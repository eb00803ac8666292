#include "prod/ingest_client/ingest_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "prod/channel/completion_queue.h"
#include "prod/ingest_client/account_host.h"
#include "prod/ingest_client/fake_service_test_util.h"
#include "prod/metrics/metrics.h"
#include "prod/metrics/telemetry_recorder.h"
#include "testing/descriptors.h"
#include "testing/http_test_server.h"
#include "testing/poll.h"
#include "testing/runtime_idle.h"
#include "testing/test_pki.h"
#include "util/log/log_capture.h"
#include "util/runtime/runtime.h"
#include "util/sync/mutex.h"
#include "util/time/manual_clock.h"

namespace nv {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::Route;
using testing::eventually;

// ---- Pure rules ---------------------------------------------------------------------------

TEST(RewriteAccountHostTest, OnlyTheTextBeforeTheFirstIngestChanges) {
  struct Case {
    std::string_view host;
    std::string_view want;
  };
  const Case kCases[] = {
      {"my_acct.ingest.eu_west", "my-acct.ingest.eu_west"},
      {"my_acct.east", "my_acct.east"},
      {"a_b.ingest.c.ingest_d", "a-b.ingest.c.ingest_d"},
      {"my_acct.INGEST.east", "my_acct.INGEST.east"},
      {"", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(rewrite_account_host(c.host), c.want) << c.host;
}

TEST(CheckedOAuthTokenUrlTest, BlankEndpointIsRefusedNotEmptied) {
  struct Case {
    std::string endpoint;
    std::string url;
    std::optional<std::string> want;  // none: ConfigError
  };
  const Case kCases[] = {
      {" idp/token// ", "acct", "idp/token"},
      {"", "acct//", "acct/oauth/token-request"},
      {"   ", "acct", std::nullopt},
      {"//", "acct", std::nullopt},
  };
  for (const auto& c : kCases) {
    Config config;
    config.oauth_token_endpoint = c.endpoint;
    config.url = c.url;
    auto r = checked_oauth_token_url(config);
    if (c.want) {
      ASSERT_TRUE(r.has_value()) << c.endpoint;
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r.has_value()) << c.endpoint;
      EXPECT_EQ(r.error().kind(), ErrorKind::ConfigError);
    }
  }
}

// ---- Against a loopback service -----------------------------------------------------------

class NullCallback final : public FuturesCallback {
 public:
  Result<void> mark_complete(std::span<const std::int64_t>, const Result<void>&) override {
    return {};
  }
  Result<void> invalidate_all_pending_futures(const IngestError&) override {
    ++invalidations;
    return {};
  }
  std::atomic<int> invalidations{0};
};

class IngestClientTest : public ::testing::Test {
 protected:
  IngestClientTest() {
    runtime = Runtime::create(2).value();
    runtime->handle().count_task_steps();
    server = testing::HttpTestServer::start_http();
    server->set_handler([this](const testing::RecordedRequest& r) { return service.answer(r); });
    auto [tx, rx] = watch_channel<ProcessInfo>(ProcessInfo{});
    process_tx.emplace(std::move(tx));
    process_rx.emplace(std::move(rx));
    props = {{"account", "acct"},
             {"user", "u"},
             {"authorization_type", "PAT"},
             {"personal_access_token", "pat-1"},
             {"url", fmt::format("http://127.0.0.1:{}", server->port())},
             {"enable_telemetry_reporting", "false"},
             {"mgmt_retry_jitter_ratio", "0"},
             {"uncommitted_retry_jitter_ratio", "0"},
             {"mgmt_retry_total_backoff_seconds", "3"},
             {"uncommitted_retry_total_backoff_seconds", "3"}};
    baseline = alive();
  }
  ~IngestClientTest() override {
    client.reset();
    server->release_held();
    runtime.reset();
    server.reset();
  }

  std::size_t alive() const { return runtime->handle().metrics().num_alive_tasks; }
  // The alive-task figure reaches `want` (tasks end asynchronously after an abort).
  bool alive_reaches(std::size_t want) const {
    return eventually([&] { return alive() == want; });
  }

  // Moves the clock a second at a time until `task` ends: other tasks of the client (the
  // channel cache's reporter, the channels' timers) sleep on the same clock, so the number of
  // sleepers does not tell when a query waits.
  template <typename T>
  TaskResult<T> step_until_done(TaskHandle<T>& task) {
    while (!task.is_finished()) {
      std::this_thread::sleep_for(5ms);
      clock->advance(1s);
    }
    return task.join_blocking();
  }

  // Moves the clock a second at a time until `done()` holds, at most for 20 s of real time: an
  // insert whose kept-alive connection the loopback server timed out just as the request went
  // out is sent again after a back-off, which runs on this clock.
  template <typename Pred>
  bool step_until(Pred done) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(5ms);
      clock->advance(1s);
    }
    return true;
  }

  // Opens `count` channels ("ch0", ...) at once on the client; the ones whose open succeeded.
  // With `hold_until`, the service answers no open before the process has more than that many
  // descriptors open: an open finished early would lend its connection to a later one.
  std::vector<std::shared_ptr<Channel>> open_burst(int count,
                                                   std::optional<std::size_t> hold_until = {}) {
    if (hold_until) service.hold(Route::OpenChannel);
    std::vector<TaskHandle<Result<OpenedChannel>>> opens;
    for (int i = 0; i < count; ++i) {
      opens.push_back(runtime->handle().spawn([c = client, cb = callback, i] {
        return c->open_channel(fmt::format("ch{}", i), std::nullopt, cb, false);
      }));
    }
    if (hold_until) {
      (void)eventually([&] { return testing::open_descriptors() > *hold_until; });
      service.stop_holding(Route::OpenChannel);
      server->release_held();
    }
    std::vector<std::shared_ptr<Channel>> channels;
    for (auto& open : opens) {
      if (auto r = step_until_done(open)) channels.push_back(r->channel);
    }
    return channels;
  }

  template <typename F>
  auto run(F f) {
    return block_on(runtime->handle(), std::move(f));
  }

  Result<std::pair<std::shared_ptr<IngestClient>, BinaryInputFormat>> create() {
    IngestClientOptions options;
    options.clock = clock;
    options.process_info = *process_rx;
    options.http = http;
    options.start_callback_thread = start_callback_thread;
    auto p = props;
    return run([p, options, this]() {
      return IngestClient::create(id, p, false, options);
    });
  }

  // From now on the service holds its answer to every row insert (counted in `inserts`, which
  // outlives the server's use of it) until the test lets it go; it answers everything else.
  void hold_inserts(std::atomic<int>& inserts) {
    server->set_handler([this, &inserts](const testing::RecordedRequest& r) {
      if (r.path.ends_with("/rows")) {
        ++inserts;
        return testing::ScriptedResponse{
            .status = 200, .body = R"({"next_continuation_token":"n"})", .hold = true};
      }
      return service.answer(r);
    });
  }

  void create_ok() {
    auto r = create();
    ASSERT_TRUE(r.has_value()) << r.error().fmt_debug();
    client = r->first;
  }

  Result<OpenedChannel> open(std::string name, bool elastic = false,
                             std::optional<std::string> token = std::nullopt) {
    auto c = client;
    return run([c, name, elastic, token, this] {
      return c->open_channel(name, token, callback, elastic);
    });
  }

  std::unique_ptr<Runtime> runtime;
  std::unique_ptr<testing::HttpTestServer> server;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  testing::FakeService service{static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(
          ManualClock::default_wall_start().time_since_epoch())
          .count())};
  std::optional<WatchSender<ProcessInfo>> process_tx;
  std::optional<WatchReceiver<ProcessInfo>> process_rx;
  ConfigProperties props;
  ClientIdentifier id{"DB", "SCH", "PIPE", "client"};
  std::shared_ptr<IngestClient> client;
  std::shared_ptr<NullCallback> callback = std::make_shared<NullCallback>();
  std::size_t baseline = 0;
  HttpClientOptions http;
  CallbackDispatcher::StartThread start_callback_thread;
};

TEST_F(IngestClientTest, CreatesThenClosesWithNoTaskLeft) {
  create_ok();
  auto r = create();
  EXPECT_EQ(r->second, BinaryInputFormat::HEX);
  r->first.reset();  // a second client, released at once
  ASSERT_EQ(service.requests(Route::Hostname).size(), 2u);
  // The token exchange and every later request go to the looked-up host, with the scoped token.
  ASSERT_FALSE(service.requests(Route::PipeInfo).empty());
  EXPECT_GT(alive(), baseline);
  LogCapture logs;
  auto closed = run([c = client] { return c->close({.wait_for_flush = true}); });
  ASSERT_TRUE(closed.has_value()) << closed.error().fmt_debug();
  EXPECT_TRUE(logs.contains("Closing client DB.SCH.PIPE.client with wait_for_flush=true, timeout=None"));
  EXPECT_TRUE(client->is_closed());
  EXPECT_TRUE(alive_reaches(baseline)) << alive() << " tasks alive, " << baseline << " before";
  // Closing again does nothing and succeeds; other operations report the client closed.
  EXPECT_TRUE(run([c = client] { return c->close({}); }).has_value());
  auto dropped = run([c = client] { return c->drop_channel("x"); });
  ASSERT_FALSE(dropped.has_value());
  EXPECT_EQ(dropped.error().kind(), ErrorKind::ClosedClientError);
}

TEST_F(IngestClientTest, ReleasedWithoutCloseStopsItsTasksAndSendsNothing) {
  create_ok();
  std::size_t requests = server->request_count();
  client.reset();
  EXPECT_TRUE(alive_reaches(baseline)) << alive() << " tasks alive, " << baseline << " before";
  clock->advance(600s);
  ASSERT_TRUE(testing::wait_runtime_idle(runtime->handle()));
  EXPECT_EQ(server->request_count(), requests);
}

TEST_F(IngestClientTest, FailedCreationStopsWhatItStarted) {
  struct Case {
    Route route;
    ErrorKind want;
  };
  const Case kCases[] = {
      {Route::Hostname, ErrorKind::NvApiUserError},
      {Route::ScopedToken, ErrorKind::AuthTokenError},
      {Route::PipeInfo, ErrorKind::NvApiUserError},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.route));
    service.fail(c.route, 400);
    LogCapture logs;
    auto r = create();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.want) << r.error().fmt_debug();
    if (c.route == Route::Hostname) {
      EXPECT_TRUE(logs.contains("Failed to get subdomain name for DB.SCH.PIPE.client, err="));
    }
    EXPECT_TRUE(alive_reaches(baseline)) << alive() << " tasks alive, " << baseline << " before";
    service.heal(c.route);
  }
  // No process information: refused after the service clients were built.
  process_rx.reset();
  auto none = run([p = props, this]() {
    IngestClientOptions options;
    options.clock = clock;
    return IngestClient::create(id, p, false, options);
  });
  ASSERT_FALSE(none.has_value());
  EXPECT_THAT(none.error().message(), HasSubstr("process_info_provider is none after initialization"));
  EXPECT_TRUE(alive_reaches(baseline));
}

// A service whose certificate fails verification (issued by an authority the client does not
// trust, expired) is refused by every attempt alike: creation ends at once with an error that
// says so, rather than resending the first request for the management back-off's two hours.
TEST_F(IngestClientTest, ACertificateThatFailsVerificationEndsCreationAtOnce) {
  const testing::TestCa untrusted("nv untrusted CA");
  const testing::TestCa trusted("nv trusted CA");
  testing::ServerCertOptions expired;
  expired.not_after = -1h;
  struct Case {
    std::string name;
    const testing::TestCa* issuer;
    testing::ServerCertOptions cert;
  };
  const Case cases[] = {{"untrusted", &untrusted, {}}, {"expired", &trusted, expired}};
  http.extra_trust_anchors_pem = trusted.certificate_pem();
  // The management back-off of a user's client.
  props.erase("mgmt_retry_jitter_ratio");
  props.erase("mgmt_retry_total_backoff_seconds");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = c.issuer->issue_server(c.cert);
    auto tls = testing::HttpTestServer::start_https(
        testing::TlsServerOptions{pair.certificate_pem, pair.private_key_pem, {}});
    props["url"] = fmt::format("https://127.0.0.1:{}", tls->port());
    LogCapture logs;
    IngestClientOptions options;
    options.clock = clock;
    options.process_info = *process_rx;
    options.http = http;
    auto task = runtime->handle().spawn(IngestClient::create(id, props, false, options));
    // Nothing moves the clock: a creation that backs off never ends by itself.
    const bool ended = eventually([&] { return task.is_finished(); }, 10s);
    if (!ended) clock->advance(24h);
    auto r = task.join_blocking();
    ASSERT_TRUE(ended) << "creation backed off instead of ending";
    ASSERT_FALSE(r.has_value());
    const auto* refused = r.error().get_if<errors::HttpClientNonRetryableError>();
    ASSERT_NE(refused, nullptr) << r.error().fmt_debug();
    EXPECT_EQ(refused->error_code, "ServerCertificateVerificationFailed");
    EXPECT_EQ(refused->api_name, "get_subdomain_name");
    EXPECT_THAT(r.error().message(), HasSubstr("SSL certificate problem"));
    EXPECT_TRUE(logs.contains("Failed to get subdomain name for DB.SCH.PIPE.client, err="));
    EXPECT_EQ(tls->request_count(), 0u);
    EXPECT_TRUE(alive_reaches(baseline)) << alive() << " tasks alive, " << baseline << " before";
  }
}

TEST_F(IngestClientTest, ConfigurationErrorIsReturnedFirst) {
  props["port"] = "x";
  auto r = create();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::ConfigError);
  EXPECT_TRUE(service.requests(Route::Hostname).empty());
}

TEST_F(IngestClientTest, PipeFailoverInvalidatesTheClientAndItsChannels) {
  create_ok();
  ASSERT_TRUE(open("ch1").has_value());
  service.fail(Route::BulkStatus, 410, "PIPE_FAILED_OVER");
  LogCapture logs;
  // A status query sends the cache's next pass, answered 410: the client is invalidated, and the
  // waiting query sees the error that caused it. (The open's own answer is already the status of
  // "ch1"; the query waits for "ch2".)
  auto q = runtime->handle().spawn([c = client] {
    return c->get_channel_statuses({"ch1", "ch2"});
  });
  auto r = step_until_done(q);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::NvApiPipeFailedOverError) << r.error().fmt_debug();
  auto inner = client->get_client_inner().value();
  auto valid = inner->check_valid();
  ASSERT_FALSE(valid.has_value());
  EXPECT_EQ(valid.error().kind(), ErrorKind::InvalidClientError);
  EXPECT_THAT(valid.error().message(), HasSubstr("Inner Error: "));
  EXPECT_TRUE(logs.contains("Invalidating client DB.SCH.PIPE.client with error NvApiPipeFailedOverError"));
  // The channel's host hears it on the client's callback thread.
  EXPECT_TRUE(eventually([&] { return callback->invalidations.load() == 1; }));
  EXPECT_FALSE(client->is_closed());
  // The query learns of the invalidation from the cache's shutdown, which may come before the
  // refresh task that sent the error has returned from its round.
  EXPECT_TRUE(eventually([&] { return inner->channel_status_cache()->refresh_task_finished(); }));
  inner.reset();
  // Close after invalidation, with the flush a host's close asks for: the invalid channel is
  // closed without it, and every step finds its task stopped.
  LogCapture close_logs;
  auto closed = run([c = client] { return c->close({.wait_for_flush = true}); });
  EXPECT_TRUE(closed.has_value()) << closed.error().fmt_debug();
  EXPECT_TRUE(client->is_closed());
  EXPECT_TRUE(close_logs.contains(
      "IngestClient.clean_resources: error_handler task already finished. client=DB.SCH.PIPE.client"));
  EXPECT_TRUE(alive_reaches(baseline));
}

// A channel name above the cap would make every URL of the channel too long to send: the open
// is refused before anything reaches the service.
TEST_F(IngestClientTest, AnOversizedChannelNameIsRefusedAtOpen) {
  create_ok();
  for (bool elastic : {false, true}) {
    auto r = open(std::string(kMaxChannelNameBytes + 1, 'n'), elastic);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_THAT(r.error().message(),
                HasSubstr("The channel name is 1025 bytes long, above the limit of 1024 bytes"));
  }
  EXPECT_TRUE(service.requests(testing::Route::OpenChannel).empty());
  EXPECT_TRUE(open(std::string(kMaxChannelNameBytes, 'n')).has_value());
}

// The host's view of an elastic channel's waiting appends: pending until completed or
// invalidated. A row completed after it was reported failed (or twice) is a ledger fault.
class LedgerCallback final : public FuturesCallback {
 public:
  void issued(std::int64_t id) {
    MutexLock lock(mu_);
    pending_.insert(id);
  }
  Result<void> mark_complete(std::span<const std::int64_t> ranges,
                             const Result<void>& result) override {
    MutexLock lock(mu_);
    for (std::size_t i = 0; i + 1 < ranges.size(); i += 2) {
      for (std::int64_t id = ranges[i]; id <= ranges[i + 1]; ++id) {
        if (pending_.erase(id) == 0) ++faults_;
        if (result) {
          acked_.insert(id);
        } else if (result.error().kind() == ErrorKind::RequestOutcomeUnknown) {
          unknown_.insert(id);
        } else {
          failed_.insert(id);
        }
      }
    }
    return {};
  }
  Result<void> invalidate_all_pending_futures(const IngestError&) override {
    MutexLock lock(mu_);
    failed_.insert(pending_.begin(), pending_.end());
    pending_.clear();
    ++invalidations_;
    return {};
  }
  std::set<std::int64_t> acked() const {
    MutexLock lock(mu_);
    return acked_;
  }
  std::set<std::int64_t> failed() const {
    MutexLock lock(mu_);
    return failed_;
  }
  // Completed as of unknown outcome: the service may or may not have committed them.
  std::set<std::int64_t> unknown() const {
    MutexLock lock(mu_);
    return unknown_;
  }
  int faults() const {
    MutexLock lock(mu_);
    return faults_;
  }
  int invalidations() const {
    MutexLock lock(mu_);
    return invalidations_;
  }

 private:
  mutable Mutex mu_;
  std::set<std::int64_t> pending_ NV_GUARDED_BY(mu_);
  std::set<std::int64_t> acked_ NV_GUARDED_BY(mu_);
  std::set<std::int64_t> failed_ NV_GUARDED_BY(mu_);
  std::set<std::int64_t> unknown_ NV_GUARDED_BY(mu_);
  int faults_ NV_GUARDED_BY(mu_) = 0;
  int invalidations_ NV_GUARDED_BY(mu_) = 0;
};

// An elastic channel's insert is committed by the service but answered slowly; meanwhile a 410
// on another channel invalidates the client. The rows of the insert on the wire are
// acknowledged exactly when the service committed them, and only the rest is reported failed.
TEST_F(IngestClientTest, ClientInvalidationLetsTheInsertOnTheWireDecideItsRows) {
  std::atomic<int> elastic_rows_committed{0};
  server->set_handler([this, &elastic_rows_committed](const testing::RecordedRequest& r) {
    if (r.path.ends_with("/channels/el/rows")) {
      // Committed when it arrives; the answer is held.
      ++elastic_rows_committed;
      return testing::ScriptedResponse{
          .status = 200, .body = R"({"next_continuation_token":""})", .hold = true};
    }
    if (r.path.ends_with("/channels/other/rows")) {
      return testing::ScriptedResponse{.status = 410,
                                       .body = R"({"code":"PIPE_FAILED_OVER","message":"gone"})"};
    }
    return service.answer(r);
  });
  service.set_channel("el");
  create_ok();
  auto ledger = std::make_shared<LedgerCallback>();
  auto c = client;
  auto el = run([c, ledger] { return c->open_channel("el", std::nullopt, ledger, true); });
  ASSERT_TRUE(el.has_value()) << el.error().fmt_debug();
  auto other = open("other");
  ASSERT_TRUE(other.has_value()) << other.error().fmt_debug();
  auto elastic = el->channel;
  constexpr int kAppends = 20;
  for (int i = 0; i < kAppends; ++i) {
    auto id = elastic->append_rows(Chunk{'{', '}'}, 1, std::nullopt, std::nullopt, true);
    ASSERT_TRUE(id.has_value());
    ledger->issued(static_cast<std::int64_t>(**id));
  }
  ASSERT_TRUE(elastic->initiate_flush());
  ASSERT_TRUE(eventually([&] { return elastic_rows_committed.load() == 1; }));
  // Queued behind the insert on the wire: never sent, so failed at once by the invalidation.
  auto late = elastic->append_rows(Chunk{'{', '}'}, 1, std::nullopt, std::nullopt, true);
  ASSERT_TRUE(late.has_value());
  ledger->issued(static_cast<std::int64_t>(**late));

  ASSERT_TRUE(other->channel->append_rows(Chunk{'{', '}'}, 1, std::nullopt, std::nullopt, false));
  ASSERT_TRUE(other->channel->initiate_flush());
  auto inner = client->get_client_inner().value();
  ASSERT_TRUE(eventually([&] { return !inner->check_valid().has_value(); }));
  // The client is marked invalid before its channels are, so the channel's mark may follow.
  auto elastic_inner = elastic->get_channel_inner().value();
  EXPECT_TRUE(eventually([&] { return !elastic_inner->is_valid(); }));
  // While the insert is on the wire, none of its rows is reported failed.
  EXPECT_TRUE(ledger->failed().empty());

  server->release_held();
  ASSERT_TRUE(eventually([&] { return ledger->invalidations() == 1; }));
  std::set<std::int64_t> committed;
  for (int i = 0; i < kAppends; ++i) committed.insert(i);
  EXPECT_EQ(elastic_rows_committed.load(), 1);
  EXPECT_EQ(ledger->acked(), committed);
  EXPECT_EQ(ledger->failed(), std::set<std::int64_t>{static_cast<std::int64_t>(**late)});
  EXPECT_EQ(ledger->faults(), 0);
}

// A client closed without flush while the service holds its answers to the inserts on the wire
// of an elastic and a plain channel (default HTTP time-outs) gives the host control back within
// a second. The elastic channel's rows on the wire are reported as of unknown outcome, never as
// failed; the row queued behind them fails; none is reported twice; nothing the client started
// is left running, and the answers that come later change nothing.
TEST_F(IngestClientTest, CloseWithoutFlushDoesNotWaitForInsertsOnTheWire) {
  std::atomic<int> inserts{0};
  hold_inserts(inserts);
  service.set_channel("el");
  create_ok();
  auto ledger = std::make_shared<LedgerCallback>();
  auto c = client;
  auto el = run([c, ledger] { return c->open_channel("el", std::nullopt, ledger, true); });
  ASSERT_TRUE(el.has_value()) << el.error().fmt_debug();
  auto plain = open("plain");
  ASSERT_TRUE(plain.has_value()) << plain.error().fmt_debug();
  std::set<std::int64_t> on_the_wire;
  for (int i = 0; i < 3; ++i) {
    auto id = el->channel->append_rows(Chunk{'{', '}'}, 1, std::nullopt, std::nullopt, true);
    ASSERT_TRUE(id.has_value());
    ledger->issued(static_cast<std::int64_t>(**id));
    on_the_wire.insert(static_cast<std::int64_t>(**id));
  }
  ASSERT_TRUE(plain->channel->append_rows(Chunk{'{', '}'}, 1, "0", "0", false));
  ASSERT_TRUE(el->channel->initiate_flush());
  ASSERT_TRUE(plain->channel->initiate_flush());
  ASSERT_TRUE(eventually([&] { return inserts.load() == 2; }));
  auto late = el->channel->append_rows(Chunk{'{', '}'}, 1, std::nullopt, std::nullopt, true);
  ASSERT_TRUE(late.has_value());
  ledger->issued(static_cast<std::int64_t>(**late));

  const auto began = std::chrono::steady_clock::now();
  auto closed = run([c] { return c->close({.wait_for_flush = false}); });
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(closed.has_value()) << closed.error().fmt_debug();
  EXPECT_LT(took, 1s);
  EXPECT_TRUE(client->is_closed());
  // The host hears it on the client's callback thread, which the close does not wait for; the
  // completions come first.
  ASSERT_TRUE(eventually([&] { return ledger->invalidations() == 1; }));
  EXPECT_EQ(ledger->unknown(), on_the_wire);
  EXPECT_EQ(ledger->failed(), std::set<std::int64_t>{static_cast<std::int64_t>(**late)});
  EXPECT_TRUE(ledger->acked().empty());
  EXPECT_EQ(ledger->invalidations(), 1);
  el->channel.reset();
  plain->channel.reset();
  EXPECT_TRUE(alive_reaches(baseline)) << alive() << " tasks alive, " << baseline << " before";

  server->release_held();
  EXPECT_TRUE(alive_reaches(baseline));
  EXPECT_EQ(inserts.load(), 2);
  EXPECT_EQ(ledger->unknown(), on_the_wire);
  EXPECT_EQ(ledger->faults(), 0);
  EXPECT_EQ(ledger->invalidations(), 1);
}

// A close without flush against a service that takes the telemetry report and never answers
// returns once the client's clock has moved past its half-second limit (the report's own limit
// is a minute), with nothing of the client left running; a close with flush still waits for the
// report.
TEST_F(IngestClientTest, CloseWithoutFlushDoesNotWaitForTheLastTelemetryReport) {
  ASSERT_TRUE(install_telemetry_recorder() || global_telemetry_recorder());
  props["enable_telemetry_reporting"] = "true";
  service.hold(Route::Telemetry);
  for (const bool wait_for_flush : {false, true}) {
    create_ok();
    ASSERT_TRUE(eventually([&] { return !service.requests(Route::Telemetry).empty(); }));
    const std::size_t sleeping = clock->pending_sleepers();
    auto closing = runtime->handle().spawn(
        [c = client, wait_for_flush] { return c->close({.wait_for_flush = wait_for_flush}); });
    // The close's timed wait for the report adds a sleeper (the clock stands still, so the
    // client's other tasks keep theirs); another task's would only cost a step below.
    (void)clock->wait_for_sleepers(sleeping + 1, 5s);
    // Each step moves the clock past the limit of a wait begun before it, then gives the close
    // time to end: a close slow to reach its wait costs a step, never a wrong verdict. A close
    // with flush is only watched for not ending, so its steps need no such time.
    const std::chrono::milliseconds grace = wait_for_flush ? 50ms : 5s;
    std::chrono::milliseconds moved{0};
    while (!closing.is_finished() && moved < 3s) {
      clock->advance(600ms);
      moved += 600ms;
      (void)eventually([&] { return closing.is_finished(); }, grace);
    }
    if (wait_for_flush) {
      EXPECT_FALSE(closing.is_finished()) << "a close with flush waits for the report";
    } else {
      EXPECT_LE(moved, 1200ms);
    }
    if (!closing.is_finished()) clock->advance(60s);
    auto closed = closing.join_blocking();
    ASSERT_TRUE(closed.has_value()) << closed.error().fmt_debug();
    client.reset();
    EXPECT_TRUE(alive_reaches(baseline)) << alive() << " tasks alive, " << baseline << " before";
    server->release_held();
  }
}

TEST_F(IngestClientTest, ErrorReceiverRunsItsWholeCleanUpAndEndsOnItsOwn) {
  create_ok();
  auto inner = client->get_client_inner().value();
  ASSERT_TRUE(inner->client_error_channel()
                  .try_send(IngestError{errors::NvApiPipeFailedOverError{"x", 410, "C", "m", "u"}})
                  .has_value());
  (void)eventually([&] { return inner->channel_status_cache()->refresh_task_finished(); });
  const AbortHandle* handler = inner->error_handler();
  ASSERT_NE(handler, nullptr);
  EXPECT_TRUE(eventually([&] { return handler->is_finished(); }));
  EXPECT_FALSE(inner->check_valid().has_value());
  // A second error is never read: the client keeps its first.
  EXPECT_FALSE(inner->client_error_channel().try_send(IngestError::fatal("later")).has_value());
  EXPECT_EQ(inner->check_valid().error().kind(), ErrorKind::InvalidClientError);
}

// Two closes at once: the later one waits for the first and returns as it does.
TEST_F(IngestClientTest, TwoConcurrentClosesBothReturnAsTheFirstDoes) {
  create_ok();
  auto a = runtime->handle().spawn([c = client] { return c->close({}); });
  auto b = runtime->handle().spawn([c = client] { return c->close({}); });
  auto ra = a.join_blocking();
  auto rb = b.join_blocking();
  EXPECT_TRUE(ra.has_value()) << ra.error().fmt_debug();
  EXPECT_TRUE(rb.has_value()) << rb.error().fmt_debug();
  EXPECT_TRUE(client->is_closed());
  EXPECT_TRUE(alive_reaches(baseline));
}

// The first close waits for a channel's flush behind an insert whose answer the service holds.
// A later close without flush, or one whose timeout runs out, stops that channel as its own close
// would (the insert abandoned), and both return the first close's outcome, which says what the
// stop left undone; nothing goes out afterwards. A first close that its host abandoned lets a
// later one close the client itself.
TEST_F(IngestClientTest, ALaterCloseStopsWhatTheFirstWaitsForOrTakesOverFromAnAbandonedOne) {
  struct Case {
    std::string name;
    ClientCloseOptions later;
    bool abandon_first;
  };
  const Case cases[] = {
      {"later without flush", {.wait_for_flush = false}, false},
      {"later with flush and a timeout", {.wait_for_flush = true, .timeout = 3s}, false},
      {"first abandoned", {.wait_for_flush = true}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> inserts{0};
    hold_inserts(inserts);
    create_ok();
    auto a = open("a");
    ASSERT_TRUE(a.has_value()) << a.error().fmt_debug();
    ASSERT_TRUE(a->channel->append_rows(Chunk{'{', '}'}, 1, "0", "0", false));
    ASSERT_TRUE(a->channel->initiate_flush());
    ASSERT_TRUE(eventually([&] { return inserts.load() == 1; }));
    auto first =
        runtime->handle().spawn([cl = client] { return cl->close({.wait_for_flush = true}); });
    ASSERT_TRUE(testing::wait_runtime_idle(runtime->handle()));
    auto later = runtime->handle().spawn([cl = client, o = c.later] { return cl->close(o); });
    ASSERT_TRUE(testing::wait_runtime_idle(runtime->handle()));
    if (c.later.wait_for_flush) {
      // Both wait: the later one for the first, before its timeout runs out.
      EXPECT_FALSE(first.is_finished());
      EXPECT_FALSE(later.is_finished());
    }
    if (c.abandon_first) {
      first.abort_handle().abort();
      ASSERT_TRUE(testing::wait_runtime_idle(runtime->handle()));
      EXPECT_FALSE(later.is_finished()) << "the later close runs the close itself, with flush";
      server->release_held();
      auto closed = later.join_blocking();
      EXPECT_TRUE(closed.has_value()) << closed.error().fmt_debug();
    } else {
      const auto began = clock->now();
      while (!(first.is_finished() && later.is_finished())) {
        (void)testing::wait_runtime_idle(runtime->handle());
        if (!(first.is_finished() && later.is_finished())) clock->advance(100ms);
      }
      EXPECT_LE(clock->now() - began, c.later.timeout.value_or(0s) + 1s);
      auto ra = first.join_blocking();
      auto rb = later.join_blocking();
      ASSERT_FALSE(ra.has_value());
      ASSERT_FALSE(rb.has_value());
      EXPECT_EQ(ra.error().kind(), ErrorKind::CloseAllChannelsFailedError)
          << ra.error().fmt_debug();
      EXPECT_EQ(rb.error().fmt_debug(), ra.error().fmt_debug());
      EXPECT_THAT(ra.error().fmt_display(),
                  HasSubstr("the insert that was on the wire was abandoned, so its rows are of "
                            "unknown outcome"));
      const std::size_t after_close = server->request_count();
      server->release_held();
      for (int i = 0; i < 60; ++i) {
        clock->advance(60s);
        ASSERT_TRUE(testing::wait_runtime_idle(runtime->handle()));
      }
      EXPECT_EQ(server->request_count(), after_close);
    }
    EXPECT_TRUE(client->is_closed());
    EXPECT_FALSE(a->channel->get_channel_inner().has_value());
    EXPECT_EQ(callback->invalidations.exchange(0), c.abandon_first ? 0 : 1);
    a.value().channel.reset();
    client.reset();
    EXPECT_TRUE(alive_reaches(baseline)) << alive() << " tasks alive, " << baseline << " before";
  }
}

// The host closes a channel on one thread, its close waiting for the flush behind an insert
// whose answer the service holds, while another thread closes the client. The client's close
// waits for the channel's close instead of failing, then closes the rest and itself, with or
// without the flush.
TEST_F(IngestClientTest, ClientCloseWaitsForAChannelCloseInProgress) {
  for (const bool wait_for_flush : {true, false}) {
    SCOPED_TRACE(wait_for_flush ? "with flush" : "without flush");
    std::atomic<int> inserts{0};
    hold_inserts(inserts);
    create_ok();
    auto a = open("a");
    auto b = open("b");
    ASSERT_TRUE(a.has_value() && b.has_value());
    ASSERT_TRUE(a->channel->append_rows(Chunk{'{', '}'}, 1, "0", "0", false));
    ASSERT_TRUE(a->channel->initiate_flush());
    ASSERT_TRUE(eventually([&] { return inserts.load() == 1; }));
    auto hosts_close = runtime->handle().spawn(a->channel->close({.wait_for_flush = true}));
    ASSERT_TRUE(testing::wait_runtime_idle(runtime->handle()));  // it waits for the flush
    auto clients_close = runtime->handle().spawn(
        [c = client, wait_for_flush] { return c->close({.wait_for_flush = wait_for_flush}); });
    ASSERT_TRUE(testing::wait_runtime_idle(runtime->handle()));
    if (wait_for_flush) {
      EXPECT_FALSE(clients_close.is_finished());
      EXPECT_FALSE(hosts_close.is_finished());
      server->release_held();
      auto channel_closed = hosts_close.join_blocking();
      EXPECT_TRUE(channel_closed.has_value()) << channel_closed.error().fmt_debug();
    } else {
      // A close without flush waits for no answer, not even behind the host's flushing close:
      // it stops the channel, whose own close then ends unflushed, with the closed error.
      // The host's flush wait, ended by the stopped pipeline, ends on the channel's clock.
      ASSERT_TRUE(eventually([&] {
        if (clock->wait_for_sleepers(1, std::chrono::milliseconds(5))) clock->advance(100ms);
        return clients_close.is_finished();
      }));
      auto channel_closed = hosts_close.join_blocking();
      ASSERT_FALSE(channel_closed.has_value());
      EXPECT_EQ(channel_closed.error().kind(), ErrorKind::ClosedChannelError)
          << channel_closed.error().fmt_debug();
      server->release_held();
    }
    auto client_closed = clients_close.join_blocking();
    ASSERT_TRUE(client_closed.has_value()) << client_closed.error().fmt_debug();
    EXPECT_TRUE(client->is_closed());
    EXPECT_FALSE(a->channel->get_channel_inner().has_value());
    EXPECT_FALSE(b->channel->get_channel_inner().has_value());
    EXPECT_EQ(inserts.load(), 1);
    a.value().channel.reset();
    b.value().channel.reset();
    client.reset();
    EXPECT_TRUE(alive_reaches(baseline)) << alive() << " tasks alive, " << baseline << " before";
  }
}

// The host's close given a timeout runs out of it while a channel's drop, its inserts or another
// close of it are retried against a service that answers 503 (or holds its answer), at the
// default back-offs. The close returns within its timeout and a second, fails saying what it
// stopped, and nothing of the client (telemetry included) reaches the service afterwards; the
// call that was under way ends saying what its drop reached, and the channel's host hears of its
// rows once.
TEST_F(IngestClientTest, AClientsCloseThatRunsOutOfTimeStopsEverythingItsChannelsLeft) {
  ASSERT_TRUE(install_telemetry_recorder() || global_telemetry_recorder());
  props["enable_telemetry_reporting"] = "true";
  props.erase("mgmt_retry_total_backoff_seconds");  // the default: two hours of retries
  // A drop answered 503 tries at 0, 10 and 30 s (no jitter here): the close, begun after its
  // second attempt, runs out of its time with no attempt on the wire, however late the steps.
  props["mgmt_retry_initial_backoff_seconds"] = "10";
  struct Case {
    std::string name;
    bool rows;           // the channel holds appended rows, whose inserts meet the service
    bool hold;           // the service holds its answers on the route, else answers 503
    Route route;         // DropChannel, or Other for the inserts
    std::string call;    // "drop": the client's drop of the channel; "close": the channel's close
                         // with drop; "flush": the channel's close with flush; "": none
    ErrorKind call_error;
    std::string call_says;
    std::string left;  // what the client's close says it left undone of the channel
  };
  const std::string drop_503 =
      "the drop was stopped by the client's close before the service answered it; none of its "
      "attempts was carried out";
  const std::string not_dropped =
      "its drop under way was stopped before any of its attempts was carried out, so the channel "
      "was not dropped";
  const std::string given_up =
      "the rows it held and had not yet handed to the service were given up, and its callback "
      "was told";
  const Case cases[] = {
      {"the client's drop of the channel, 503", false, false, Route::DropChannel, "drop",
       ErrorKind::ClosedClientError,
       "The call was under way when the client was closed: " + drop_503, not_dropped},
      {"the channel's close with drop, 503", false, false, Route::DropChannel, "close",
       ErrorKind::ClosedChannelError, "The drop asked of it: " + drop_503, not_dropped},
      {"the channel's close with drop on the wire", false, true, Route::DropChannel, "close",
       ErrorKind::ClosedChannelError,
       "its attempt under way had gone out, so the service may have dropped the channel",
       "its drop under way was stopped after an attempt of it had gone out, so the service may "
       "have dropped the channel"},
      {"inserts, 503", true, false, Route::Other, "", ErrorKind::Fatal, "", given_up},
      {"an insert on the wire", true, true, Route::Other, "", ErrorKind::Fatal, "",
       given_up + "; the insert that was on the wire was abandoned, so its rows are of unknown "
                  "outcome"},
      {"the channel's close with flush, inserts 503", true, false, Route::Other, "flush",
       ErrorKind::ClosedChannelError, "", given_up},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> inserts{0};
    server->set_handler([this, &c, &inserts](const testing::RecordedRequest& r) {
      if (!r.path.ends_with("/rows")) return service.answer(r);
      ++inserts;
      if (c.hold) {
        return testing::ScriptedResponse{
            .status = 200, .body = R"({"next_continuation_token":"n"})", .hold = true};
      }
      return testing::ScriptedResponse{.status = 503,
                                       .body = R"({"code":"ERR_BUSY","message":"busy"})"};
    });
    service.set_channel("ch");
    create_ok();
    auto ledger = std::make_shared<NullCallback>();
    auto opened = run([cl = client, ledger] {
      return cl->open_channel("ch", std::nullopt, ledger, false);
    });
    ASSERT_TRUE(opened.has_value()) << opened.error().fmt_debug();
    std::shared_ptr<Channel> channel = opened->channel;
    if (c.rows) {
      ASSERT_TRUE(channel->append_rows(Chunk{'{', '}'}, 1, "0", "0", false));
      ASSERT_TRUE(channel->initiate_flush());
      ASSERT_TRUE(step_until([&] { return inserts.load() >= (c.hold ? 1 : 2); }));
    }
    if (c.route == Route::DropChannel) {
      if (c.hold) {
        service.hold(c.route);
      } else {
        service.fail(c.route, 503, "ERR_BUSY");
      }
    }
    std::optional<TaskHandle<Result<void>>> call;
    if (c.call == "drop") {
      call = runtime->handle().spawn([cl = client] { return cl->drop_channel("ch"); });
    } else if (c.call == "close") {
      call = runtime->handle().spawn(channel->close({.drop = true}));
    } else if (c.call == "flush") {
      call = runtime->handle().spawn(channel->close({.wait_for_flush = true}));
    }
    if (c.route == Route::DropChannel) {
      ASSERT_TRUE(step_until([&] {
        return service.requests(Route::DropChannel).size() >= (c.hold ? 1u : 2u);
      }));
    }
    ASSERT_TRUE(testing::wait_runtime_idle(runtime->handle()));

    auto closing = runtime->handle().spawn(
        [cl = client] { return cl->close({.wait_for_flush = true, .timeout = 3s}); });
    const auto began = clock->now();
    while (!closing.is_finished()) {
      // Each step lets the service's answers of the step before arrive: a retried attempt is in
      // its back-off, not on the wire, when the close's time runs out.
      (void)testing::wait_runtime_idle(runtime->handle());
      std::this_thread::sleep_for(5ms);
      (void)testing::wait_runtime_idle(runtime->handle());
      if (!closing.is_finished()) clock->advance(100ms);
    }
    const auto took = clock->now() - began;
    EXPECT_LE(took, 4s);
    const std::size_t after_close = server->request_count();
    auto closed = closing.join_blocking();
    ASSERT_FALSE(closed.has_value());
    ASSERT_EQ(closed.error().kind(), ErrorKind::CloseAllChannelsFailedError)
        << closed.error().fmt_debug();
    const auto& failed = *closed.error().get_if<errors::CloseAllChannelsFailedError>();
    EXPECT_EQ(failed.num_errors, 1u);
    if (c.rows && c.call.empty()) {
      // The channel's flush wait ran out of the timeout the host gave.
      EXPECT_EQ(failed.errors.at("ch").fmt_display(),
                "Wait for flush failed with timeout=3 seconds. Channel = DB.SCH.PIPE.client.ch");
    }
    ASSERT_TRUE(failed.left_undone.contains("ch")) << closed.error().fmt_display();
    EXPECT_THAT(failed.left_undone.at("ch"), HasSubstr(c.left));
    EXPECT_THAT(closed.error().fmt_display(),
                HasSubstr("The client's close then stopped them, which left: \"ch\": " + c.left));
    EXPECT_TRUE(client->is_closed());
    EXPECT_FALSE(channel->get_channel_inner().has_value());
    if (call) {
      ASSERT_TRUE(eventually([&] { return call->is_finished(); }));
      auto ended = call->join_blocking();
      ASSERT_FALSE(ended.has_value());
      EXPECT_EQ(ended.error().kind(), c.call_error) << ended.error().fmt_debug();
      EXPECT_THAT(ended.error().fmt_display(), HasSubstr(c.call_says));
    }
    if (c.rows) {
      EXPECT_TRUE(eventually([&] { return ledger->invalidations.load() == 1; }));
    }
    // Nothing reaches the service once the close returned, answers let go included.
    server->release_held();
    for (int i = 0; i < 120; ++i) {
      clock->advance(60s);
      ASSERT_TRUE(testing::wait_runtime_idle(runtime->handle()));
    }
    EXPECT_EQ(server->request_count(), after_close);
    EXPECT_EQ(ledger->invalidations.load(), c.rows ? 1 : 0);
    service.heal(c.route);
    service.stop_holding(c.route);
    call.reset();
    opened.value().channel.reset();
    channel.reset();
    client.reset();
    EXPECT_TRUE(alive_reaches(baseline)) << alive() << " tasks alive, " << baseline << " before";
  }
}

TEST_F(IngestClientTest, OpenChecksAndCache) {
  create_ok();
  auto first = open("ch1");
  ASSERT_TRUE(first.has_value()) << first.error().fmt_debug();
  EXPECT_EQ(first->result.next_continuation_token, "ct-ch1");
  std::size_t opens = service.requests(Route::OpenChannel).size();

  struct Case {
    std::string name;
    bool elastic;
    std::optional<std::string> token;
    ErrorKind want;
  };
  const Case kCases[] = {
      {"ch1", false, std::nullopt, ErrorKind::ChannelAlreadyExists},
      {"ElAsTiC", false, std::nullopt, ErrorKind::ElasticChannelReservedName},
      {"ch1", true, "t", ErrorKind::InvalidArgument},
      {"gone", true, std::nullopt, ErrorKind::ChannelNotFound},
  };
  for (const auto& c : kCases) {
    auto r = open(c.name, c.elastic, c.token);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), c.want) << c.name << ": " << r.error().fmt_debug();
  }
  EXPECT_EQ(service.requests(Route::OpenChannel).size(), opens);
  // "elastic_x" is a regular name; "elastic" opened as elastic is looked up, never opened.
  EXPECT_TRUE(open("elastic_x").has_value());
  service.set_channel("elastic");
  auto e1 = open("elastic", true);
  ASSERT_TRUE(e1.has_value()) << e1.error().fmt_debug();
  EXPECT_EQ(e1->result.next_continuation_token, "");
  // A cached elastic channel comes back as the same object, with the status cache's status.
  auto again = runtime->handle().spawn(
      [c = client, cb = callback] { return c->open_channel("elastic", std::nullopt, cb, true); });
  auto e2 = step_until_done(again);
  ASSERT_TRUE(e2.has_value()) << e2.error().fmt_debug();
  EXPECT_EQ(e2->channel.get(), e1->channel.get());
  EXPECT_EQ(e2->result.channel_status.channel_name, "elastic");
  EXPECT_EQ(service.requests(Route::OpenChannel).size(), opens + 1);
}

// Right after an open, the channel's status is the open's answer, at once: also when the status
// cache last heard from the service that the channel did not exist (the host asked before it
// opened the channel). The next pass then reports what the service holds, and a channel the
// service does not report (this fake lists no channel it opened) is missing again.
TEST_F(IngestClientTest, AnOpenMakesTheChannelsStatusKnownAtOnce) {
  create_ok();
  auto asked = runtime->handle().spawn([c = client] { return c->get_channel_statuses({"ch"}); });
  auto before_open = step_until_done(asked);
  ASSERT_TRUE(before_open.has_value()) << before_open.error().fmt_debug();
  EXPECT_EQ(before_open->at("ch").status_code, "ERR_CHANNEL_DOES_NOT_EXIST_OR_NOT_AUTHORIZED");

  auto opened = open("ch");
  ASSERT_TRUE(opened.has_value()) << opened.error().fmt_debug();
  const std::size_t passes = service.requests(Route::BulkStatus).size();
  auto status = run([ch = opened->channel] { return ch->get_channel_status(); });
  ASSERT_TRUE(status.has_value()) << status.error().fmt_debug();
  EXPECT_EQ(status->channel_name, "ch");
  EXPECT_EQ(status->last_committed_offset_token, "tok");
  EXPECT_EQ(status->rows_parsed, 3);

  ASSERT_TRUE(eventually([&] {
    clock->advance(1s);
    auto after = run([ch = opened->channel] { return ch->get_channel_status(); });
    return !after && after.error().is<errors::ChannelNotFound>();
  }));
  EXPECT_GT(service.requests(Route::BulkStatus).size(), passes);
}

TEST_F(IngestClientTest, TwoConcurrentOpensOfOneNameReachTheServiceOnce) {
  create_ok();
  service.hold(Route::OpenChannel);
  auto a = runtime->handle().spawn(
      [c = client, cb = callback] { return c->open_channel("ch", std::nullopt, cb, false); });
  auto b = runtime->handle().spawn(
      [c = client, cb = callback] { return c->open_channel("ch", std::nullopt, cb, false); });
  ASSERT_TRUE(server->wait_for_requests(server->request_count() + 0));
  ASSERT_TRUE(eventually([&] { return !service.requests(Route::OpenChannel).empty(); }));
  ASSERT_TRUE(testing::wait_runtime_idle(runtime->handle()));
  EXPECT_EQ(service.requests(Route::OpenChannel).size(), 1u);
  server->release_held();
  auto ra = a.join_blocking();
  auto rb = b.join_blocking();
  EXPECT_NE(ra.has_value(), rb.has_value());
  const auto& failed = ra.has_value() ? rb : ra;
  EXPECT_EQ(failed.error().kind(), ErrorKind::ChannelAlreadyExists);
  EXPECT_EQ(service.requests(Route::OpenChannel).size(), 1u);
}

TEST_F(IngestClientTest, UncommittedConflictIsRetriedThenReopenedOnce) {
  create_ok();
  service.fail(Route::OpenChannel, 409, "err_channel_has_uncommitted_data");
  auto task = runtime->handle().spawn(
      [c = client, cb = callback] { return c->open_channel("ch", std::string("7"), cb, false); });
  auto r = step_until_done(task);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::NvApiUserError) << r.error().fmt_debug();
  auto puts = service.requests(Route::OpenChannel);
  // Conflicts retried with fail_on_uncommitted_rows=true until the budget is spent, then exactly
  // one forced re-open, whose 409 is final.
  ASSERT_GE(puts.size(), 2u);
  for (std::size_t i = 0; i + 1 < puts.size(); ++i) {
    EXPECT_EQ(puts[i].body, R"({"offset_token":"7","fail_on_uncommitted_rows":true})");
  }
  EXPECT_EQ(puts.back().body, R"({"offset_token":"7","fail_on_uncommitted_rows":false})");
}

TEST_F(IngestClientTest, DropCachedAndUncached) {
  create_ok();
  auto ch = open("ch1");
  ASSERT_TRUE(ch.has_value());
  EXPECT_TRUE(run([c = client] { return c->drop_channel("ch1"); }).has_value());
  EXPECT_EQ(service.requests(Route::DropChannel).size(), 1u);
  EXPECT_FALSE(ch->channel->get_channel_inner().has_value());
  // Not cached any more: the client sends the drop itself.
  EXPECT_TRUE(run([c = client] { return c->drop_channel("ch1"); }).has_value());
  EXPECT_EQ(service.requests(Route::DropChannel).size(), 2u);
  auto elastic = run([c = client] { return c->drop_channel("ELASTIC"); });
  ASSERT_FALSE(elastic.has_value());
  EXPECT_EQ(elastic.error().message(),
            "Cannot drop elastic channel 'ELASTIC'. Close the client instead.");
  service.fail(Route::DropChannel, 400);
  LogCapture logs;
  auto refused = run([c = client] { return c->drop_channel("other"); });
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(logs.contains("Failed to drop channel DB.SCH.PIPE.client.other, err="));
}

TEST_F(IngestClientTest, StatusQueryChecksAndFillsMissingChannels) {
  create_ok();
  struct Case {
    std::size_t count;
    std::string code;
  };
  const Case kCases[] = {{0, "empty_channel_names"}, {1001, "ERR_GET_CHANNEL_STATUS_TOO_MANY_CHANNELS"}};
  for (const auto& c : kCases) {
    std::vector<std::string> names(c.count, "n");
    auto r = run([cl = client, names] { return cl->get_channel_statuses(names); });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().get_if<errors::InvalidRequest>()->error_code, c.code);
  }
  service.set_channel("known");
  auto q = runtime->handle().spawn(
      [c = client] { return c->get_channel_statuses({"known", "unknown", "known"}); });
  auto r = step_until_done(q);
  ASSERT_TRUE(r.has_value()) << r.error().fmt_debug();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ(r->at("known").last_committed_offset_token, "tok");
  const ChannelStatus& missing = r->at("unknown");
  EXPECT_EQ(missing.status_code, "ERR_CHANNEL_DOES_NOT_EXIST_OR_NOT_AUTHORIZED");
  EXPECT_EQ(missing.database_name, "");
  EXPECT_GT(missing.last_refreshed_on_ms, 0u);
}

// A host call under way as the client's close begins (one that keeps meeting 503s, or one whose
// answer the service holds) ends with the closed error without the clock moving: no back-off,
// gate or cache wait keeps it, its attempt on the wire is taken off, and nothing of the client
// reaches the service after the close returned, however far the clock then moves. The error says
// what the call's attempts reached: an attempt on the wire may have opened (or dropped) the
// channel; one stopped in its back-off after 503s says that none was carried out; a wait that
// sent nothing (a second open of the name at its gate, a cached elastic channel's status, a
// status query waiting for the cache's pass) carries no cause.
TEST_F(IngestClientTest, AClientsCloseEndsItsCallsUnderWayAndNothingGoesOutAfterIt) {
  using Call = std::function<asio::awaitable<Result<void>>(std::shared_ptr<IngestClient>)>;
  auto opening = [](std::string name, bool elastic) -> Call {
    return [name, elastic](std::shared_ptr<IngestClient> c) -> asio::awaitable<Result<void>> {
      auto r = co_await c->open_channel(name, std::nullopt, std::make_shared<NullCallback>(),
                                        elastic);
      if (!r) co_return std::unexpected(std::move(r).error());
      co_return Result<void>{};
    };
  };
  const Call dropping = [](std::shared_ptr<IngestClient> c) { return c->drop_channel("ch"); };
  const Call asking = [](std::shared_ptr<IngestClient> c) -> asio::awaitable<Result<void>> {
    auto r = co_await c->get_channel_statuses({"ch"});
    if (!r) co_return std::unexpected(std::move(r).error());
    co_return Result<void>{};
  };
  const std::string busy_open =
      "The call was under way when the client was closed: the open was stopped by the client's "
      "close before the service answered it; none of its attempts was carried out; its last "
      "attempt failed: HTTP request failed with a retryable error for API open_channel. HTTP 503";
  struct Case {
    std::string name;
    Route route;
    bool hold;  // the service holds its answers to the route, else answers each with 503
    bool wait_for_flush;
    std::vector<Call> calls;       // in this order, each once the one before reached its wait
    std::vector<std::string> says;  // in each call's error; empty: the plain closed error
    // The call waits for the status cache's pass, which runs on the clock.
    bool paced = false;
    bool cached_elastic = false;  // an elastic "ch" is open and its status left the cache
  };
  const Case cases[] = {
      {"open, 503", Route::OpenChannel, false, false, {opening("ch", false)}, {busy_open}},
      {"open on the wire, and a second open of the name at its gate", Route::OpenChannel, true,
       true, {opening("ch", false), opening("ch", false)},
       {"The call was under way when the client was closed: the open was stopped by the "
        "client's close before the service answered it; its attempt under way had gone out, so "
        "the service may have opened the channel, and so taken the name over from a channel "
        "another client holds",
        ""}},
      {"elastic open, 503", Route::BulkStatus, false, true, {opening("ch", true)},
       {"the channel status query was stopped by the client's close before the service answered "
        "it; its last attempt failed: HTTP request failed with a retryable error for API "
        "get_channel_status_batch. HTTP 503"}},
      {"elastic open of a cached channel waiting for its status", Route::BulkStatus, false, false,
       {opening("ch", true)}, {""}, true, true},
      {"drop by name, 503", Route::DropChannel, false, true, {dropping},
       {"the drop was stopped by the client's close before the service answered it; none of its "
        "attempts was carried out; its last attempt failed: HTTP request failed with a retryable "
        "error for API drop_channel. HTTP 503"}},
      {"drop by name on the wire", Route::DropChannel, true, false, {dropping},
       {"the drop was stopped by the client's close before the service answered it; its attempt "
        "under way had gone out, so the service may have dropped the channel"}},
      {"status query waiting for a pass that meets 503s", Route::BulkStatus, false, false,
       {asking}, {""}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    create_ok();
    std::optional<OpenedChannel> cached;
    if (c.cached_elastic) {
      service.set_channel("ch");
      auto opened = open("ch", true);
      ASSERT_TRUE(opened.has_value()) << opened.error().fmt_debug();
      cached = *std::move(opened);
      // Nobody asks for the channel's status: the cache lets the open's go after its idle window.
      for (int i = 0; i < 4; ++i) {
        clock->advance(1s);
        ASSERT_TRUE(testing::wait_runtime_idle(runtime->handle()));
      }
    }
    if (c.hold) {
      service.hold(c.route);
    } else {
      service.fail(c.route, 503, "ERR_BUSY");
    }
    std::vector<TaskHandle<Result<void>>> calls;
    for (const auto& call : c.calls) {
      const std::size_t sent = service.requests(c.route).size();
      calls.push_back(runtime->handle().spawn(call(client)));
      if (calls.size() == 1) {
        // A wait on the status cache sends nothing itself: the cache's next pass, a second on,
        // asks for the channel.
        auto reached = [&] { return service.requests(c.route).size() > sent; };
        ASSERT_TRUE(c.paced ? step_until(reached) : eventually(reached));
      }
      // In its back-off, waiting for its answer, at the gate or for the cache.
      ASSERT_TRUE(testing::wait_runtime_idle(runtime->handle()));
    }
    const std::size_t before_close = server->request_count();
    const std::size_t route_before = service.requests(c.route).size();
    auto closed = run([cl = client, w = c.wait_for_flush] { return cl->close({.wait_for_flush = w}); });
    ASSERT_TRUE(closed.has_value()) << closed.error().fmt_debug();
    const std::size_t after_close = server->request_count();
    for (std::size_t i = 0; i < calls.size(); ++i) {
      ASSERT_TRUE(eventually([&] { return calls[i].is_finished(); })) << "call " << i;
      auto ended = calls[i].join_blocking();
      ASSERT_FALSE(ended.has_value()) << "call " << i;
      EXPECT_EQ(ended.error().kind(), ErrorKind::ClosedClientError) << ended.error().fmt_debug();
      const auto* closed_error = ended.error().get_if<errors::ClosedClientError>();
      ASSERT_NE(closed_error, nullptr);
      if (c.says[i].empty()) {
        EXPECT_EQ(closed_error->source_error, nullptr) << ended.error().fmt_display();
      } else {
        EXPECT_THAT(ended.error().fmt_display(), HasSubstr(c.says[i]));
      }
    }
    // The route's requests that went out were there before the close; the close itself sends
    // nothing on it, and nothing reaches the service once it returned, answers let go included.
    EXPECT_EQ(service.requests(c.route).size(), route_before);
    server->release_held();
    for (int i = 0; i < 120; ++i) {
      clock->advance(60s);
      ASSERT_TRUE(testing::wait_runtime_idle(runtime->handle()));
    }
    EXPECT_EQ(server->request_count(), after_close) << before_close << " before the close";
    service.heal(c.route);
    service.stop_holding(c.route);
    cached.reset();
    client.reset();
    EXPECT_TRUE(alive_reaches(baseline)) << alive() << " tasks alive, " << baseline << " before";
  }
}

TEST_F(IngestClientTest, FlushWaitAggregatesChannelFailures) {
  create_ok();
  EXPECT_TRUE(run([c = client] { return c->wait_for_flush(std::nullopt); }).has_value());
  ASSERT_TRUE(open("ch1").has_value());
  service.set_channel("elastic");
  ASSERT_TRUE(open("elastic", true).has_value());
  LogCapture logs;
  auto r = run([c = client] { return c->wait_for_flush(5s); });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::Fatal);
  EXPECT_THAT(r.error().message(), HasSubstr("Failed to flush 1 out of 2 channels: {\"elastic\": "));
  EXPECT_TRUE(logs.contains("Starting wait_for_flush for 2 channels with timeout: Some(5s)"));
}

}  // namespace
}  // namespace nv

namespace nv {
namespace {

TEST_F(IngestClientTest, ClosingAnOldChannelNeverEvictsANewerOneOfTheSameName) {
  create_ok();
  auto old_channel = open("ch1");
  ASSERT_TRUE(old_channel.has_value());
  auto cache = client->get_client_inner().value()->channel_cache();
  // The old channel leaves the cache (as after a failed-then-retried close elsewhere) and a new
  // channel of the same name is opened.
  ASSERT_TRUE(cache->remove_channel(*old_channel->channel));
  auto newer = open("ch1");
  ASSERT_TRUE(newer.has_value()) << newer.error().fmt_debug();
  // (The channel reports that its own entry was gone; what matters is the newer entry.)
  (void)run([ch = old_channel->channel] { return ch->close({}); });
  EXPECT_EQ(cache->get_channel("ch1").get(), newer->channel.get());
  EXPECT_FALSE(cache->remove_channel(*old_channel->channel));
  // Inserting under a taken name is refused and keeps the first entry.
  auto dup = cache->insert_channel("ch1", old_channel->channel);
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().kind(), ErrorKind::ChannelAlreadyExists);
  EXPECT_EQ(cache->get_channel("ch1").get(), newer->channel.get());
}

TEST_F(IngestClientTest, CloseClosesEveryChannelAndRefusesNewOnes) {
  create_ok();
  auto a = open("a");
  auto b = open("b");
  service.set_channel("elastic");
  auto e = open("elastic", true);
  ASSERT_TRUE(a.has_value() && b.has_value() && e.has_value());
  LogCapture logs;
  auto closed = run([c = client] { return c->close({.wait_for_flush = true}); });
  ASSERT_TRUE(closed.has_value()) << closed.error().fmt_debug();
  EXPECT_TRUE(logs.contains("Starting close_for_all for 3 channels with wait_for_flush=true"));
  EXPECT_TRUE(logs.contains("Successfully closed all 3 channels for client=DB.SCH.PIPE.client"));
  EXPECT_FALSE(a->channel->get_channel_inner().has_value());
  EXPECT_FALSE(b->channel->get_channel_inner().has_value());
  EXPECT_TRUE(service.requests(Route::DropChannel).empty());
  auto reopen = open("c");
  ASSERT_FALSE(reopen.has_value());
  EXPECT_EQ(reopen.error().kind(), ErrorKind::ClosedClientError);
  // An elastic channel closed with its client says why it is closed.
  auto appended = e->channel->append_rows(Chunk{'{', '}'}, 1, std::nullopt, std::nullopt, true);
  ASSERT_FALSE(appended.has_value());
  EXPECT_EQ(appended.error().message(),
            "Elastic channel '" + e->channel->identifier_text() +
                "' is closed because the client was closed.");
  e.value().channel.reset();
  a.value().channel.reset();
  b.value().channel.reset();
  EXPECT_TRUE(alive_reaches(baseline)) << alive() << " tasks alive, " << baseline << " before";
}

}  // namespace
}  // namespace nv

namespace nv {
namespace {

TEST_F(IngestClientTest, CreationPerAuthorizationType) {
  ConfigProperties oauth = props;
  oauth.erase("personal_access_token");
  oauth["authorization_type"] = "oauth";
  oauth["oauth_client_id"] = "id";
  oauth["oauth_client_secret"] = "secret";
  struct Case {
    std::string name;
    ConfigProperties props;
    std::optional<Route> refused;
    std::optional<ErrorKind> want;  // none: created
    std::size_t oauth_requests;
  };
  ConfigProperties blank = oauth;
  blank["oauth_token_endpoint"] = "   ";
  const Case kCases[] = {
      {"pat", props, std::nullopt, std::nullopt, 0},
      {"oauth", oauth, std::nullopt, std::nullopt, 1},
      {"oauth refused", oauth, Route::OAuthToken, ErrorKind::AuthTokenError, 1},
      {"oauth blank endpoint", blank, std::nullopt, ErrorKind::ConfigError, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::size_t before = service.requests(Route::OAuthToken).size();
    if (c.refused) service.fail(*c.refused, 400);
    props = c.props;
    auto r = create();
    if (c.want) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), *c.want) << r.error().fmt_debug();
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().fmt_debug();
      ASSERT_TRUE(run([cl = r->first] { return cl->close({}); }).has_value());
    }
    EXPECT_EQ(service.requests(Route::OAuthToken).size() - before, c.oauth_requests);
    EXPECT_TRUE(alive_reaches(baseline)) << alive() << " tasks alive, " << baseline << " before";
    if (c.refused) service.heal(*c.refused);
  }
}

using testing::open_descriptors;

// A host that opens a thousand channels at once makes the client open as many connections as it
// may; once every channel is closed and the client has nothing to send, those connections are
// closed again down to a small floor, while the client stays open. Before, every connection of
// the burst stayed open until the client closed: hundreds of descriptors for an idle client.
TEST_F(IngestClientTest, ConnectionsOfAThousandClosedChannelsAreGivenBack) {
  constexpr int kChannels = 1000;
  http.pool_idle_timeout = 1s;  // real time: the engines' idle timers are not on the test clock
  // A burst this large can meet the loopback server's queue: an open retried after a transport
  // failure waits out its back-off on the test clock, which the waits below move on.
  props["mgmt_retry_total_backoff_seconds"] = "600";
  const std::size_t before = open_descriptors();
  create_ok();
  // An open may still fail when the loopback server closes a kept connection just as the
  // request goes out on it (its idle limit is a second): what matters here is that the burst
  // used many connections, and that they are given back.
  std::vector<std::shared_ptr<Channel>> channels = open_burst(kChannels);
  const std::size_t peak = open_descriptors();
  ASSERT_GT(peak, before + 40) << "the burst opened too few connections to show the bound";
  EXPECT_GE(channels.size(), static_cast<std::size_t>(kChannels) / 2);
  std::vector<TaskHandle<Result<void>>> closes;
  for (const auto& channel : channels) {
    closes.push_back(runtime->handle().spawn(
        [channel] { return channel->close({}); }));
  }
  for (auto& close : closes) {
    auto r = step_until_done(close);
    ASSERT_TRUE(r.has_value()) << r.error().fmt_debug();
  }
  channels.clear();
  // Polled for up to ten seconds: the engines close what they hold a second after going idle.
  bool back = false;
  for (int i = 0; i < 2000 && !back; ++i) {
    back = open_descriptors() <= before + 40;
    if (!back) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(back) << open_descriptors() << " descriptors open, " << before << " before, "
                    << peak << " at the peak";
  ASSERT_TRUE(run([c = client] { return c->close({}); }).has_value());
}

TEST_F(IngestClientTest, TheLastClientToGoHandsTheFreedMemoryBack) {
  const std::uint64_t before = idle_memory_releases();
  create_ok();
  auto second = create();
  ASSERT_TRUE(second.has_value()) << second.error().fmt_debug();
  ASSERT_TRUE(run([c = client] { return c->close({}); }).has_value());
  ASSERT_TRUE(testing::wait_runtime_idle(runtime->handle()));
  EXPECT_EQ(idle_memory_releases(), before) << "handed back while a client was still open";
  // The last one, released without close.
  second->first.reset();
  EXPECT_TRUE(eventually([&] { return idle_memory_releases() == before + 1; }));
  ASSERT_TRUE(testing::wait_runtime_idle(runtime->handle()));
  EXPECT_EQ(idle_memory_releases(), before + 1);
  // Another client comes and goes: handed back once more.
  create_ok();
  ASSERT_TRUE(run([c = client] { return c->close({}); }).has_value());
  EXPECT_TRUE(eventually([&] { return idle_memory_releases() == before + 2; }));
  // An HTTP engine that outlives the last client holds the hand-back until its connections and
  // buffers are freed too.
  auto engine = HttpClient::create(runtime->handle(), http);
  ASSERT_TRUE(engine.has_value()) << engine.error().fmt_debug();
  create_ok();
  ASSERT_TRUE(run([c = client] { return c->close({}); }).has_value());
  client.reset();
  ASSERT_TRUE(testing::wait_runtime_idle(runtime->handle()));
  EXPECT_EQ(idle_memory_releases(), before + 2) << "handed back while an engine was alive";
  engine->reset();
  EXPECT_TRUE(eventually([&] { return idle_memory_releases() == before + 3; }));
}

TEST_F(IngestClientTest, AnOpenClientHandsMemoryBackOnceItsChannelsStopClosing) {
  create_ok();
  const std::uint64_t before = memory_hand_backs_after_closes();
  const auto settled = [&] { return testing::wait_runtime_idle(runtime->handle()); };
  // Moves the clock a second at a time (the client's other tasks sleep on it too) until the
  // hand-backs reach `want`; the seconds it took, or 0 when a minute passed without.
  const auto seconds_until_hand_back = [&](std::uint64_t want) {
    for (int seconds = 1; seconds <= 60; ++seconds) {
      clock->advance(1s);
      EXPECT_TRUE(settled());
      if (memory_hand_backs_after_closes() >= want) return seconds;
    }
    return 0;
  };
  const auto open_and_close = [&](const std::string& name) {
    auto opened = open(name);
    ASSERT_TRUE(opened.has_value()) << opened.error().fmt_debug();
    auto closed = run([c = opened->channel] { return c->close({}); });
    ASSERT_TRUE(closed.has_value()) << closed.error().fmt_debug();
  };
  const int quiet = static_cast<int>(ClientInner::kHandBackQuietPeriod.count());

  // Channels opened, appended to and closed, then nothing closes.
  std::vector<std::shared_ptr<Channel>> channels;
  for (int i = 0; i < 20; ++i) {
    auto opened = open(fmt::format("ch{}", i));
    ASSERT_TRUE(opened.has_value()) << opened.error().fmt_debug();
    ASSERT_TRUE(opened->channel->append_rows(Chunk{'{', '}'}, 1, "0", "0", false).has_value());
    channels.push_back(opened->channel);
  }
  for (const auto& channel : channels) {
    ASSERT_TRUE(run([channel] { return channel->close({}); }).has_value());
  }
  channels.clear();
  ASSERT_TRUE(settled());
  EXPECT_EQ(memory_hand_backs_after_closes(), before);
  const int first = seconds_until_hand_back(before + 1);
  EXPECT_GE(first, quiet) << "handed back before the quiet period";
  EXPECT_LE(first, quiet + 2);
  EXPECT_FALSE(client->is_closed());
  // Once per run of closes: the next quiet periods hand nothing back again.
  EXPECT_EQ(seconds_until_hand_back(before + 2), 0);

  // A close within the quiet period starts it again.
  open_and_close("late1");
  for (int i = 0; i < quiet - 2; ++i) {
    clock->advance(1s);
    ASSERT_TRUE(settled());
  }
  open_and_close("late2");
  ASSERT_TRUE(settled());
  const int again = seconds_until_hand_back(before + 2);
  EXPECT_GE(again, quiet) << "the later close did not restart the quiet period";
  EXPECT_LE(again, quiet + 2);

  // The client still works; its close stops the task, so later closes hand nothing back.
  open_and_close("after");
  ASSERT_TRUE(run([c = client] { return c->close({}); }).has_value());
  EXPECT_EQ(seconds_until_hand_back(before + 3), 0);
}

// The connections a burst of opens left in the client's HTTP engines go when the client hands
// memory back after the channels closed, not when the engines' idle time (90 s) ends.
TEST_F(IngestClientTest, TheHandBackAfterClosesLetsTheBurstsConnectionsGo) {
  constexpr int kChannels = 48;
  const std::size_t before = open_descriptors();
  create_ok();
  const std::uint64_t hand_backs = memory_hand_backs_after_closes();
  std::vector<std::shared_ptr<Channel>> channels = open_burst(kChannels, before + 40);
  ASSERT_GT(open_descriptors(), before + 40) << "the burst opened too few connections";
  for (const auto& channel : channels) {
    ASSERT_TRUE(run([channel] { return channel->close({}); }).has_value());
  }
  channels.clear();
  ASSERT_TRUE(testing::wait_runtime_idle(runtime->handle()));
  ASSERT_EQ(memory_hand_backs_after_closes(), hand_backs);
  EXPECT_GT(open_descriptors(), before + 40) << "let go before the hand-back";
  for (int i = 0; i < 20 && memory_hand_backs_after_closes() == hand_backs; ++i) {
    clock->advance(1s);
    ASSERT_TRUE(testing::wait_runtime_idle(runtime->handle()));
  }
  ASSERT_GT(memory_hand_backs_after_closes(), hand_backs);
  EXPECT_TRUE(eventually([&] { return open_descriptors() <= before + 40; }))
      << open_descriptors() << " descriptors open, " << before << " before";
  ASSERT_TRUE(run([c = client] { return c->close({}); }).has_value());
}

// A channel closing every few seconds, each within the quiet period of the one before, defers
// the hand-back no further than the longest delay after the first close of the run; the closes
// that go on make a new run, handed back as late again.
TEST_F(IngestClientTest, ClosesThatKeepComingDeferTheHandBackOnlySoLong) {
  create_ok();
  const std::uint64_t before = memory_hand_backs_after_closes();
  const int quiet = static_cast<int>(ClientInner::kHandBackQuietPeriod.count());
  const int longest = static_cast<int>(ClientInner::kHandBackLongestDelay.count());
  const int every = quiet - 6;
  ASSERT_GT(every, 0);
  std::vector<int> handed_back_at;  // seconds after the first close
  for (int second = 0; second <= 2 * longest + 2 * every; ++second) {
    if (second % every == 0) {
      auto opened = open(fmt::format("ch{}", second));
      ASSERT_TRUE(opened.has_value()) << opened.error().fmt_debug();
      ASSERT_TRUE(opened->channel->append_rows(Chunk{'{', '}'}, 1, "0", "0", false).has_value());
      ASSERT_TRUE(run([c = opened->channel] { return c->close({}); }).has_value());
    }
    ASSERT_TRUE(testing::wait_runtime_idle(runtime->handle()));
    if (memory_hand_backs_after_closes() > before + handed_back_at.size()) {
      handed_back_at.push_back(second);
    }
    clock->advance(1s);
  }
  // The first close of the second run is the first one after the first hand-back.
  const int second_run = longest + every - longest % every;
  EXPECT_EQ(handed_back_at, (std::vector<int>{longest, second_run + longest}));
  ASSERT_TRUE(run([c = client] { return c->close({}); }).has_value());
}

// A client whose callback thread cannot start (threads exhausted) is refused at creation with the
// system's reason, before it asks the service anything, and leaves nothing running: none of its
// channels could have told its host which rows were committed.
TEST_F(IngestClientTest, ACallbackThreadThatCannotStartFailsTheCreationBeforeAnyRequest) {
  start_callback_thread = [](std::function<void()>) {
    return std::make_error_code(std::errc::resource_unavailable_try_again);
  };
  auto r = create();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().fmt_display(),
            IngestError::fatal("Failed to start the thread that calls the host back: Resource "
                               "temporarily unavailable")
                .fmt_display());
  EXPECT_EQ(server->request_count(), 0u);
  EXPECT_TRUE(alive_reaches(baseline)) << alive() << " tasks alive, " << baseline << " before";
}

// The threads of this process.
std::size_t process_threads() {
  const std::filesystem::directory_iterator tasks("/proc/self/task");
  return static_cast<std::size_t>(std::distance(tasks, std::filesystem::directory_iterator()));
}

// Where the hosts of a test's channels were called back, and the gate their completions wait at
// (a host whose callback blocks) until the test opens it.
struct HostThreads {
  std::atomic<bool> open{true};
  Mutex mu;
  std::set<std::thread::id> seen NV_GUARDED_BY(mu);
  int on_workers NV_GUARDED_BY(mu) = 0;

  void note() {
    MutexLock lock(mu);
    seen.insert(std::this_thread::get_id());
    if (on_runtime_thread()) ++on_workers;
  }
  std::size_t count() {
    MutexLock lock(mu);
    return seen.size();
  }
  int workers() {
    MutexLock lock(mu);
    return on_workers;
  }
};

// One channel's ledger (LedgerCallback), called back through a shared gate.
class GatedLedger final : public FuturesCallback {
 public:
  explicit GatedLedger(std::shared_ptr<HostThreads> threads) : threads_(std::move(threads)) {}
  Result<void> mark_complete(std::span<const std::int64_t> ranges,
                             const Result<void>& result) override {
    while (!threads_->open.load()) std::this_thread::sleep_for(1ms);
    threads_->note();
    return ledger.mark_complete(ranges, result);
  }
  Result<void> invalidate_all_pending_futures(const IngestError& error) override {
    threads_->note();
    return ledger.invalidate_all_pending_futures(error);
  }
  LedgerCallback ledger;

 private:
  std::shared_ptr<HostThreads> threads_;
};

// Answers every row insert, and counts them by channel.
struct RowInserts {
  Mutex mu;
  std::map<std::string, int> by_channel NV_GUARDED_BY(mu);

  std::optional<testing::ScriptedResponse> answer(const testing::RecordedRequest& r) {
    if (!r.path.ends_with("/rows")) return std::nullopt;
    const std::string path = r.path.substr(0, r.path.size() - 5);
    {
      MutexLock lock(mu);
      ++by_channel[path.substr(path.rfind('/') + 1)];
    }
    return testing::ScriptedResponse{.status = 200, .body = R"({"next_continuation_token":""})"};
  }
  int of(const std::string& channel) {
    MutexLock lock(mu);
    return by_channel[channel];
  }
};

// Every channel of a client calls its host back on the client's callback thread: a thousand
// elastic channels, each of which has completed a request, run on as many threads as one.
TEST_F(IngestClientTest, AThousandElasticChannelsCallTheirHostsBackOnTheClientsThread) {
  constexpr int kChannels = 1000;
  constexpr std::size_t kSlack = 8;  // the loopback server's and the HTTP engines' own
  auto inserts = std::make_shared<RowInserts>();
  server->set_handler([this, inserts](const testing::RecordedRequest& r) {
    if (auto rows = inserts->answer(r)) return *rows;
    return service.answer(r);
  });
  for (int i = 0; i < kChannels; ++i) service.set_channel(fmt::format("el{}", i));
  create_ok();
  auto threads = std::make_shared<HostThreads>();
  std::vector<std::shared_ptr<GatedLedger>> hosts;
  std::vector<std::shared_ptr<Channel>> channels;
  auto completed = [&] {
    std::size_t n = 0;
    for (const auto& h : hosts) n += h->ledger.acked().size();
    return n;
  };
  std::size_t with_one = 0;
  for (int i = 0; i < kChannels; ++i) {
    hosts.push_back(std::make_shared<GatedLedger>(threads));
    auto c = client;
    auto opened = run([c, host = hosts.back(), i] {
      return c->open_channel(fmt::format("el{}", i), std::nullopt, host, true);
    });
    ASSERT_TRUE(opened.has_value()) << opened.error().fmt_debug();
    channels.push_back(opened->channel);
    auto id = opened->channel->append_rows(Chunk{'{', '}'}, 1, std::nullopt, std::nullopt, true);
    ASSERT_TRUE(id.has_value()) << id.error().fmt_debug();
    hosts.back()->ledger.issued(static_cast<std::int64_t>(**id));
    ASSERT_TRUE(opened->channel->initiate_flush());
    if (i == 0) {
      ASSERT_TRUE(step_until([&] { return completed() == 1; }));
      with_one = process_threads();
    }
  }
  ASSERT_TRUE(step_until([&] { return completed() == kChannels; }))
      << completed() << " of " << kChannels << " completed";
  EXPECT_LE(process_threads(), with_one + kSlack) << with_one << " threads with one channel";
  EXPECT_EQ(threads->count(), 1u);
  EXPECT_EQ(threads->workers(), 0);
  ASSERT_TRUE(run([c = client] { return c->close({}); }).has_value());
}

// Hosts whose callbacks take no completions (ten block until the test lets them go) hold back
// only their own channels' appends that wait for completion, refused as saturated once a
// channel's host has not taken the completions of 1,024 batches: the runtime never waits for a
// host, so another channel's rows go on reaching the service, and an open and a status query
// answer within a second. Once the hosts take their completions, every request that was accepted
// completes, once, and none is reported failed.
TEST_F(IngestClientTest, HostsThatTakeNoCompletionsHoldBackOnlyTheirOwnWaitingAppends) {
  constexpr int kBlocked = 10;
  auto inserts = std::make_shared<RowInserts>();
  server->set_handler([this, inserts](const testing::RecordedRequest& r) {
    if (auto rows = inserts->answer(r)) return *rows;
    return service.answer(r);
  });
  for (int i = 0; i < kBlocked; ++i) service.set_channel(fmt::format("blocked{}", i));
  create_ok();
  auto threads = std::make_shared<HostThreads>();
  threads->open = false;
  std::vector<std::shared_ptr<GatedLedger>> hosts;
  std::vector<std::shared_ptr<Channel>> channels;
  for (int i = 0; i < kBlocked; ++i) {
    hosts.push_back(std::make_shared<GatedLedger>(threads));
    auto c = client;
    auto opened = run([c, host = hosts.back(), i] {
      return c->open_channel(fmt::format("blocked{}", i), std::nullopt, host, true);
    });
    ASSERT_TRUE(opened.has_value()) << opened.error().fmt_debug();
    channels.push_back(opened->channel);
  }
  auto plain = open("plain");
  ASSERT_TRUE(plain.has_value()) << plain.error().fmt_debug();

  // One append a batch on each blocked channel, until the channel refuses one.
  std::vector<std::string> ended(kBlocked);
  std::vector<std::size_t> accepted(kBlocked, 0);
  std::vector<std::thread> hosts_appending;
  for (int i = 0; i < kBlocked; ++i) {
    hosts_appending.emplace_back([&, i] {
      const std::string name = fmt::format("blocked{}", i);
      for (;;) {
        auto id = channels[i]->append_rows(Chunk{'{', '}'}, 1, std::nullopt, std::nullopt, true);
        if (!id) {
          ended[i] = std::string(id.error().error_code());
          return;
        }
        hosts[i]->ledger.issued(static_cast<std::int64_t>(**id));
        ++accepted[i];
        if (!channels[i]->initiate_flush()) {
          ended[i] = "flush kick refused";
          return;
        }
        if (!eventually([&] { return inserts->of(name) == static_cast<int>(accepted[i]); })) {
          ended[i] = "the insert never reached the service";
          return;
        }
      }
    });
  }
  for (auto& t : hosts_appending) t.join();
  for (int i = 0; i < kBlocked; ++i) {
    EXPECT_EQ(ended[i], "ReceiverSaturated") << i;
    EXPECT_GE(accepted[i], CompletionQueue::kDefaultCapacity) << i;
  }

  // Meanwhile, each within a second.
  const auto second = 1000ms;
  ASSERT_TRUE(plain->channel->append_rows(Chunk{'{', '}'}, 1, "0", "0", false).has_value());
  ASSERT_TRUE(plain->channel->initiate_flush());
  EXPECT_TRUE(eventually([&] { return inserts->of("plain") == 1; }, second))
      << "another channel's rows did not reach the service";
  auto late = runtime->handle().spawn([c = client] {
    return c->open_channel("late", std::nullopt, nullptr, false);
  });
  EXPECT_TRUE(eventually([&] { return late.is_finished(); }, second)) << "the open did not answer";
  auto status =
      runtime->handle().spawn([c = client] { return c->get_channel_statuses({"plain"}); });
  const auto asked = std::chrono::steady_clock::now();
  while (!status.is_finished() && std::chrono::steady_clock::now() - asked < second) {
    std::this_thread::sleep_for(5ms);
    clock->advance(1s);  // the status cache's refresh runs on the test clock
  }
  EXPECT_TRUE(status.is_finished()) << "the status query did not answer";

  // The hosts take their completions: every accepted request completes once, none failed.
  threads->open = true;
  for (int i = 0; i < kBlocked; ++i) {
    EXPECT_TRUE(eventually([&] { return hosts[i]->ledger.acked().size() == accepted[i]; }))
        << i << ": " << hosts[i]->ledger.acked().size() << " of " << accepted[i];
    EXPECT_TRUE(hosts[i]->ledger.failed().empty()) << i;
    EXPECT_EQ(hosts[i]->ledger.faults(), 0) << i;
  }
  EXPECT_EQ(threads->workers(), 0);
  // With its completions taken, a channel waits for completion again.
  EXPECT_TRUE(channels[0]->append_rows(Chunk{'{', '}'}, 1, std::nullopt, std::nullopt, true));
  EXPECT_TRUE(late.join_blocking().has_value());
  EXPECT_TRUE(step_until_done(status).has_value());
  ASSERT_TRUE(run([c = client] { return c->close({}); }).has_value());
}

}  // namespace
}  // namespace nv
