#include "prod/nv_client/client_utils/reconnect_gate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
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
      {"an answer of any status", HttpResponse{.status = 503}, ConnectOutcome::Answered},
      {"an answer whose body was cut",
       HttpResponse{.status = 200, .body_error = transport_error(HttpErrorKind::Receive)},
       ConnectOutcome::Answered},
      {"refused or not resolved", std::unexpected(transport_error(HttpErrorKind::Connect)),
       ConnectOutcome::Unconnected},
      {"handshake reset", std::unexpected(transport_error(HttpErrorKind::Tls)),
       ConnectOutcome::Unconnected},
      {"certificate refused", std::unexpected(transport_error(HttpErrorKind::Certificate)),
       ConnectOutcome::Answered},
      {"connection cut while sending", std::unexpected(transport_error(HttpErrorKind::Send)),
       ConnectOutcome::Dropped},
      {"connection cut before an answer", std::unexpected(transport_error(HttpErrorKind::Receive)),
       ConnectOutcome::Dropped},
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
// answers 200 at once, or answers one attempt and then refuses again (an address that flaps),
// or drops each attempt's connection without an answer, or times each attempt out, or holds
// each attempt until its task is aborted. Each attempt takes the round trip the test sets, of
// the clock's time (none by default). Records the clock's time of every attempt.
class SwitchedTransport final : public HttpTransport {
 public:
  enum class Mode { Refuse, Answer, AnswerOnce, Drop, TimeOut, Hold };
  explicit SwitchedTransport(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

  asio::awaitable<HttpResult> send(HttpRequest) override {
    {
      MutexLock lock(mutex_);
      attempts_.push_back(clock_->now());
    }
    Mode mode = mode_.load();
    if (mode == Mode::AnswerOnce && !mode_.compare_exchange_strong(mode, Mode::Refuse)) {
      mode = Mode::Refuse;  // another attempt took the answer
    }
    if (const nanoseconds trip = round_trip_.load(); trip > nanoseconds(0)) {
      co_await clock_->sleep(trip);
    }
    switch (mode) {
      case Mode::Drop:
        co_return std::unexpected(std::make_shared<const HttpError>(
            HttpErrorKind::Receive, "Recv failure: Connection reset by peer", true));
      case Mode::AnswerOnce:
        break;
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
  void set_round_trip(nanoseconds trip) { round_trip_.store(trip); }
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
  std::atomic<nanoseconds> round_trip_{nanoseconds(0)};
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

  // Moves the clock in steps of 50 ms until an attempt goes after the first `before`; fails
  // once `limit` has passed since `origin` without one.
  void advance_until_attempt(std::size_t before, SteadyTime origin, nanoseconds limit) {
    while (transport->attempt_count() == before) {
      ASSERT_LT(clock->now() - origin, limit);
      clock->advance(milliseconds(50));
      idle();
    }
  }

  // Every call has finished, with an answer.
  static void all_succeeded(
      std::vector<TaskHandle<Result<NvApiReply<NvInsertRowsResponse>>>>& calls) {
    for (auto& call : calls) {
      ASSERT_TRUE(call.is_finished());
      auto result = call.join_blocking();
      ASSERT_TRUE(result.has_value()) << result.error().fmt_display();
    }
  }

  std::shared_ptr<SwitchedTransport> transport = std::make_shared<SwitchedTransport>(clock);
};

// Many calls (one per channel) meet an address that refuses connections: after the burst of
// first attempts, one attempt about every second (0.75 to 1.25 s apart) probes it for all of
// them, and the outage is logged once, with a reminder a minute on. When a probe is answered, the
// waiting calls go without waiting for a back-off of their own, but not all at once: two with
// the probe's answer, and twice as many in all every quarter second after.
TEST_F(ReconnectGateCallsTest, ManyCallsShareOneProbeAndGoAtAGrowingPaceWhenItAnswers) {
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
  ASSERT_NO_FATAL_FAILURE(advance_until_attempt(before_up, down_at, seconds(70)));
  const SteadyTime up_at = transport->attempts()[before_up];
  pass_time(seconds(2));
  ASSERT_NO_FATAL_FAILURE(all_succeeded(calls));
  // The probe, and the 49 others by the quarter second: 2 with the probe's answer, then 2, 4,
  // 8, 16 and the last 17.
  std::map<nanoseconds, std::size_t> by_time;
  const auto after = transport->attempts();
  ASSERT_EQ(after.size(), before_up + kCalls);
  for (std::size_t i = before_up; i < after.size(); ++i) ++by_time[after[i] - up_at];
  const std::map<nanoseconds, std::size_t> paced{
      {milliseconds(0), 3},   {milliseconds(250), 2},   {milliseconds(500), 4},
      {milliseconds(750), 8}, {milliseconds(1000), 16}, {milliseconds(1250), 17}};
  EXPECT_EQ(by_time, paced);
  const auto up_lines = log.matching("answers again");
  ASSERT_EQ(up_lines.size(), 1u);
  EXPECT_THAT(up_lines[0], HasSubstr("ReconnectGates: https://svc.example:8443 answers again "
                                     "after "));
  EXPECT_THAT(up_lines[0],
              HasSubstr(fmt::format("; {} waiting requests go, 2 at first and twice as many every "
                                    "250ms.",
                                    kCalls - 1)));
  EXPECT_FALSE(transport->gates()->gate(kUrl).is_down());
}

// An address that answers one attempt now and then and refuses the others (a service that
// flaps), each attempt taking a round trip: each answer brings it back, and it goes down again
// at the first refusal that follows, so each answer lets only the pace's first burst try it,
// not every waiting call. While it flaps, the calls make a probe about every second and two
// attempts more for each answer; once it answers steadily, every call goes within the pace's
// second and a half.
TEST_F(ReconnectGateCallsTest, AFlappingAddressMeetsAFewCallsAtEachAnswer) {
  constexpr std::size_t kCalls = 50;
  transport->set_round_trip(milliseconds(1));
  std::vector<TaskHandle<Result<NvApiReply<NvInsertRowsResponse>>>> calls;
  for (std::size_t i = 0; i < kCalls; ++i) calls.push_back(start(request()));
  idle();
  clock->advance(milliseconds(1));
  idle();
  ASSERT_TRUE(transport->gates()->gate(kUrl).is_down());
  pass_time(seconds(5));  // the waiting calls' back-offs grow meanwhile

  // For 20 s the address answers one attempt a second, the first after each whole second.
  const std::size_t before = transport->attempt_count();
  for (nanoseconds gone{0}; gone < seconds(20); gone += milliseconds(50)) {
    if (gone % seconds(1) == nanoseconds(0)) {
      transport->set_mode(SwitchedTransport::Mode::AnswerOnce);
    }
    clock->advance(milliseconds(50));
    idle();
  }
  transport->set_mode(SwitchedTransport::Mode::Refuse);
  // The attempts on their way come back. A probe sent in the last step is answered in the next,
  // and the burst its answer lets go meets a refusal a step later: until then the address is
  // reopening, so two steps, not one, bring it down whenever the flapping ends.
  pass_time(milliseconds(100));
  std::size_t answers = 0;  // each answer finishes the call that got it
  for (auto& call : calls) answers += call.is_finished() ? 1 : 0;
  const std::size_t flapping = transport->attempt_count() - before;
  EXPECT_GE(answers, 10u);
  EXPECT_LE(answers, 20u);
  // The probes (0.75 to 1.25 s apart), and two more for each answer.
  EXPECT_LE(flapping, 27 + 2 * answers);
  EXPECT_TRUE(transport->gates()->gate(kUrl).is_down());

  // Steady: the next probe's answer lets every waiting call go within 1.5 s.
  transport->set_mode(SwitchedTransport::Mode::Answer);
  const std::size_t before_steady = transport->attempt_count();
  const SteadyTime steady_at = clock->now();
  ASSERT_NO_FATAL_FAILURE(advance_until_attempt(before_steady, steady_at, seconds(2)));
  const SteadyTime probed_at = transport->attempts()[before_steady];
  pass_time(milliseconds(1600));
  ASSERT_NO_FATAL_FAILURE(all_succeeded(calls));
  // The probe's answer came back a step of the clock after it went.
  EXPECT_LE(transport->attempts().back() - probed_at, milliseconds(1300));
  EXPECT_EQ(transport->attempt_count() - before_steady, kCalls - answers);
}

// An address that takes connections and drops each one without an answer (a front whose service
// behind it is gone) is an address down, as one that refuses them: three drops in a row take it
// down, and then one attempt about every second probes it for all the calls; the calls that met
// a drop wait for it, not for their own back-offs, and go at the pace once it answers.
TEST_F(ReconnectGateCallsTest, AnAddressThatDropsEveryConnectionIsProbedOnceASecond) {
  constexpr std::size_t kCalls = 50;
  LogCapture log(LogLevel::Info);
  transport->set_mode(SwitchedTransport::Mode::Drop);
  std::atomic<std::size_t> backoffs{0};
  std::vector<TaskHandle<Result<NvApiReply<NvInsertRowsResponse>>>> calls;
  for (std::size_t i = 0; i < kCalls; ++i) {
    NvApiRequest req = request();
    req.on_backoff = [&backoffs](const IngestError& e) {
      const HttpError* http = attempt_transport_error(e);
      ASSERT_NE(http, nullptr) << e.fmt_display();
      EXPECT_TRUE(http->request_started());  // the gate does not change what a call is told
      ++backoffs;
    };
    calls.push_back(start(std::move(req)));
  }
  idle();
  const std::size_t burst = transport->attempt_count();
  EXPECT_GE(burst, 3u);
  EXPECT_TRUE(transport->gates()->gate(kUrl).is_down());
  pass_time(seconds(30));
  const auto attempts = transport->attempts();
  // The burst, and then the probes, where each call's back-off (1, 2, 4, 8, 16 s) would have
  // sent every one of them five times more.
  EXPECT_GE(attempts.size() - burst, 23u);
  EXPECT_LE(attempts.size() - burst, 41u);
  for (std::size_t i = burst + 1; i < attempts.size(); ++i) {
    EXPECT_GE(attempts[i] - attempts[i - 1], milliseconds(750));
  }
  EXPECT_EQ(backoffs.load(), attempts.size());
  const auto down_lines = log.matching("Its requests wait for it");
  ASSERT_EQ(down_lines.size(), 1u);
  EXPECT_THAT(down_lines[0],
              HasSubstr("ReconnectGates: https://svc.example:8443 closes its connections without "
                        "an answer: Recv failure: Connection reset by peer. Its requests wait"));

  transport->set_mode(SwitchedTransport::Mode::Answer);
  pass_time(seconds(3));
  ASSERT_NO_FATAL_FAILURE(all_succeeded(calls));
  EXPECT_FALSE(transport->gates()->gate(kUrl).is_down());
}

// A call whose connection was dropped while its address stays up (a kept-alive connection that
// died) backs off as its policy says, but goes again a probe interval after the drop once the
// address has answered any other attempt meanwhile: a long back-off is not slept out while the
// address answers, and a request that the address drops again and again is not resent faster
// than that. Two drops in a row do not take the address down, and a wind-down ends the rest.
TEST_F(ReconnectGateCallsTest, ACallWhoseConnectionDroppedGoesSoonOnceTheAddressAnswers) {
  // A back-off of 30 s, longer than the one second the call waits once the address answered.
  const auto every_30s =
      std::make_shared<ExponentialBackoff>(seconds(30), 1, seconds(30), seconds(7200), 0.0f);
  struct Case {
    std::string name;
    bool others_answered;
    bool wind_down;
    nanoseconds resent_after;  // 0: not resent
  };
  const Case cases[] = {
      {"the address answered another call", true, false, seconds(1)},
      {"no other call meanwhile", false, false, seconds(30)},
      {"wound down while it rests", false, true, nanoseconds(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transport->set_mode(SwitchedTransport::Mode::Drop);
    std::optional<Kick> wind_down;
    NvApiRequest req = request("insert_rows", every_30s);
    if (c.wind_down) {
      wind_down.emplace();
      req.wind_down = *wind_down;
    }
    const std::size_t before = transport->attempt_count();
    const SteadyTime dropped_at = clock->now();
    auto call = start(std::move(req));
    idle();
    ASSERT_EQ(transport->attempt_count(), before + 1);
    // A second drop, of another call, neither takes the address down.
    auto other = start(request("get_pipe_info", std::make_shared<NoRetryPolicy>()));
    idle();
    ASSERT_TRUE(other.is_finished());
    EXPECT_FALSE(transport->gates()->gate(kUrl).is_down());
    transport->set_mode(SwitchedTransport::Mode::Answer);
    if (c.others_answered) {
      auto answered = start(request("get_pipe_info"));
      idle();
      ASSERT_TRUE(answered.is_finished());
      ASSERT_TRUE(answered.join_blocking().has_value());
    }
    if (c.wind_down) {
      wind_down->kick();
      idle();
      ASSERT_TRUE(call.is_finished());
      auto result = call.join_blocking();
      ASSERT_FALSE(result.has_value());
      const HttpError* http = attempt_transport_error(result.error());
      ASSERT_NE(http, nullptr) << result.error().fmt_display();
      EXPECT_EQ(http->kind(), HttpErrorKind::Receive);
      continue;
    }
    ASSERT_NO_FATAL_FAILURE(
        advance_until_attempt(transport->attempt_count(), dropped_at, seconds(31)));
    EXPECT_EQ(transport->attempts().back() - dropped_at, c.resent_after);
    ASSERT_TRUE(call.is_finished());
    ASSERT_TRUE(call.join_blocking().has_value());
  }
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
