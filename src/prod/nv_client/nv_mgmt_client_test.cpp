#include "prod/nv_client/nv_mgmt_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <limits>

#include "testing/engine_test.h"
#include "testing/matchers.h"
#include "testing/recording_metrics.h"
#include "testing/runtime_idle.h"
#include "util/log/log_capture.h"

namespace nv {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::HasErrorCode;
using testing::IsIngestError;
using testing::RecordedRequest;
using testing::ScriptedResponse;

constexpr std::string_view kChannelStatus =
    R"({"database_name":"DB","schema_name":"SCH","pipe_name":"PIPE","channel_name":"ch",)"
    R"("channel_status_code":"SUCCESS","last_committed_offset_token":"7","created_on_ms":1,)"
    R"("rows_inserted":2,"rows_parsed":3,"rows_error_count":0})";

std::string open_answer() {
  return std::string(R"({"next_continuation_token":"ct-1","channel_status":)") +
         std::string(kChannelStatus) + "}";
}

std::string uncommitted_409() {
  return R"({"error_code":"err_channel_has_uncommitted_data","message":"uncommitted rows"})";
}

class ManagementClientTest : public testing::EngineTest {
 protected:
  // The request's headers other than the ones every request carries, in the server's order.
  static void expect_without_body(const RecordedRequest& r, std::string_view method,
                                  std::string_view path) {
    EXPECT_EQ(r.method, method);
    EXPECT_EQ(r.path, path);
    EXPECT_EQ(r.body, "");
    EXPECT_FALSE(r.header("Content-Type"));
  }
  static void expect_standard_headers(const RecordedRequest& r) {
    EXPECT_EQ(r.header("Authorization"), "Bearer test-token");
    EXPECT_EQ(r.header("Accept"), "application/json");
    EXPECT_EQ(r.header("Accept-Charset"), "UTF-8");
    EXPECT_EQ(r.header("X-Norvane-Authorization-Token-Type"), "OAUTH");
    EXPECT_EQ(r.header("User-Agent"), "BrellinStreamingSDK/unknown");
    EXPECT_FALSE(r.header("x-norvane-session"));
    ASSERT_TRUE(r.query_param("requestId"));
    EXPECT_EQ(r.query_param("requestId")->size(), 36u);
  }
  // The target without the trailing requestId query.
  static std::string target_without_request_id(const RecordedRequest& r) {
    auto pos = r.target.find("requestId=");
    return r.target.substr(0, pos == std::string::npos ? r.target.size() : pos - 1);
  }
};

TEST_F(ManagementClientTest, HostnameLookupReadsTheBareAnswer) {
  server->enqueue(200, "acct_one.ingest.example_two.com");
  auto host = run(get_subdomain_name(config, http, auth, mgmt_policy(), *error_tx, "ua/1", clock));
  ASSERT_TRUE(host) << host.error().message();
  EXPECT_EQ(*host, "acct_one.ingest.example_two.com");

  auto reqs = server->requests();
  ASSERT_EQ(reqs.size(), 1u);
  expect_without_body(reqs[0], "GET", "/v2/streaming/hostname");
  EXPECT_EQ(reqs[0].header("User-Agent"), "ua/1");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer test-token");
}

TEST_F(ManagementClientTest, HostnameLookupRefusesAnythingButAPlainHostName) {
  struct Case {
    std::string body;
    std::string_view error_code;
  };
  const Case cases[] = {
      {R"("acct.example.com")", "ResponseBodyStringConversionFailed"},
      {R"(acct\nexample.com)", "NvApiUnexpectedBehaviorError"},
      {"evil.example.com/steal?", "NvApiUnexpectedBehaviorError"},
      {"evil.example.com:8443", "NvApiUnexpectedBehaviorError"},
      {"user@evil.example.com", "NvApiUnexpectedBehaviorError"},
      {"acct example.com", "NvApiUnexpectedBehaviorError"},
      {"", "NvApiUnexpectedBehaviorError"},
      {"\xC3\xA9vil.com", "NvApiUnexpectedBehaviorError"},
  };
  for (const auto& c : cases) {
    server->enqueue(200, c.body);
    auto host =
        run(get_subdomain_name(config, http, auth, mgmt_policy(), *error_tx, "ua/1", clock));
    ASSERT_FALSE(host) << c.body;
    const IngestError& e = host.error();
    if (c.error_code == "NvApiUnexpectedBehaviorError") {
      EXPECT_EQ(e.error_code(), c.error_code) << c.body;
      EXPECT_THAT(e.message(), HasSubstr("not a plain host name")) << c.body;
    } else {
      EXPECT_THAT(e, IsIngestError<errors::HttpClientNonRetryableError>(
                         HasErrorCode(std::string(c.error_code))));
    }
  }
  EXPECT_TRUE(is_plain_host_name("a-b_c.d9"));
}

TEST_F(ManagementClientTest, OpenChannelSendsThePutWithItsBody) {
  server->enqueue(200, open_answer());
  server->enqueue(200, open_answer());
  config.mgmt_retry_jitter_ratio = 0.5f;
  LogCapture logs(LogLevel::Info);
  auto client = management_client();
  EXPECT_TRUE(logs.contains(
      "ManagementClient backoff policy: ExponentialBackoff { initial_backoff: 1s, "
      "backoff_multiplier: 2, max_backoff: 60s, total_backoff: 7200s, jitter_ratio: 0.5 }"));
  auto with_token = run(client->open_channel("ch", "17", NvApiMetrics::empty()));
  ASSERT_TRUE(with_token) << with_token.error().message();
  EXPECT_EQ(with_token->response.next_continuation_token, "ct-1");
  EXPECT_EQ(with_token->response.channel_status.last_committed_offset_token, "7");
  auto without_token = run(client->open_channel("ch", std::nullopt, NvApiMetrics::empty()));
  ASSERT_TRUE(without_token);

  auto reqs = server->requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "PUT");
    EXPECT_EQ(target_without_request_id(r),
              "/v2/streaming/databases/DB/schemas/SCH/pipes/PIPE/channels/ch");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    expect_standard_headers(r);
  }
  EXPECT_EQ(reqs[0].body, R"({"offset_token":"17","fail_on_uncommitted_rows":true})");
  EXPECT_EQ(reqs[1].body, R"({"fail_on_uncommitted_rows":true})");
}

TEST_F(ManagementClientTest, NamesWithReservedCharactersStayOneSegmentEach) {
  id = ClientIdentifier{"my db", "s/ch", "p?i#pe", "client", "cid"};
  server->set_default(ScriptedResponse{200, open_answer()});
  auto client = management_client();
  ASSERT_TRUE(run(client->open_channel("a&b=%/..", std::nullopt, NvApiMetrics::empty())));
  ASSERT_TRUE(run(client->drop_channel("..", NvApiMetrics::empty())));
  auto reqs = server->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(target_without_request_id(reqs[0]),
            "/v2/streaming/databases/my%20db/schemas/s%2Fch/pipes/p%3Fi%23pe/channels/"
            "a%26b%3D%25%2F..");
  EXPECT_EQ(reqs[0].path,
            "/v2/streaming/databases/my db/schemas/s/ch/pipes/p?i#pe/channels/a&b=%/..");
  EXPECT_EQ(target_without_request_id(reqs[1]),
            "/v2/streaming/databases/my%20db/schemas/s%2Fch/pipes/p%3Fi%23pe/channels/%2E%2E");
  EXPECT_EQ(reqs[1].query.size(), 1u);
}

TEST_F(ManagementClientTest, UncommittedDataIsRetriedThenForceReopened) {
  server->set_handler([](const RecordedRequest& r) {
    if (r.body.find("\"fail_on_uncommitted_rows\":true") != std::string::npos) {
      return ScriptedResponse{409, uncommitted_409()};
    }
    return ScriptedResponse{200, open_answer()};
  });
  LogCapture logs(LogLevel::Warn);
  auto client = management_client();
  const auto start = clock->now();
  auto task = runtime->handle().spawn(
      [client]() { return client->open_channel("ch", "5", NvApiMetrics::empty()); });
  auto reply = step_until_done(task);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->response.next_continuation_token, "ct-1");

  // Un-jittered delays 1, 2, 4, 8, 16, 20, 20, 20, 20 and the last 9 s of the 120 s budget:
  // eleven refused opens, then the forced one.
  auto reqs = server->requests();
  ASSERT_EQ(reqs.size(), 12u);
  for (std::size_t i = 0; i < 11; ++i) {
    EXPECT_EQ(reqs[i].body, R"({"offset_token":"5","fail_on_uncommitted_rows":true})");
  }
  EXPECT_EQ(reqs[11].method, "PUT");
  EXPECT_EQ(reqs[11].body, R"({"offset_token":"5","fail_on_uncommitted_rows":false})");
  EXPECT_EQ(clock->now() - start, std::chrono::seconds(120));
  EXPECT_THAT(logs.matching("force-reopening"),
              ElementsAre(HasSubstr("open_channel: 409 retries exhausted for channel=ch, "
                                    "force-reopening with fail_on_uncommitted_rows=false")));
}

TEST_F(ManagementClientTest, ForcedReopenErrorIsReturnedWithoutAThirdAttempt) {
  config.uncommitted_retry_total_backoff_seconds = std::chrono::seconds(0);
  server->enqueue(409, uncommitted_409());
  server->enqueue(400, R"({"error_code":"BAD","message":"no"})");
  auto client = management_client();
  auto reply = run(client->open_channel("ch", std::nullopt, NvApiMetrics::empty()));
  EXPECT_THAT(reply, IsIngestError<errors::NvApiUserError>(HasErrorCode("BAD")));
  EXPECT_EQ(server->request_count(), 2u);
}

TEST_F(ManagementClientTest, OtherConflictsAreNotReopened) {
  struct Case {
    int status;
    std::string body;
  };
  const Case cases[] = {
      {409, R"({"error_code":"ERR_CHANNEL_HAS_UNCOMMITTED_DATA ","message":"x"})"},
      {409, R"({"error_code":"ERR_OTHER","message":"x"})"},
      {400, R"({"error_code":"ERR_CHANNEL_HAS_UNCOMMITTED_DATA","message":"x"})"},
  };
  auto client = management_client();
  for (const auto& c : cases) {
    const auto before = server->request_count();
    server->enqueue(c.status, c.body);
    auto reply = run(client->open_channel("ch", std::nullopt, NvApiMetrics::empty()));
    EXPECT_THAT(reply, IsIngestError<errors::NvApiUserError>(
                           Field(&errors::NvApiUserError::http_status_code, c.status)));
    EXPECT_EQ(server->request_count(), before + 1) << c.body;
  }
}

// A call's awaitable holds the client: the caller may drop its reference before awaiting, as a
// spawned task outlives the code that spawned it.
TEST_F(ManagementClientTest, ACallOutlivesEveryOtherHolderOfTheClient) {
  server->enqueue(200, R"({"last_committed_offset_token":"9"})");
  server->enqueue(200, R"({"data":"ok","success":true})");
  auto client = management_client();
  std::weak_ptr<const ManagementClient> weak = client;
  auto dropping = client->drop_channel("ch", NvApiMetrics::empty());
  auto telemetry = client->send_telemetry(R"({"logs":[]})", auth);
  client.reset();
  EXPECT_FALSE(weak.expired());
  auto dropped = run(std::move(dropping));
  ASSERT_TRUE(dropped) << dropped.error().message();
  EXPECT_EQ(dropped->last_committed_offset_token, "9");
  EXPECT_TRUE(run(std::move(telemetry)));
  EXPECT_TRUE(weak.expired());
}

TEST_F(ManagementClientTest, DropChannelSendsDeleteWithoutBody) {
  server->enqueue(200, R"({"last_committed_offset_token":"9"})");
  server->enqueue(404, R"({"error_code":"ERR_CHANNEL_DOES_NOT_EXIST","message":"gone"})");
  auto client = management_client();
  auto dropped = run(client->drop_channel("ch", NvApiMetrics::empty()));
  ASSERT_TRUE(dropped) << dropped.error().message();
  EXPECT_EQ(dropped->last_committed_offset_token, "9");
  auto missing = run(client->drop_channel("ch", NvApiMetrics::empty()));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<errors::NvApiUserError>()) << missing.error().message();

  auto reqs = server->requests();
  ASSERT_EQ(reqs.size(), 2u);
  expect_without_body(reqs[0], "DELETE",
                      "/v2/streaming/databases/DB/schemas/SCH/pipes/PIPE/channels/ch");
  expect_standard_headers(reqs[0]);
}

// While the service refuses connections (it restarts), the pipe information is asked for with
// the address's probe, about once a second, not after a back-off that has grown to a minute:
// every stage upload of the client waits for its answer.
TEST_F(ManagementClientTest, PipeInfoWaitsForTheProbeOfARefusedAddress) {
  config.port = testing::closed_loopback_port();
  auto client = management_client();
  testing::RecordingApiMetrics metrics;
  auto task = runtime->handle().spawn(
      client->get_pipe_info(NvPipeInfoRequest{true, "AES-CTR-128.1"}, metrics.handles()));
  step_for(std::chrono::seconds(63), std::chrono::milliseconds(50));
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  task.abort();
  (void)task.join_blocking();
  // 0.75 to 1.25 s apart, where the back-off would have made 7 attempts.
  EXPECT_GE(metrics.total->value(), 50u);
  EXPECT_LE(metrics.total->value(), 85u);
}

// The channel status answer listing the channel "ch" created at `created_on_ms`, or none.
std::string status_answer(std::optional<std::int64_t> created_on_ms) {
  if (!created_on_ms) return R"({"channel_statuses":{}})";
  std::string status(kChannelStatus);
  const std::string created = R"("created_on_ms":1,)";
  status.replace(status.find(created), created.size(),
                 R"("created_on_ms":)" + std::to_string(*created_on_ms) + ",");
  return R"({"channel_statuses":{"ch":)" + status + "}}";
}

// A drop's attempt may have been carried out when it started to go out and its answer was lost
// (held past its time-out), or when it was answered 500, 502 or 504: the service may have dropped
// the channel, and another client may since have opened a new one under the name. Before it sends
// again the drop asks the service what the name holds: nothing, or a channel created at another
// time than the one it is for, settles it without a DELETE; the same channel is dropped again, and
// a 404 to that resend means the earlier attempt dropped it. A status query that fails settles
// nothing, and a drop by name alone cannot tell the channel it finds from a newer one: both fail.
// An attempt answered otherwise (429, 503) dropped nothing: a 404 after it, or to the first
// attempt, is the answer it always was.
TEST_F(ManagementClientTest, ADropSentAgainAfterALostAnswerOnlyDropsItsOwnChannel) {
  config.mgmt_http_timeout_seconds = std::chrono::seconds(1);
  const std::string gone = R"({"error_code":"ERR_CHANNEL_DOES_NOT_EXIST","message":"gone"})";
  const ScriptedResponse lost{.status = 200, .body = "{}", .hold = true};
  const ScriptedResponse dropped{.status = 200, .body = R"({"last_committed_offset_token":"9"})"};
  const ScriptedResponse not_found{.status = 404, .body = gone};
  const ScriptedResponse forbidden{.status = 403, .body = R"({"message":"no"})"};
  auto status = [](std::optional<std::int64_t> created) {
    return ScriptedResponse{.status = 200, .body = status_answer(created)};
  };
  struct Case {
    std::string name;
    std::optional<std::int64_t> ours;  // the creation time the drop is for; none: by name alone
    std::vector<ScriptedResponse> answers;
    std::vector<std::string> sent;  // "DELETE" or "POST" (the status query), in order
    std::optional<std::string> offset;  // the success's committed offset token
    std::string error;                  // else the error's code
    std::string says;                   // in the log, or in the error
  };
  const Case cases[] = {
      {"lost, then gone", 5, {lost, status(std::nullopt)}, {"DELETE", "POST"}, std::nullopt, "",
       "drop_channel: channel=ch is gone after an attempt that the service may have carried out; "
       "that attempt dropped it"},
      {"lost, then a newer channel", 5, {lost, status(6)}, {"DELETE", "POST"}, std::nullopt, "",
       "drop_channel: channel=ch now belongs to a channel created at 6 ms, not to the one created "
       "at 5 ms that the drop is for"},
      {"lost, then still ours", 5, {lost, status(5), dropped}, {"DELETE", "POST", "DELETE"}, "9",
       "", ""},
      {"lost, still ours, then 404", 5, {lost, status(5), not_found},
       {"DELETE", "POST", "DELETE"}, std::nullopt, "",
       "drop_channel: channel=ch not found after an attempt that the service may have carried out"},
      {"lost, by name alone", std::nullopt, {lost, status(5)}, {"DELETE", "POST"}, std::nullopt,
       "HttpRetryableClientError",
       "the name now holds a channel created at 5 ms, which a drop by name cannot tell from a "
       "channel opened since, so the drop was not sent again"},
      // A gateway that gave up waiting (504, 502), or a service that failed after it acted (500),
      // may answer a drop the service carried out.
      {"server failed after it acted", 5, {{.status = 500}, status(std::nullopt)},
       {"DELETE", "POST"}, std::nullopt, "", "drop_channel: channel=ch is gone after an attempt"},
      {"gateway time-out, then a newer channel", 5, {{.status = 504}, status(6)},
       {"DELETE", "POST"}, std::nullopt, "", "now belongs to a channel created at 6 ms"},
      {"bad gateway, still ours, then 404", 5, {{.status = 502}, status(5), not_found},
       {"DELETE", "POST", "DELETE"}, std::nullopt, "", "not found after an attempt"},
      // A failed status query says nothing of the DELETE, its 404 (a front without the route)
      // least of all: the drop fails, saying that an attempt of it had gone out.
      {"lost, the status query 404", 5, {lost, not_found}, {"DELETE", "POST"}, std::nullopt,
       "HttpRetryableClientError",
       "an earlier attempt of the drop had gone out and its answer, lost or a 500, 502 or 504, "
       "left open whether the service carried it out, so the service may have dropped the "
       "channel; the status query that would tell whether it did failed, so the drop was not "
       "sent again: HTTP request failed with a non-retryable error for API "
       "get_channel_status_batch. HTTP 404"},
      {"504, the status query 400", 5, {{.status = 504}, {.status = 400}}, {"DELETE", "POST"},
       std::nullopt, "HttpRetryableClientError",
       "so the service may have dropped the channel; the status query that would tell whether it "
       "did failed"},
      {"lost, the status query 403", 5, {lost, forbidden, forbidden, forbidden, forbidden},
       {"DELETE", "POST", "POST", "POST", "POST"}, std::nullopt, "HttpRetryableClientError",
       "so the service may have dropped the channel; the status query that would tell whether it "
       "did failed"},
      // These answers say the service did not carry the drop out.
      {"throttled", 5, {{.status = 429}, not_found}, {"DELETE", "DELETE"}, std::nullopt,
       "NvApiUserError", ""},
      {"unavailable", 5, {{.status = 503}, not_found}, {"DELETE", "DELETE"}, std::nullopt,
       "NvApiUserError", ""},
      {"first attempt", 5, {not_found}, {"DELETE"}, std::nullopt, "NvApiUserError", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = server->request_count();
    for (const auto& a : c.answers) server->enqueue(a);
    auto client = management_client();
    LogCapture log(LogLevel::Info);
    std::shared_ptr<ChannelDrops> drops;
    if (c.ours) drops = std::make_shared<ChannelDrops>(*c.ours);
    auto task =
        runtime->handle().spawn(client->drop_channel("ch", NvApiMetrics::empty(), {}, drops));
    auto result = step_until_done(task);
    server->release_held();
    std::vector<std::string> sent;
    const auto reqs = server->requests();
    for (std::size_t i = before; i < reqs.size(); ++i) sent.push_back(reqs[i].method);
    EXPECT_EQ(sent, c.sent);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(result->last_committed_offset_token, c.offset);
      if (!c.says.empty()) EXPECT_EQ(log.matching(c.says).size(), 1u);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().error_code(), c.error) << result.error().fmt_display();
      EXPECT_THAT(result.error().fmt_display(), HasSubstr(c.says));
    }
  }
}

// A drop of a channel whose earlier drop may have been carried out (an attempt of it was cut off
// on the wire) asks what the name holds before its first DELETE; and a stop ends a drop as its
// time limit would, at once, saying what its attempts reached.
TEST_F(ManagementClientTest, ALaterDropAsksFirstAndAStopEndsADrop) {
  using std::chrono::seconds;
  auto client = management_client();
  auto drops = std::make_shared<ChannelDrops>(5);
  server->enqueue(ScriptedResponse{.status = 200, .body = "{}", .hold = true});
  auto first = runtime->handle().spawn(client->drop_channel("ch", NvApiMetrics::empty(), {}, drops));
  ASSERT_TRUE(server->wait_for_requests(1));
  drops->stop();
  auto stopped = first.join_blocking();
  server->release_held();
  ASSERT_FALSE(stopped);
  EXPECT_THAT(stopped.error().fmt_display(),
              AllOf(HasSubstr("the drop was stopped by the client's close before the service "
                              "answered it; its attempt under way had gone out, so the service "
                              "may have dropped the channel")));
  EXPECT_TRUE(drops->may_have_run());
  // Stopped, a drop sends nothing.
  auto refused = run(client->drop_channel("ch", NvApiMetrics::empty(), {}, drops));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().fmt_display(),
              HasSubstr("no attempt of it had gone out; an earlier attempt of the drop had gone "
                        "out and its answer, lost or a 500, 502 or 504, left open whether the "
                        "service carried it out, so the service may have dropped the channel"));
  EXPECT_EQ(server->request_count(), 1u);

  drops->clear_stop();
  server->enqueue(200, status_answer(std::nullopt));
  LogCapture log(LogLevel::Info);
  auto later = run(client->drop_channel("ch", NvApiMetrics::empty(), {}, drops));
  ASSERT_TRUE(later) << later.error().fmt_display();
  const auto reqs = server->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].method, "POST");  // the status query alone
  EXPECT_EQ(log.matching("is gone after an attempt that the service may have carried out").size(), 1u);
}

// A drop given what is left of a time limit ends when that runs out, whatever its attempts
// meet: the attempt under way is taken off the wire and nothing more is sent. Its error names the
// whole limit and says whether an attempt had started to go out (the service may then have
// dropped the channel) and what the last failed attempt met. Answered in time, it is the drop it
// always was.
TEST_F(ManagementClientTest, ADropWithATimeLimitEndsByItSayingWhatItsAttemptsReached) {
  using std::chrono::seconds;
  struct Case {
    std::string name;
    std::vector<ScriptedResponse> answers;  // none: the address refuses connections
    TimeLimitLeft limit;
    std::size_t at_server;  // attempts that reach the service
    // Sleepers on the clock once they have: the limit, and a back-off or a wait at the gate.
    std::size_t waiting;
    bool ok;
    bool started;  // the error's source says that the drop may have been carried out
    std::vector<std::string> says;
  };
  const ScriptedResponse held{.status = 200, .body = "{}", .hold = true};
  const ScriptedResponse busy{.status = 503, .body = R"({"message":"busy"})"};
  constexpr std::size_t kNeverWaits = std::numeric_limits<std::size_t>::max();
  const Case cases[] = {
      {"answered in time",
       {{.status = 200, .body = R"({"last_committed_offset_token":"9"})"}},
       {seconds(5), seconds(5)}, 1, 1, true, false, {}},
      {"held", {held}, {seconds(5), seconds(5)}, 1, 1, false, true,
       {"the drop was stopped when its time limit of 5s ran out, before the service answered "
        "it; its attempt under way had gone out, so the service may have dropped the channel"}},
      {"503, then held, with 3 s left of 5 s", {busy, held}, {seconds(3), seconds(5)}, 2, 1, false,
       true,
       {"time limit of 5s ran out, before the service answered it; its attempt under way had gone "
        "out, so the service may have dropped the channel; the attempt before it failed: HTTP "
        "request failed with a retryable error for API drop_channel. HTTP 503"}},
      {"refused", {}, {seconds(5), seconds(5)}, 0, 2, false, false,
       {"time limit of 5s ran out, before the service answered it; none of its attempts was "
        "carried out; its last attempt failed: Retryable HTTP client error on the client for API "
        "drop_channel. error_code=RequestSendFailed",
        "Connection refused"}},
      {"nothing left", {}, {seconds(0), seconds(5)}, 0, kNeverWaits, false, false,
       {"time limit of 5s ran out, before the service answered it; no attempt of it had gone "
        "out"}},
      // Every attempt answered: none can have dropped the channel, and the error says so rather
      // than that one may have.
      {"503 every time", {busy, busy, busy, busy, busy, busy, busy, busy}, {seconds(5), seconds(5)},
       3, 1, false, false,
       {"time limit of 5s ran out, before the service answered it; none of its attempts was "
        "carried out; its last attempt failed: HTTP request failed with a retryable error for API "
        "drop_channel. HTTP 503"}},
  };
  runtime->handle().count_task_steps();
  const int listening = config.port;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = server->request_count();
    for (const auto& a : c.answers) server->enqueue(a);
    config.port = c.answers.empty() ? testing::closed_loopback_port() : listening;
    auto client = management_client();
    config.port = listening;
    const auto start = clock->now();
    auto task = runtime->handle().spawn(client->drop_channel("ch", NvApiMetrics::empty(), c.limit));
    // The clock moves only while the drop waits on it, never while an attempt of it connects.
    ASSERT_TRUE(step_while_sleeping([&] { return task.is_finished(); }, [&] {
      return server->request_count() - before < c.at_server ? std::size_t{2} : c.waiting;
    }));
    auto dropped = task.join_blocking();
    server->release_held();
    EXPECT_EQ(server->request_count() - before, c.at_server);
    if (c.ok) {
      ASSERT_TRUE(dropped) << dropped.error().message();
      EXPECT_EQ(dropped->last_committed_offset_token, "9");
      continue;
    }
    EXPECT_EQ(clock->now() - start, c.limit.left);
    ASSERT_FALSE(dropped);
    const auto* error = dropped.error().get_if<errors::HttpRetryableClientError>();
    ASSERT_NE(error, nullptr) << dropped.error().fmt_debug();
    EXPECT_EQ(error->error_code, "RequestSendFailed");
    EXPECT_EQ(error->api_name, "drop_channel");
    EXPECT_THAT(error->url, HasSubstr("/channels/ch"));
    const auto* cause = dynamic_cast<const HttpError*>(error->source_error.get());
    ASSERT_NE(cause, nullptr);
    EXPECT_EQ(cause->kind(), HttpErrorKind::Timeout);
    EXPECT_EQ(cause->request_started(), c.started);
    for (const auto& text : c.says) EXPECT_THAT(cause->message(), HasSubstr(text));
    if (!c.started) EXPECT_THAT(cause->message(), Not(HasSubstr("may have dropped")));
    // Nothing more goes out once the limit has ended the call.
    clock->advance(seconds(120));
    ASSERT_TRUE(testing::wait_runtime_idle(runtime->handle()));
    EXPECT_EQ(server->request_count() - before, c.at_server);
  }
}

// What a drop's error says when it ends without a status query having settled an attempt that
// the service may have carried out. A retry budget spent right after a DELETE answered 504 (or
// 500, or whose answer was lost) keeps its kind, but says that the service may have dropped the
// channel; one spent on answers that say nothing was carried out (503) does not. A time limit or
// a stop that comes while the status query asked before the next DELETE keeps meeting 503s names
// what that query met, not only the DELETE's 504. The server counts the requests: no DELETE goes
// out after the first that may have been carried out.
TEST_F(ManagementClientTest, ADropThatEndsBeforeItsStatusQuerySettledItSaysItMayHaveDropped) {
  using std::chrono::seconds;
  config.mgmt_http_timeout_seconds = seconds(1);
  const ScriptedResponse busy{.status = 503, .body = R"({"message":"busy"})"};
  const ScriptedResponse gateway{.status = 504, .body = R"({"message":"gateway time-out"})"};
  const ScriptedResponse lost{.status = 200, .body = "{}", .hold = true};
  enum class End { Budget, TimeLimit, Stop };
  struct Case {
    std::string name;
    End end;
    std::vector<ScriptedResponse> answers;  // the rest answered 503
    std::vector<std::string> sent;          // "DELETE" or "POST" (the status query), in order
    std::string error;
    std::vector<std::string> says;
    bool may_have_dropped;
  };
  const Case cases[] = {
      {"the budget ends at a 504", End::Budget, {busy, busy, gateway},
       {"DELETE", "DELETE", "DELETE"}, "HttpRetriesExhaustedError",
       {"original_error: HTTP request failed with a retryable error for API drop_channel. HTTP "
        "504",
        "; its last attempt had gone out and its answer, lost or a 500, 502 or 504, left open "
        "whether the service carried it out, so the service may have dropped the channel"},
       true},
      {"the budget ends at a lost answer", End::Budget, {busy, busy, lost},
       {"DELETE", "DELETE", "DELETE"}, "HttpRetriesExhaustedError",
       {"so the service may have dropped the channel"}, true},
      {"the budget ends at a 503", End::Budget, {busy, busy, busy},
       {"DELETE", "DELETE", "DELETE"}, "HttpRetriesExhaustedError",
       {"original_error: HTTP request failed with a retryable error for API drop_channel. HTTP "
        "503"},
       false},
      {"the time limit ends the status query's retries", End::TimeLimit, {gateway},
       {"DELETE", "POST", "POST", "POST"}, "HttpRetryableClientError",
       {"the drop was stopped when its time limit of 5s ran out, before the service answered it; "
        "an earlier attempt of the drop had gone out and its answer, lost or a 500, 502 or 504, "
        "left open whether the service carried it out, so the service may have dropped the "
        "channel; its last attempt failed: HTTP request failed with a retryable error for API "
        "drop_channel. HTTP 504",
        "; the status query that would tell whether it did was cut off too, after its last "
        "attempt failed: HTTP request failed with a retryable error for API "
        "get_channel_status_batch. HTTP 503"},
       true},
      {"a stop ends the status query's retries", End::Stop, {gateway}, {"DELETE", "POST", "POST"},
       "HttpRetryableClientError",
       {"the drop was stopped by the client's close before the service answered it; an earlier "
        "attempt of the drop had gone out",
        "; the status query that would tell whether it did was cut off too, after its last "
        "attempt failed: HTTP request failed with a retryable error for API "
        "get_channel_status_batch. HTTP 503"},
       true},
  };
  struct Script {
    std::vector<ScriptedResponse> answers;
    std::atomic<std::size_t> next{0};
  };
  runtime->handle().count_task_steps();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config.mgmt_retry_total_backoff_seconds = c.end == End::Budget ? seconds(2) : seconds(7200);
    auto client = management_client();
    const std::size_t before = server->request_count();
    auto script = std::make_shared<Script>();
    script->answers = c.answers;
    server->set_handler([script, busy](const RecordedRequest&) {
      const std::size_t i = script->next++;
      return i < script->answers.size() ? script->answers[i] : busy;
    });
    auto drops = std::make_shared<ChannelDrops>();
    std::optional<TimeLimitLeft> limit;
    if (c.end == End::TimeLimit) limit = TimeLimitLeft{seconds(5), seconds(5)};
    auto task = runtime->handle().spawn(
        client->drop_channel("ch", NvApiMetrics::empty(), limit, drops));
    // The clock moves only while the drop sleeps on it (its limit is a sleeper of its own).
    const std::size_t sleepers = c.end == End::TimeLimit ? 2 : 1;
    ASSERT_TRUE(step_while_sleeping(
        [&] {
          if (c.end == End::Stop && server->request_count() - before == c.sent.size()) {
            drops->stop();
          }
          return task.is_finished();
        },
        [&] { return sleepers; }));
    auto dropped = task.join_blocking();
    server->release_held();
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error().error_code(), c.error) << dropped.error().fmt_display();
    for (const auto& text : c.says) EXPECT_THAT(dropped.error().fmt_display(), HasSubstr(text));
    if (!c.may_have_dropped) {
      EXPECT_THAT(dropped.error().fmt_display(), Not(HasSubstr("may have dropped")));
    }
    EXPECT_EQ(drops->may_have_run(), c.may_have_dropped);
    // Nothing more goes out once the call has ended.
    clock->advance(seconds(120));
    ASSERT_TRUE(testing::wait_runtime_idle(runtime->handle()));
    std::vector<std::string> sent;
    const auto reqs = server->requests();
    for (std::size_t i = before; i < reqs.size(); ++i) sent.push_back(reqs[i].method);
    EXPECT_EQ(sent, c.sent);
  }
}

TEST_F(ManagementClientTest, ChannelStatusBatchAndPipeInfoBodies) {
  server->enqueue(
      200, std::string(R"({"channel_statuses":{"ch":)") + std::string(kChannelStatus) + "}}");
  server->enqueue(200, R"({"channel_statuses":{}})");
  auto client = management_client();
  auto statuses = run(client->get_channel_status_batch({"b", "a", "ch"}, NvApiMetrics::empty()));
  ASSERT_TRUE(statuses) << statuses.error().message();
  EXPECT_EQ(statuses->response.channel_statuses.at("ch").rows_parsed, 3);
  ASSERT_TRUE(run(client->get_channel_status_batch({}, NvApiMetrics::empty())));

  server->enqueue(200, "{}");
  auto info = run(client->get_pipe_info(NvPipeInfoRequest{}, NvApiMetrics::empty()));
  ASSERT_FALSE(info);  // "{}" lacks the required records; only the request matters here

  auto reqs = server->requests();
  ASSERT_GE(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/v2/streaming/databases/DB/schemas/SCH/pipes/PIPE:bulk-channel-status");
  EXPECT_EQ(reqs[0].body, R"({"channel_names":["b","a","ch"]})");
  EXPECT_EQ(reqs[1].body, R"({"channel_names":[]})");
  EXPECT_EQ(reqs[2].method, "POST");
  EXPECT_EQ(reqs[2].path, "/v2/streaming/databases/DB/schemas/SCH/pipes/PIPE:pipe-info");
  EXPECT_EQ(reqs[2].body, R"({"generate_new_token":true,"encryption_version":"AES-CTR-128.1"})");
  EXPECT_EQ(reqs[2].header("Content-Type"), "application/json");
  expect_standard_headers(reqs[2]);
}

// A body text that is not UTF-8 ends the call before anything is sent; the service never sees a
// replacement of the caller's bytes.
TEST_F(ManagementClientTest, BodyThatIsNotUtf8IsNeverSent) {
  server->set_default(ScriptedResponse{200, open_answer()});
  auto client = management_client();
  testing::RecordingApiMetrics metrics;
  std::uint64_t counted = 0;
  auto expect_refused = [&](const IngestError& error, std::string_view api_name) {
    using E = errors::HttpClientNonRetryableError;
    ASSERT_THAT(error,
                IsIngestError<E>(AllOf(
                    HasErrorCode("SerializeJsonPayloadFailed"), Field(&E::api_name, api_name),
                    Field(&E::url, HasSubstr("/v2/streaming/databases/DB/schemas/SCH/pipes/PIPE")))))
        << api_name;
    const auto* e = error.get_if<E>();
    ASSERT_NE(e->source_error, nullptr);
    EXPECT_THAT(e->source_error->message(), HasSubstr("not valid UTF-8"));
    EXPECT_EQ(metrics.non_retryable->value(), ++counted) << api_name;
  };

  auto open = run(client->open_channel("ch", std::string("\xff\xfe"), metrics.handles()));
  ASSERT_FALSE(open);
  expect_refused(open.error(), "open_channel");
  auto batch = run(
      client->get_channel_status_batch(std::vector<std::string>{"ok", "b\xc3"}, metrics.handles()));
  ASSERT_FALSE(batch);
  expect_refused(batch.error(), "get_channel_status_batch");
  auto info = run(client->get_pipe_info(NvPipeInfoRequest{true, "\x80"}, metrics.handles()));
  ASSERT_FALSE(info);
  expect_refused(info.error(), "get_pipe_info");
  EXPECT_EQ(metrics.total->value(), 0u);
  EXPECT_EQ(server->request_count(), 0u);
}

TEST_F(ManagementClientTest, TelemetryGoesToTheConfiguredHostOnceWithTheGivenManager) {
  const std::string payload = R"({"logs":[{"message":"m","timestamp":1}]})";
  auto telemetry_auth =
      std::make_shared<testing::FakeAuthManager>("jwt-token", AuthorizationType::JWT);
  // The looked-up host is unreachable on purpose: telemetry must not use it.
  auto client = management_client("unused.invalid");
  LogCapture logs(LogLevel::Debug);
  server->enqueue(200, R"({"data":"ok","success":true})");
  auto sent = run(client->send_telemetry(payload, telemetry_auth));
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_TRUE(sent->response.success);

  server->enqueue(503, "");
  auto refused = run(client->send_telemetry(payload, telemetry_auth));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<errors::HttpRetriesExhaustedError>()) << refused.error().message();
  // The answer is logged after a success only.
  EXPECT_THAT(logs.matching("Telemetry response: "),
              ElementsAre(AllOf(HasSubstr("core::prod::nv_client::nv_mgmt_client"),
                                HasSubstr("Telemetry response: " + sent->response.fmt_debug()))));

  auto reqs = server->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/telemetry/send/sessionless");
  EXPECT_EQ(reqs[0].body, payload);
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer jwt-token");
  EXPECT_EQ(reqs[0].header("X-Norvane-Authorization-Token-Type"), "KEYPAIR_JWT");
}

}  // namespace
}  // namespace nv
