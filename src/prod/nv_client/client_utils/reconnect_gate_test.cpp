#include "prod/nv_client/client_utils/reconnect_gate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "prod/nv_client/client_utils/send_with_retry.h"
#include "prod/nv_client/records/channel_records.h"
#include "testing/engine_test.h"
#include "testing/fake_auth_manager.h"
#include "testing/runtime_idle.h"
#include "util/log/log_capture.h"
#include "util/runtime/task.h"
#include "util/time/manual_clock.h"

namespace nv {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using SteadyTime = std::chrono::steady_clock::time_point;
using ::testing::HasSubstr;

constexpr std::string_view kOk = R"({"next_continuation_token":"next"})";
constexpr std::string_view kUrl = "https://Svc.Example:8443/v2/streaming/data/x/rows";

SharedHttpError transport_error(HttpErrorKind kind, std::string text = "x") {
  return std::make_shared<const HttpError>(kind, std::move(text));
}

TEST(ReconnectGateTest, WhatAnAttemptSaysOfItsAddress) {
  struct Case {
    const char* name;
    HttpResult sent;
    ConnectOutcome outcome;
  };
  const Case cases[] = {
      {"an answer of any status", HttpResponse{.status = 503}, ConnectOutcome::Connected},
      {"refused or not resolved", std::unexpected(transport_error(HttpErrorKind::Connect)),
       ConnectOutcome::Unconnected},
      {"handshake reset", std::unexpected(transport_error(HttpErrorKind::Tls)),
       ConnectOutcome::Unconnected},
      {"certificate refused", std::unexpected(transport_error(HttpErrorKind::Certificate)),
       ConnectOutcome::Connected},
      {"connection cut while sending", std::unexpected(transport_error(HttpErrorKind::Send)),
       ConnectOutcome::Connected},
      {"connection cut while reading", std::unexpected(transport_error(HttpErrorKind::Receive)),
       ConnectOutcome::Connected},
      {"timed out", std::unexpected(transport_error(HttpErrorKind::Timeout)),
       ConnectOutcome::Unknown},
      {"cancelled", std::unexpected(transport_error(HttpErrorKind::Cancelled)),
       ConnectOutcome::Unknown},
      {"never formed", std::unexpected(transport_error(HttpErrorKind::InvalidRequest)),
       ConnectOutcome::Unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(connect_outcome(c.sent), c.outcome) << c.name;

  struct Address {
    std::string_view url;
    std::string_view address;
  };
  const Address addresses[] = {
      {kUrl, "https://svc.example:8443"},
      {"http://127.0.0.1:80/a?b=c:d", "http://127.0.0.1:80"},
      {"https://svc.example/v2", "https://svc.example:443"},
      {"HTTP://svc.example?x=1", "http://svc.example:80"},
      {"https://[::1]:9/p", "https://[::1]:9"},
      {"https://[::1]/p", "https://[::1]:443"},
  };
  for (const auto& a : addresses) EXPECT_EQ(service_address(a.url), a.address) << a.url;
}

// A transport whose address refuses every connection until the test changes its mode: then it
// answers 200 at once, or times each attempt out, or holds each attempt until its task is
// aborted. Records the clock's time of every attempt.
class SwitchedTransport final : public HttpTransport {
 public:
  enum class Mode { Refuse, Answer, TimeOut, Hold };
  explicit SwitchedTransport(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

  asio::awaitable<HttpResult> send(HttpRequest) override {
    {
      MutexLock lock(mutex_);
      attempts_.push_back(clock_->now());
    }
    switch (mode_.load()) {
      case Mode::Refuse:
        co_return std::unexpected(transport_error(
            HttpErrorKind::Connect,
            "Couldn't connect to server: Failed to connect to svc.example port 8443: Connection "
            "refused"));
      case Mode::TimeOut:
        co_return std::unexpected(transport_error(HttpErrorKind::Timeout, "Timeout was reached"));
      case Mode::Hold:
        co_await Kick().wait();  // until the task is aborted
        break;
      case Mode::Answer:
        break;
    }
    HttpResponse r;
    r.status = 200;
    r.body.assign(kOk);
    co_return r;
  }
  std::shared_ptr<ReconnectGates> reconnect_gates() const override { return gates_; }

  void set_mode(Mode mode) { mode_.store(mode); }
  std::vector<SteadyTime> attempts() const {
    MutexLock lock(mutex_);
    return attempts_;
  }
  std::size_t attempt_count() const { return attempts().size(); }
  const std::shared_ptr<ReconnectGates>& gates() const { return gates_; }

 private:
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<ReconnectGates> gates_ = ReconnectGates::create("DB.SCH.PIPE.client");
  std::atomic<Mode> mode_{Mode::Refuse};
  mutable Mutex mutex_;
  std::vector<SteadyTime> attempts_ NV_GUARDED_BY(mutex_);
};

class ReconnectGateCallsTest : public testing::EngineTest {
 protected:
  void SetUp() override { runtime->handle().count_task_steps(); }

  // The data back-off of the default settings, without jitter.
  static SharedRetryPolicy backoff(nanoseconds total = seconds(7200)) {
    return std::make_shared<ExponentialBackoff>(seconds(1), 2, seconds(60), total, 0.0f);
  }

  NvApiRequest request(std::string api_name = "insert_rows", SharedRetryPolicy policy = backoff()) {
    NvApiRequest r;
    r.api_name = std::move(api_name);
    r.url = std::string(kUrl);
    r.method = HttpMethod::Post;
    r.body = ApiBody::json("{}");
    r.client = transport;
    r.auth_manager = auth;
    r.retry_policy = std::move(policy);
    r.metrics = NvApiMetrics::empty();
    r.user_agent = "test-agent/1";
    r.clock = clock;
    return r;
  }

  TaskHandle<Result<NvApiReply<NvInsertRowsResponse>>> start(NvApiRequest req) {
    return runtime->handle().spawn(
        [req = std::move(req)]() mutable { return send_with_retry<NvInsertRowsResponse>(req); });
  }

  void idle() { ASSERT_TRUE(testing::wait_runtime_idle(runtime->handle())); }

  // Moves the clock `total` forward in steps of `step`, letting the runtime settle after each.
  void pass_time(nanoseconds total, nanoseconds step = milliseconds(50)) {
    for (nanoseconds gone{0}; gone < total; gone += step) {
      clock->advance(step);
      idle();
    }
  }

  std::shared_ptr<SwitchedTransport> transport = std::make_shared<SwitchedTransport>(clock);
};

// Many calls (one per channel) meet an address that refuses connections: after the burst of
// first attempts, one attempt about every second (0.75 to 1.25 s apart) probes it for all of
// them, and the outage is logged once, with a reminder a minute on; when a probe connects, every
// waiting call goes at once, without waiting for a back-off of its own.
TEST_F(ReconnectGateCallsTest, ManyCallsShareOneProbeAndAllGoWhenItConnects) {
  constexpr std::size_t kCalls = 50;
  LogCapture log(LogLevel::Info);
  std::atomic<std::size_t> backoffs{0};
  std::vector<TaskHandle<Result<NvApiReply<NvInsertRowsResponse>>>> calls;
  for (std::size_t i = 0; i < kCalls; ++i) {
    NvApiRequest req = request();
    req.on_backoff = [&backoffs](const IngestError& e) {
      EXPECT_TRUE(is_unconnected_attempt(e)) << e.fmt_display();
      ++backoffs;
    };
    calls.push_back(start(std::move(req)));
  }
  idle();
  const SteadyTime down_at = clock->now();
  const std::size_t burst = transport->attempt_count();
  EXPECT_GE(burst, 1u);
  EXPECT_LE(burst, kCalls);
  EXPECT_TRUE(transport->gates()->gate(kUrl).is_down());

  pass_time(seconds(65));
  const auto attempts = transport->attempts();
  std::vector<nanoseconds> gaps;
  for (std::size_t i = burst; i < attempts.size(); ++i) {
    gaps.push_back(attempts[i] - attempts[i - 1]);
  }
  // Each probe is due 0.75 to 1.25 s after the last one failed, and is sent at the first step
  // of the clock from then.
  for (const nanoseconds gap : gaps) {
    EXPECT_GE(gap, milliseconds(750));
    EXPECT_LE(gap, milliseconds(1300));
  }
  EXPECT_GE(gaps.size(), 50u);
  EXPECT_LE(gaps.size(), 87u);
  EXPECT_EQ(backoffs.load(), attempts.size());  // every failed attempt, burst and probes alike
  for (auto& call : calls) EXPECT_FALSE(call.is_finished());

  const auto down_lines = log.matching("Its requests wait for it");
  ASSERT_EQ(down_lines.size(), 1u);
  EXPECT_THAT(down_lines[0], HasSubstr(" | WARN | "));
  EXPECT_THAT(down_lines[0],
              HasSubstr("ReconnectGates: https://svc.example:8443 does not take connections: "
                        "Couldn't connect to server: Failed to connect to svc.example port 8443: "
                        "Connection refused. Its requests wait for it, and one of them tries it "
                        "about once a second. client=DB.SCH.PIPE.client"));
  const auto reminders = log.matching("still does not take connections");
  ASSERT_EQ(reminders.size(), 1u);
  EXPECT_THAT(reminders[0], HasSubstr(" requests wait; "));
  // The calls' own retry lines are not written at info: one per call and probe would be many.
  EXPECT_TRUE(log.matching("Failed to execute the request").empty());

  transport->set_mode(SwitchedTransport::Mode::Answer);
  const std::size_t before_up = transport->attempt_count();
  // The next probe connects, and lets every call go at the same instant.
  while (transport->attempt_count() == before_up) {
    ASSERT_LT(clock->now() - down_at, seconds(70));
    clock->advance(milliseconds(50));
    idle();
  }
  const SteadyTime up_at = transport->attempts()[before_up];
  for (auto& call : calls) {
    ASSERT_TRUE(call.is_finished());
    auto result = call.join_blocking();
    ASSERT_TRUE(result.has_value()) << result.error().fmt_display();
  }
  const auto after = transport->attempts();
  EXPECT_EQ(after.size(), before_up + kCalls);
  for (std::size_t i = before_up; i < after.size(); ++i) EXPECT_EQ(after[i], up_at);
  const auto up_lines = log.matching("takes connections again");
  ASSERT_EQ(up_lines.size(), 1u);
  EXPECT_THAT(up_lines[0], HasSubstr("ReconnectGates: https://svc.example:8443 takes connections "
                                     "again after "));
  EXPECT_THAT(up_lines[0], HasSubstr(fmt::format("; {} waiting requests go now.", kCalls - 1)));
  EXPECT_FALSE(transport->gates()->gate(kUrl).is_down());
}

// A call held at the gate still ends as its policy says, and ends at once when its caller
// winds it down; one that has sent nothing ends with the failure the address's last attempt
// met, under its own label and URL.
TEST_F(ReconnectGateCallsTest, HeldCallsEndAtTheirBudgetOrAtOnceWhenWoundDown) {
  // The address is down: a call met it, and waits with its whole budget ahead. The probe goes
  // round the waiting calls, so the calls below may probe too.
  auto first = start(request("get_pipe_info"));
  idle();
  ASSERT_EQ(transport->attempt_count(), 1u);

  struct Case {
    std::string api_name;
    SharedRetryPolicy policy;
    bool wind_down;
    nanoseconds ends_after;  // of clock time
  };
  const Case cases[] = {
      {"no_retries", std::make_shared<NoRetryPolicy>(), false, nanoseconds(0)},
      // Held for its back-offs of 1, 2 and 2 s (the rest of the budget), then it gives up.
      {"budget_of_5s", backoff(seconds(5)), false, seconds(5)},
      {"wound_down", backoff(), true, nanoseconds(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.api_name);
    std::optional<Kick> wind_down;
    NvApiRequest req = request(c.api_name, c.policy);
    if (c.wind_down) {
      wind_down.emplace();
      req.wind_down = *wind_down;
    }
    const SteadyTime began = clock->now();
    auto call = start(std::move(req));
    idle();
    if (wind_down) {
      EXPECT_FALSE(call.is_finished());
      wind_down->kick();
      idle();
    }
    while (!call.is_finished()) {
      ASSERT_LT(clock->now() - began, seconds(30));
      clock->advance(milliseconds(100));
      idle();
    }
    EXPECT_GE(clock->now() - began, c.ends_after);
    EXPECT_LE(clock->now() - began, c.ends_after + milliseconds(100));
    auto result = call.join_blocking();
    ASSERT_FALSE(result.has_value());
    const IngestError& error = result.error();
    const IngestError* last = &error;
    if (const auto* exhausted = error.get_if<errors::HttpRetriesExhaustedError>()) {
      EXPECT_FALSE(c.wind_down);
      last = exhausted->original_error.get();
    }
    const auto* send_failed = last->get_if<errors::HttpRetryableClientError>();
    ASSERT_NE(send_failed, nullptr) << error.fmt_debug();
    EXPECT_EQ(send_failed->error_code, "RequestSendFailed");
    EXPECT_EQ(send_failed->api_name, c.api_name);
    // Held before it sent anything: the call's URL, without a requestId.
    if (c.ends_after == nanoseconds(0)) EXPECT_EQ(send_failed->url, kUrl);
    EXPECT_THAT(send_failed->url, ::testing::StartsWith(std::string(kUrl)));
    EXPECT_TRUE(is_unconnected_attempt(*last));
    EXPECT_THAT(last->fmt_display(), HasSubstr("Connection refused"));
  }
  EXPECT_FALSE(first.is_finished());
  first.abort();
  (void)first.join_blocking();
}

// The probe is never lost: when the first in line leaves (its task is aborted) the next call
// times the probe; a probe whose task is aborted on the wire hands its turn on at once; a probe
// that times out neither brings the address back nor stops the next probe.
TEST_F(ReconnectGateCallsTest, TheProbeMovesOnWhenItsCallLeaves) {
  // Every back-off 2 s, so that the schedule does not hang on the probes' jitter.
  const auto every_2s =
      std::make_shared<ExponentialBackoff>(seconds(2), 1, seconds(2), seconds(7200), 0.0f);
  auto first = start(request("insert_rows", every_2s));
  idle();
  auto second = start(request("insert_rows", every_2s));
  idle();
  auto third = start(request("insert_rows", every_2s));
  idle();
  ASSERT_EQ(transport->attempt_count(), 1u);  // the first took the address down

  first.abort();
  (void)first.join_blocking();
  pass_time(milliseconds(1300));
  ASSERT_EQ(transport->attempt_count(), 2u);  // the second probed in the first's place

  // The third probes next, on the wire until its task is aborted: the second takes the turn
  // at once then, since the probe was due.
  transport->set_mode(SwitchedTransport::Mode::Hold);
  pass_time(milliseconds(1300));
  ASSERT_EQ(transport->attempt_count(), 3u);
  transport->set_mode(SwitchedTransport::Mode::TimeOut);
  third.abort();
  (void)third.join_blocking();
  idle();
  ASSERT_EQ(transport->attempt_count(), 4u);
  EXPECT_TRUE(transport->gates()->gate(kUrl).is_down());  // a time-out is no answer

  // The second backs off from its time-out as its policy says (2 s), then finds the address
  // still down, its probe due, and probes again.
  transport->set_mode(SwitchedTransport::Mode::Answer);
  pass_time(milliseconds(1900));
  EXPECT_EQ(transport->attempt_count(), 4u);
  pass_time(milliseconds(200));
  EXPECT_EQ(transport->attempt_count(), 5u);
  ASSERT_TRUE(second.is_finished());
  auto result = second.join_blocking();
  ASSERT_TRUE(result.has_value()) << result.error().fmt_display();
  EXPECT_FALSE(transport->gates()->gate(kUrl).is_down());
}

}  // namespace
}  // namespace nv
