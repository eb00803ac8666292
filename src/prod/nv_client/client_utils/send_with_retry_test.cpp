/*
 * Tests of the call engine in send_with_retry.h. A fixture builds a fresh HTTP client, a four-slot
 * invalidation channel, a manual clock, a fake auth manager and recording metrics. Its run()
 * spawns the call and steps the clock through each expected back-off sleep, checking that every
 * sleep lasts exactly as long as expected. Table-driven cases against scripted HTTP servers check
 * the reply or error, what each request carried, token refreshes, metrics, queued invalidations
 * and log lines. Further tests cover transport failures, failures before sending, body writing,
 * wind-down and abort, text answers, read_response and classify_attempt without I/O, a scripted
 * transport, utf8_lossy, and calls made while the process exits.
 */
#include "prod/nv_client/client_utils/send_with_retry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <regex>
#include <set>

#include "testing/engine_test.h"
#include "prod/nv_client/records/channel_records.h"
#include "prod/nv_client/records/request_bodies.h"
#include "testing/fake_auth_manager.h"
#include "testing/http_test_server.h"
#include "testing/poll.h"
#include "testing/recording_metrics.h"
#include "testing/test_pki.h"
#include "util/log/log_capture.h"
#include "util/runtime/runtime.h"
#include "util/text/escape.h"
#include "util/time/manual_clock.h"

namespace nv {
namespace {

using nv::testing::FakeAuthManager;
using nv::testing::HttpTestServer;
using nv::testing::RawHttpServer;
using nv::testing::RecordedRequest;
using nv::testing::RecordingApiMetrics;
using nv::testing::ScriptedResponse;
using nv::testing::TestCa;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// JSON body of every fixture request; ScriptedServer checks that each attempt carried exactly
// these bytes, so a retry resends the body unchanged.
constexpr std::string_view kBody = R"({"rows":"a\nb"})";
// A 2xx body that decodes as NvInsertRowsResponse; successful cases read back
// next_continuation_token == "next" from it.
constexpr std::string_view kOk = R"({"next_continuation_token":"next"})";
// Lowercase version-4 UUID (version nibble 4, variant nibble 8 to b); every attempt's requestId
// query parameter must match it.
const std::regex kUuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

// Builds a scripted answer from a status and body; a session value, when given, is sent back as
// the session header so a case can check which value the next request replays.
ScriptedResponse answer(int status, std::string body = {},
                        std::optional<std::string> session = std::nullopt) {
  ScriptedResponse r{status, std::move(body)};
  // The header is added only when a session is given; the "503 without session" case relies on an
  // answer without it, after which the next request carries no session at all.
  if (session) r.headers.emplace_back("x-norvane-session", *session);
  return r;
}

// Fixture shared by the server-backed tests. request() reads its members at call time, so a test
// that replaces auth_, metrics_ or clock_ must do so before building its request.
class SendWithRetryTest : public testing::EngineTest {
 protected:
  // ScriptedServer calls SetUp again for every case, so each case gets its own client and its own
  // invalidation channel.
  void SetUp() override {
    client_ = make_http_client();
    // Capacity 4: the "410 final, queue full" case fills exactly four slots, so the call's offer
    // finds no room and is logged instead.
    auto [tx, rx] = bounded_channel<IngestError>(4).value();
    invalidation_tx_.emplace(std::move(tx));
    invalidation_rx_.emplace(std::move(rx));
  }

  // No jitter, so the schedule is exact: 1 s, 2 s, 4 s, ... within a 7200 s budget.
  static SharedRetryPolicy backoff(nanoseconds total = seconds(7200)) {
    // Starts at 1 s and doubles. With a 3 s total (TransportFailures) sleeps of 1 s and 2 s fit
    // and the third failure gives up; with a 0 s total the first failure already gives up.
    return std::make_shared<ExponentialBackoff>(seconds(1), 2, seconds(60), total, 0.0f);
  }

  // The common call: insert_rows POSTing kBody with a 10 s limit, wired to the fixture's client,
  // auth manager, metrics, invalidation sender and clock. Tests then override single fields.
  NvApiRequest request(std::string url, SharedRetryPolicy policy = backoff()) {
    NvApiRequest r;
    r.api_name = "insert_rows";
    r.url = std::move(url);
    r.method = HttpMethod::Post;
    r.body = ApiBody::json(std::string(kBody));
    r.timeout = seconds(10);
    r.client = client_;
    r.auth_manager = auth_;
    r.retry_policy = std::move(policy);
    r.metrics = metrics_.handles();
    // A copy of the fixture's sender. A 410 lands in invalidation_rx_, which
    // queued_invalidations() counts.
    r.invalidation_sender = invalidation_tx_;
    r.user_agent = "test-agent/1";
    // Required. A call without a clock fails with Fatal before sending (see ClockIsRequired), so
    // every fixture call gets the manual clock.
    r.clock = clock_;
    return r;
  }

  // Runs the call as a task and moves the manual clock through the back-off sleeps it expects,
  // checking that each sleep lasts exactly as long as expected.
  template <typename T = NvInsertRowsResponse>
  Result<NvApiReply<T>> run(NvApiRequest req, const std::vector<nanoseconds>& sleeps = {}) {
    // The request moves into the task. The test thread then steps the clock while the call runs on
    // the runtime.
    auto task = runtime->handle().spawn(
        [req = std::move(req)]() mutable { return send_with_retry<T>(std::move(req)); });
    // Each expected sleep is checked in two steps. The clock advances to 1 ns short of the
    // duration and the call must still be sleeping, then the last nanosecond ends the sleep.
    // Example: {1s, 2s} advances 999999999 ns, checks one sleeper, advances 1 ns, then does the
    // same for 2 s.
    for (const nanoseconds d : sleeps) {
      // Gives the call up to 10 s to start sleeping. Otherwise the test fails and stops stepping
      // the clock.
      if (!clock_->wait_for_sleepers(1, seconds(10))) {
        ADD_FAILURE() << "no back-off sleep began";
        break;
      }
      clock_->advance(d - nanoseconds(1));
      EXPECT_EQ(clock_->pending_sleepers(), 1u) << "the sleep ended early";
      clock_->advance(nanoseconds(1));
    }
    auto result = task.join_blocking();
    // No sleep may be left once the call ends. An extra back-off beyond the expected list fails
    // here.
    EXPECT_EQ(clock_->pending_sleepers(), 0u);
    return result;
  }

  // Counts errors waiting in the invalidation channel. Nothing drains it, so in the queue-full
  // case it stays at the four pre-filled entries.
  std::size_t queued_invalidations() { return invalidation_rx_->size(); }

  // Servers live until the test's end and go after the client, whose pooled connections would
  // otherwise hold up their stop.
  HttpTestServer& keep(std::unique_ptr<HttpTestServer> server) {
    // Keeps the server alive until the fixture is destroyed; see the member order below.
    servers_.push_back(std::move(server));
    return *servers_.back();
  }

  // Declared before client_, so it is destroyed after it: members go in reverse order, and the
  // client's pooled connections are gone before the servers stop.
  std::vector<std::unique_ptr<HttpTestServer>> servers_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  // FakeAuthManager starts with "secret-token-0"; each refresh then hands out "refreshed-token-N"
  // (N = 1, 2, 3), as the 401 case's sent_tokens shows.
  std::shared_ptr<FakeAuthManager> auth_ = std::make_shared<FakeAuthManager>("secret-token-0");
  RecordingApiMetrics metrics_;
  SharedHttpClient client_;
  std::optional<BoundedSender<IngestError>> invalidation_tx_;
  std::optional<BoundedReceiver<IngestError>> invalidation_rx_;
};

// Expected metric values after one call: attempts, retryable errors, non-retryable errors, auth
// errors, and the number of latency samples. Example {2,1,0,0,1}: two attempts, one retryable 500,
// one latency sample from the successful call.
struct Counts {
  std::uint64_t total = 0;
  std::uint64_t retryable = 0;
  std::uint64_t non_retryable = 0;
  std::uint64_t auth = 0;
  std::size_t latencies = 0;
};

// One scripted-server case: the answers in order, the caller's session, the expected back-off
// sleeps, and everything the call must produce and send.
struct ScriptCase {
  std::string name;
  std::vector<ScriptedResponse> script;
  std::optional<std::string> session;  // the caller's session value
  // Back-off durations run() steps through, in order.
  std::vector<nanoseconds> sleeps;
  // Outcome: the reply, or the error's kind with its error_code and status.
  bool ok = false;
  ErrorKind error_kind = ErrorKind::Fatal;
  std::string error_code;
  std::uint16_t status = 0;
  std::vector<std::uint16_t> retry_statuses;
  std::vector<std::string> retry_error_codes;
  // Session value of the final 2xx answer in the reply; nullopt when it had none.
  std::optional<std::string> reply_session;
  // Per request: the session value it carried and the token it was authorised with.
  std::vector<std::optional<std::string>> sent_sessions;
  std::vector<std::string> sent_tokens;
  // Number of token refreshes (kicks) the auth manager must record.
  std::size_t refreshes = 0;
  Counts counts;
  std::size_t queued = 0;
  // Pre-fill the invalidation channel so a 410 finds it full.
  bool queue_full = false;
  // Log substrings that must appear; "URL" stands for the case's server URL and is replaced before
  // matching.
  std::vector<std::string> logs;
};

TEST_F(SendWithRetryTest, ScriptedServer) {
  // The service's error record: "code" becomes the error code and "message" the message, as the
  // first case's log line shows.
  const std::string server_error = R"({"code":"E500","message":"try later"})";
  // Example "500 then 200": the first attempt carries the caller's sess-1; the 500 brings sess-2,
  // which the retry after a 1 s sleep carries; the reply keeps sess-3. In "401 four times" each
  // refusal refreshes at once with no sleep, up to three times; the fourth ends the call, and all
  // four count as auth errors.
  const std::vector<ScriptCase> cases = {
      {.name = "500 then 200, session replayed",
       .script = {answer(500, server_error, "sess-2"), answer(200, std::string(kOk), "sess-3")},
       .session = "sess-1",
       .sleeps = {seconds(1)},
       .ok = true,
       .retry_statuses = {500},
       .retry_error_codes = {"E500"},
       .reply_session = "sess-3",
       .sent_sessions = {"sess-1", "sess-2"},
       .sent_tokens = {"secret-token-0", "secret-token-0"},
       .counts = {2, 1, 0, 0, 1},
       .logs = {"Failed to execute the request at retry_count=0 for api=insert_rows url=URL with "
                "error=HTTP request failed with a retryable error for API insert_rows. HTTP 500, "
                "error_code=E500, message=try later, url=URL?requestId=",
                ". Retrying after 1s."}},
      {.name = "503 without session after a session",
       .script = {answer(503), answer(200, std::string(kOk))},
       .session = "sess-1",
       .sleeps = {seconds(1)},
       .ok = true,
       .retry_statuses = {503},
       .retry_error_codes = {""},
       .sent_sessions = {"sess-1", std::nullopt},
       .counts = {2, 1, 0, 0, 1}},
      {.name = "401 four times: three refreshes",
       .script = {answer(401, "", "sess-a"), answer(401), answer(403), answer(401)},
       .error_kind = ErrorKind::NvApiAuthError,
       .status = 401,
       .sent_sessions = {std::nullopt, "sess-a", std::nullopt, std::nullopt},
       .sent_tokens = {"secret-token-0", "refreshed-token-1", "refreshed-token-2",
                       "refreshed-token-3"},
       .refreshes = 3,
       .counts = {4, 0, 0, 4, 0},
       .logs = {"Failed to execute the request with 401 error at retry_count=0 for api=insert_rows "
                "url=URL?requestId=",
                "Failed to execute the request with 403 error at retry_count=0",
                "error_code=. Refreshing the auth token and retrying."}},
      {.name = "429 and 408 retried",
       .script = {answer(429, R"({"code":"SLOW_DOWN"})"), answer(408),
                  answer(200, std::string(kOk))},
       .sleeps = {seconds(1), seconds(2)},
       .ok = true,
       .retry_statuses = {429, 408},
       .retry_error_codes = {"SLOW_DOWN", ""},
       .counts = {3, 2, 0, 0, 1},
       .logs = {"at retry_count=0 for api=insert_rows", "at retry_count=1 for api=insert_rows",
                "Retrying after 2s."}},
      {.name = "404 final",
       .script = {answer(404, R"({"error_code":"NOT_FOUND","code":"X","message":"no pipe"})")},
       .error_kind = ErrorKind::NvApiUserError,
       .error_code = "NOT_FOUND",
       .status = 404,
       .counts = {1, 0, 1, 0, 0}},
      {.name = "409 final",
       .script = {answer(409, R"({"code":"ERR_CHANNEL_HAS_UNCOMMITTED_DATA"})")},
       .error_kind = ErrorKind::NvApiUserError,
       .error_code = "ERR_CHANNEL_HAS_UNCOMMITTED_DATA",
       .status = 409,
       .counts = {1, 0, 1, 0, 0}},
      {.name = "410 final, copy queued",
       .script = {answer(410, R"({"code":"PIPE_FAILED_OVER"})")},
       .error_kind = ErrorKind::NvApiPipeFailedOverError,
       .error_code = "PIPE_FAILED_OVER",
       .status = 410,
       .counts = {1, 0, 1, 0, 0},
       .queued = 1},
      {.name = "410 final, queue full",
       .script = {answer(410)},
       .error_kind = ErrorKind::NvApiPipeFailedOverError,
       .status = 410,
       .counts = {1, 0, 1, 0, 0},
       .queued = 4,
       .queue_full = true,
       .logs = {"Failed to send client invalidation error: channel full"}},
      {.name = "2xx body that does not parse",
       .script = {answer(200, R"({"unexpected":1})")},
       .error_kind = ErrorKind::HttpClientNonRetryableError,
       .error_code = "ResponseBodyDeserializationFailed",
       .counts = {1, 0, 1, 0, 0}},
      {.name = "2xx empty body",
       .script = {answer(200, "")},
       .error_kind = ErrorKind::HttpClientNonRetryableError,
       .error_code = "ResponseBodyDeserializationFailed",
       .counts = {1, 0, 1, 0, 0}},
      {.name = "error body that is not the error record",
       .script = {answer(400, "<html>proxy says no</html>")},
       .error_kind = ErrorKind::NvApiUserError,
       .status = 400,
       .counts = {1, 0, 1, 0, 0},
       .logs = {"Failed to get the server error code from the response body for api=insert_rows "
                "url=URL?requestId=",
                "response_body=<html>proxy says no</html> status_code=400 "
                "Content-Type=application/json Content-Length=26"}},
  };

  // Every case runs against its own server and freshly reset fixture state.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Kept until the test ends, so the client's pooled connections never outlive a server.
    auto* server = &keep(HttpTestServer::start_http());
    for (const auto& r : c.script) server->enqueue(r);
    // Auth, metrics and clock are replaced before SetUp and request(), which read them, so a case
    // sees no refreshes, counts or sleepers from an earlier case.
    auth_ = std::make_shared<FakeAuthManager>("secret-token-0");
    metrics_ = RecordingApiMetrics{};
    clock_ = std::make_shared<ManualClock>();
    SetUp();
    if (c.queue_full) {
      // Fills all four slots with placeholder errors; the 410's offer then fails without waiting
      // and leaves the count at 4.
      for (int i = 0; i < 4; ++i) ASSERT_TRUE(invalidation_tx_->try_send(IngestError::fatal("x")));
    }
    // Captures Info lines from here on, for the log checks and the token/session leak checks
    // below.
    LogCapture log(LogLevel::Info);
    const std::string url = server->url("/v2/streaming/rows");
    NvApiRequest req = request(url);
    req.session = c.session;
    auto result = run(std::move(req), c.sleeps);

    if (c.ok) {
      ASSERT_TRUE(result.has_value()) << result.error().message();
      EXPECT_EQ(result->response.next_continuation_token, "next");
      EXPECT_EQ(result->retry_statuses, c.retry_statuses);
      EXPECT_EQ(result->retry_error_codes, c.retry_error_codes);
      // The reply's session map must yield the final answer's session value, or nullopt.
      EXPECT_EQ(session_header_value(result->session_headers), c.reply_session);
    } else {
      ASSERT_FALSE(result.has_value());
      const IngestError& e = result.error();
      EXPECT_EQ(e.kind(), c.error_kind) << e.fmt_debug();
      // Kinds that carry status, code and message (service answers) are checked for all three and
      // for the attempt's URL. The non-retryable client error (an unreadable 2xx body) has only a
      // code and URL.
      std::visit(
          [&](const auto& k) {
            using K = std::decay_t<decltype(k)>;
            if constexpr (requires {
                            k.http_status_code;
                            k.error_code;
                            k.message;
                          }) {
              EXPECT_EQ(k.error_code, c.error_code);
              EXPECT_EQ(k.http_status_code, c.status);
              // The error names the attempt's URL, which includes that attempt's requestId, not
              // the bare call URL.
              EXPECT_THAT(k.url, ::testing::StartsWith(url + "?requestId="));
            } else if constexpr (std::is_same_v<K, errors::HttpClientNonRetryableError>) {
              EXPECT_EQ(k.error_code, c.error_code);
              EXPECT_THAT(k.url, ::testing::StartsWith(url + "?requestId="));
            }
          },
          e.variant());
    }

    // Every attempt: a new requestId, the same body bytes.
    const auto seen = server->requests();
    // One request per scripted answer: the call made exactly as many attempts as the script has
    // answers.
    EXPECT_EQ(seen.size(), c.script.size());
    std::set<std::string> ids;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      // A missing requestId becomes "", which fails the UUID match.
      const auto id = seen[i].query_param("requestId").value_or("");
      EXPECT_TRUE(std::regex_match(id, kUuid)) << id;
      ids.insert(id);
      EXPECT_EQ(seen[i].body, kBody);
      EXPECT_EQ(seen[i].header("User-Agent"), "test-agent/1");
      // Only the requests a case lists are checked; cases without a list leave session headers
      // unchecked.
      if (i < c.sent_sessions.size()) {
        EXPECT_EQ(seen[i].header("x-norvane-session"), c.sent_sessions[i]) << "request " << i;
      }
      if (i < c.sent_tokens.size()) {
        EXPECT_EQ(seen[i].header("Authorization"), "Bearer " + c.sent_tokens[i]) << i;
      }
    }
    // The set removes duplicates, so equal sizes mean every attempt had its own requestId.
    EXPECT_EQ(ids.size(), seen.size());

    // One kick per refresh. Its reason is built from the refusing status, and its stale token is
    // the one the refused request carried. Index i lines up with script[i] because, in these
    // cases, every refused answer precedes the others.
    const auto kicks = auth_->kicks();
    ASSERT_EQ(kicks.size(), c.refreshes);
    for (std::size_t i = 0; i < kicks.size(); ++i) {
      EXPECT_EQ(kicks[i].source, "insert_rows");
      EXPECT_EQ(kicks[i].reason, std::to_string(c.script[i].status) + " error with client request");
      EXPECT_EQ(kicks[i].stale_token, c.sent_tokens[i]);
    }

    EXPECT_EQ(metrics_.total->value(), c.counts.total);
    EXPECT_EQ(metrics_.retryable->value(), c.counts.retryable);
    EXPECT_EQ(metrics_.non_retryable->value(), c.counts.non_retryable);
    EXPECT_EQ(metrics_.auth->value(), c.counts.auth);
    EXPECT_EQ(metrics_.latency->values().size(), c.counts.latencies);
    EXPECT_EQ(queued_invalidations(), c.queued);

    // Each find restarts at the beginning, replacing every "URL" placeholder with the real server
    // URL.
    for (std::string expected : c.logs) {
      for (auto at = expected.find("URL"); at != std::string::npos; at = expected.find("URL")) {
        expected.replace(at, 3, url);
      }
      EXPECT_TRUE(log.contains(expected)) << "missing log: " << expected;
    }
    // Tokens and session values stay out of the log.
    for (const auto& line : log.lines()) {
      EXPECT_THAT(line, ::testing::Not(HasSubstr("token-"))) << line;
      EXPECT_THAT(line, ::testing::Not(HasSubstr("sess-"))) << line;
    }
  }
}

// A 403 then a 401 each refresh at once, with no sleep: run() gets no sleeps and would fail on a
// pending sleeper. Both statuses still appear in the successful reply's retry_statuses.
TEST_F(SendWithRetryTest, RefreshKicksNameTheRefusal) {
  auto* server = &keep(HttpTestServer::start_http());
  server->enqueue(answer(403));
  server->enqueue(answer(401));
  server->enqueue(answer(200, std::string(kOk)));
  auto reply = run(request(server->url("/x")));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->retry_statuses, (std::vector<std::uint16_t>{403, 401}));
  const auto kicks = auth_->kicks();
  ASSERT_EQ(kicks.size(), 2u);
  EXPECT_EQ(kicks[0].reason, "403 error with client request");
  EXPECT_EQ(kicks[0].stale_token, "secret-token-0");
  EXPECT_EQ(kicks[1].reason, "401 error with client request");
  // The second refusal was of the first refreshed token, so the kick names that one as stale.
  EXPECT_EQ(kicks[1].stale_token, "refreshed-token-1");
}

// Every failure of the transport is resent within the budget and then given up. Attempts that
// could not connect (refused, a handshake the server refused) wait for the address's probe
// rather than for their back-off: about one a second (reconnect_gate_test.cpp).
TEST_F(SendWithRetryTest, TransportFailures) {
  // One way the transport can fail; could_not_connect marks attempts that wait at the address's
  // gate instead of sleeping their back-off.
  struct Case {
    std::string name;
    std::function<std::unique_ptr<HttpTestServer>()> server;  // null: a port nobody listens on
    std::optional<ScriptedResponse> script;
    // The per-attempt limit; 200 ms lets the held answer of the slow server time out.
    nanoseconds timeout;
    bool could_not_connect = false;
  };
  // A CA the client does not trust, used by the "untrusted ca" case. It lives for the whole test,
  // which the reference captured in tls_server needs.
  TestCa other_ca("untrusted CA");
  // Returns a server factory that captures the CA by reference and the context setup by value.
  auto tls_server = [](const TestCa& ca, std::function<void(SSL_CTX*)> setup) {
    return [&ca, setup] { return https_server(setup, &ca); };
  };
  // The untrusted-CA case is not counted as unconnected: its attempts take the ordinary 1 s and 2
  // s back-off sleeps, like the slow server.
  const Case cases[] = {
      {"refused connection", nullptr, std::nullopt, seconds(10), true},
      {"slow server against the request timeout", [] { return HttpTestServer::start_http(); },
       ScriptedResponse{200, std::string(kOk), "application/json", {}, /*hold=*/true},
       milliseconds(200)},
      {"tls 1.1 only",
       tls_server(ca(),
                  [](SSL_CTX* ctx) {
                    // Security level 0 lets OpenSSL accept TLS 1.1 at all. The server then offers
                    // only that version, and the case expects the client never to connect.
                    SSL_CTX_set_security_level(ctx, 0);
                    SSL_CTX_set_min_proto_version(ctx, TLS1_1_VERSION);
                    SSL_CTX_set_max_proto_version(ctx, TLS1_1_VERSION);
                    SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
                  }),
       std::nullopt, seconds(10), true},
      {"chacha only",
       tls_server(ca(),
                  [](SSL_CTX* ctx) {
                    // The server allows only ChaCha20-Poly1305 suites, for both TLS 1.3 and TLS
                    // 1.2. The case expects no connection, so the client must offer none of them.
                    SSL_CTX_set_ciphersuites(ctx, "TLS_CHACHA20_POLY1305_SHA256");
                    SSL_CTX_set_cipher_list(ctx, "ECDHE-ECDSA-CHACHA20-POLY1305");
                  }),
       std::nullopt, seconds(10), true},
      {"untrusted ca", tls_server(other_ca, {}), std::nullopt, seconds(10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    metrics_ = RecordingApiMetrics{};
    // No factory means the closed loopback port below, where every connection is refused.
    HttpTestServer* server = c.server ? &keep(c.server()) : nullptr;
    // Every request to the slow server gets the held answer, so each attempt runs into its 200 ms
    // limit.
    if (server && c.script) server->set_default(*c.script);
    const std::string url =
        server ? server->url("/v2/x")
               : "http://127.0.0.1:" + std::to_string(testing::closed_loopback_port()) + "/v2/x";
    // A 3 s budget: retries after 1 s and 2 s, then the budget is spent; or, where nothing
    // connects, a probe 0.75 to 1.25 s after each attempt until the budget is spent.
    NvApiRequest req = request(url, backoff(seconds(3)));
    req.timeout = c.timeout;
    LogCapture log(LogLevel::Info);
    Result<NvApiReply<NvInsertRowsResponse>> result;
    // Gate probes come at jittered times, so exact sleeps cannot be stepped. The clock moves 50 ms
    // whenever something sleeps, until the call ends.
    if (c.could_not_connect) {
      auto task = runtime->handle().spawn(
          [req = std::move(req)]() mutable { return send_with_retry<NvInsertRowsResponse>(req); });
      while (!task.is_finished()) {
        if (clock_->wait_for_sleepers(1, milliseconds(5))) clock_->advance(milliseconds(50));
      }
      result = task.join_blocking();
    } else {
      // Exact schedule: 1 s and 2 s sleeps, then the 3 s budget is spent on the third failure.
      result = run(std::move(req), {seconds(1), seconds(2)});
    }
    ASSERT_FALSE(result.has_value());
    // Giving up wraps the last attempt's error.
    const auto* exhausted = result.error().get_if<errors::HttpRetriesExhaustedError>();
    ASSERT_NE(exhausted, nullptr) << result.error().fmt_debug();
    EXPECT_EQ(exhausted->api_name, "insert_rows");
    // The exhausted error names the call's URL, while the wrapped error names the attempt's URL
    // with requestId.
    EXPECT_EQ(exhausted->url, url);  // the call's URL, without requestId
    const auto* last = exhausted->original_error->get_if<errors::HttpRetryableClientError>();
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->error_code, "RequestSendFailed");
    EXPECT_THAT(last->url, ::testing::StartsWith(url + "?requestId="));
    ASSERT_NE(last->source_error, nullptr);
    // Tells an attempt that never connected from one that connected and then failed; it must match
    // the case's path.
    EXPECT_EQ(is_unconnected_attempt(*last), c.could_not_connect);
    if (c.could_not_connect) {
      // Probes come 0.75 to 1.25 s apart within 3 s. Attempts at 0, 1.25 and 2.5 s give 3;
      // attempts at 0, 0.75, 1.5, 2.25 and 3.0 s give 5.
      EXPECT_GE(metrics_.total->value(), 3u);
      EXPECT_LE(metrics_.total->value(), 5u);
      EXPECT_EQ(metrics_.retryable->value(), metrics_.total->value());
    } else {
      EXPECT_EQ(metrics_.total->value(), 3u);
      EXPECT_EQ(metrics_.retryable->value(), 3u);
    }
    EXPECT_EQ(metrics_.non_retryable->value(), 0u);
    // The count of retries where nothing connected depends on the probes' jitter.
    const std::string retries = c.could_not_connect ? "" : "2";
    const auto gave_up = log.matching(
        " retries for api=insert_rows url=" + url +
        " with error=Retryable HTTP client error on the client for API "
        "insert_rows. error_code=RequestSendFailed url=" +
        url + "?requestId=");
    ASSERT_EQ(gave_up.size(), 1u);
    EXPECT_THAT(gave_up[0], HasSubstr("Failed to execute the request after " + retries));
    if (server) {
      // Handshake failures never reach the request handler; the slow server saw each attempt.
      EXPECT_EQ(server->request_count(), c.script ? 3u : 0u);
      // Lets the held answers go so the server can stop.
      server->release_held();
    }
  }
}

// The first attempt times out on a held answer and the second succeeds after 1 s. No answer
// replaced the session, so both carry the caller's value, and retry_statuses stays empty because
// no non-2xx answer came.
TEST_F(SendWithRetryTest, TransportFailureKeepsSession) {
  auto* server = &keep(HttpTestServer::start_http());
  server->enqueue(ScriptedResponse{200, std::string(kOk), "application/json", {}, /*hold=*/true});
  server->enqueue(answer(200, std::string(kOk)));
  NvApiRequest req = request(server->url("/x"));
  req.session = "sess-keep";
  req.timeout = milliseconds(200);
  auto reply = run(std::move(req), {seconds(1)});
  ASSERT_TRUE(reply.has_value()) << reply.error().message();
  EXPECT_TRUE(reply->retry_statuses.empty());
  const auto seen = server->requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("x-norvane-session"), "sess-keep");
  EXPECT_EQ(seen[1].header("x-norvane-session"), "sess-keep");
  server->release_held();
}

// Two calls end before any request is made; each counts as non-retryable, but not as an attempt.
TEST_F(SendWithRetryTest, FailuresBeforeSending) {
  auto* server = &keep(HttpTestServer::start_http());
  server->set_default(answer(200, std::string(kOk)));

  // GET with a body: nothing is fetched or sent.
  NvApiRequest get = request(server->url("/x"));
  // A GET with the fixture's body fails with PayloadNotAllowed. No token is fetched, and the error
  // names the bare URL.
  get.method = HttpMethod::Get;
  auto payload = run(std::move(get));
  ASSERT_FALSE(payload.has_value());
  EXPECT_EQ(payload.error().get_if<errors::HttpClientNonRetryableError>()->error_code,
            "PayloadNotAllowed");
  EXPECT_EQ(payload.error().get_if<errors::HttpClientNonRetryableError>()->url, server->url("/x"));
  EXPECT_EQ(auth_->get_token_calls(), 0);
  EXPECT_EQ(metrics_.non_retryable->value(), 1u);
  // total counts attempts handed to the transport, and none was.
  EXPECT_EQ(metrics_.total->value(), 0u);

  // A request that cannot be built.
  NvApiRequest bad = request(server->url("/x"));
  // A header name containing a space cannot be built, so the call ends with
  // RequestBuilderBuildFailed.
  bad.header_hook = [](HttpHeaders& h) { h.append("Bad Header", "v"); };
  auto unbuilt = run(std::move(bad));
  ASSERT_FALSE(unbuilt.has_value());
  EXPECT_EQ(unbuilt.error().get_if<errors::HttpClientNonRetryableError>()->error_code,
            "RequestBuilderBuildFailed");
  // 2, not 1: metrics_ was not reset since the GET case.
  EXPECT_EQ(metrics_.non_retryable->value(), 2u);
  EXPECT_EQ(server->request_count(), 0u);
}

// The body is written when the call is made, so the call may outlive the body it was given
// (a temporary, or a record the caller changes before awaiting).
TEST_F(SendWithRetryTest, JsonBodyIsWrittenWhenTheCallIsMade) {
  auto* server = &keep(HttpTestServer::start_http());
  server->set_default(answer(200, std::string(kOk)));
  asio::awaitable<Result<NvApiReply<NvInsertRowsResponse>>> call;
  {
    NvOpenChannelRequest body{std::string(64, 't'), true};
    // The call is made but not awaited; changing the record and ending its scope below must not
    // change what is sent.
    call = send_json_with_retry<NvInsertRowsResponse>(request(server->url("/j")), body);
    body.offset_token = "changed";
  }
  // Only now does the call run, after the record is gone.
  auto reply = block_on(runtime->handle(), std::move(call));
  ASSERT_TRUE(reply) << reply.error().message();
  ASSERT_EQ(server->request_count(), 1u);
  // The sent body holds the original 64 't's, not "changed".
  EXPECT_EQ(server->requests()[0].body, R"({"offset_token":")" + std::string(64, 't') +
                                            R"(","fail_on_uncommitted_rows":true})");
  EXPECT_EQ(server->requests()[0].header("Content-Type"), "application/json");
}

TEST_F(SendWithRetryTest, JsonBodyThatDoesNotSerialiseIsNeverSent) {
  auto* server = &keep(HttpTestServer::start_http());
  server->set_default(answer(200, std::string(kOk)));
  // Serialisation fails at once, but an awaitable is still returned; the error comes only when it
  // runs.
  auto call = send_json_with_retry<NvInsertRowsResponse>(request(server->url("/j")),
                                                         NvOpenChannelRequest{"\xff\xfe", true});
  // Counted when the call runs, not when it is made.
  EXPECT_EQ(metrics_.non_retryable->value(), 0u);
  auto reply = block_on(runtime->handle(), std::move(call));
  ASSERT_FALSE(reply);
  const auto* e = reply.error().get_if<errors::HttpClientNonRetryableError>();
  ASSERT_NE(e, nullptr) << reply.error().message();
  EXPECT_EQ(e->error_code, "SerializeJsonPayloadFailed");
  EXPECT_EQ(e->api_name, "insert_rows");
  EXPECT_EQ(e->url, server->url("/j"));
  ASSERT_NE(e->source_error, nullptr);
  // The writer's own message is kept as the error's source.
  EXPECT_EQ(e->source_error->message(),
            "cannot write a string that is not valid UTF-8: invalid utf-8 sequence of 1 bytes "
            "from index 0");
  EXPECT_EQ(metrics_.non_retryable->value(), 1u);
  // Nothing is sent and no attempt is counted, only the non-retryable error.
  EXPECT_EQ(metrics_.total->value(), 0u);
  EXPECT_EQ(auth_->get_token_calls(), 0);
  EXPECT_EQ(server->request_count(), 0u);
}

// Two 503s back off 1 s and 2 s. Then the third get_token fails, and that error ends the call as
// it is, not wrapped as exhausted.
TEST_F(SendWithRetryTest, TokenFailureOnThirdAttemptIsReturnedUnchanged) {
  auto* server = &keep(HttpTestServer::start_http());
  server->enqueue(answer(503));
  server->enqueue(answer(503));
  auth_->script_get_token(std::string("secret-token-0"));
  auth_->script_get_token(std::string("secret-token-0"));
  auth_->script_get_token(std::unexpected(IngestError{errors::AuthTokenError{"db.s.p.c", "gone"}}));
  auto result = run(request(server->url("/x")), {seconds(1), seconds(2)});
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is<errors::AuthTokenError>());
  EXPECT_EQ(metrics_.retryable->value(), 2u);
  EXPECT_EQ(metrics_.non_retryable->value(), 1u);
  // The third attempt was never sent, so total stays at 2 while the token error adds a
  // non-retryable count.
  EXPECT_EQ(metrics_.total->value(), 2u);
}

// A 401 asks for a refresh; the refresh error ends the call after the single request.
TEST_F(SendWithRetryTest, FailedRefreshEndsTheCall) {
  auto* server = &keep(HttpTestServer::start_http());
  server->enqueue(answer(401));
  auth_->set_refresh_error(IngestError{errors::AuthTokenError{"db.s.p.c", "refresh refused"}});
  auto result = run(request(server->url("/x")));
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is<errors::AuthTokenError>());
  EXPECT_EQ(server->request_count(), 1u);
  EXPECT_EQ(metrics_.auth->value(), 1u);
}

// Without a policy, or with a 0 s budget, the first 503 gives up at once: no sleep, and "0
// retries" is logged.
TEST_F(SendWithRetryTest, NoRetryPolicyAndSpentBudgetGiveUpAtOnce) {
  for (const auto& policy :
       {SharedRetryPolicy(std::make_shared<NoRetryPolicy>()), backoff(nanoseconds(0))}) {
    // The policy's debug text tells the two runs apart in a failure.
    SCOPED_TRACE(policy->fmt_debug());
    metrics_ = RecordingApiMetrics{};
    auto* server = &keep(HttpTestServer::start_http());
    server->enqueue(answer(503, R"({"code":"BUSY"})"));
    LogCapture log(LogLevel::Info);
    auto result = run(request(server->url("/x"), policy));
    ASSERT_FALSE(result.has_value());
    const auto* exhausted = result.error().get_if<errors::HttpRetriesExhaustedError>();
    ASSERT_NE(exhausted, nullptr);
    EXPECT_TRUE(exhausted->original_error->is<errors::NvApiInternalServerError>());
    EXPECT_EQ(metrics_.retryable->value(), 1u);
    EXPECT_TRUE(log.contains("Failed to execute the request after 0 retries for api=insert_rows"));
  }
}

// Aborted while sleeping its back-off, the task ends with an error. Advancing the clock afterwards
// wakes nothing, and no second request or count appears.
TEST_F(SendWithRetryTest, AbortDuringBackoffSendsNothingFurther) {
  auto* server = &keep(HttpTestServer::start_http());
  server->set_default(answer(503));
  auto task = runtime->handle().spawn([req = request(server->url("/x"))]() mutable {
    return send_with_retry<NvInsertRowsResponse>(std::move(req));
  });
  ASSERT_TRUE(clock_->wait_for_sleepers(1, seconds(10)));
  task.abort();
  auto result = task.join_blocking();
  ASSERT_FALSE(result.has_value());
  // Ten seconds would have ended the 1 s back-off; the checks below show nothing ran after it.
  clock_->advance(seconds(10));
  EXPECT_EQ(server->request_count(), 1u);
  EXPECT_EQ(metrics_.total->value(), 1u);
}

// A URL that libcurl cannot form a request of (a 7 MiB continuation token, a 1 MiB channel
// name) fails the call at once, before anything is sent, naming the part that made it long; it
// is never retried, and no log line carries it whole.
TEST_F(SendWithRetryTest, AnOversizedUrlFailsAtOnceNamingItsLargestPart) {
  auto* server = &keep(HttpTestServer::start_http());
  server->set_default(answer(200));
  struct Case {
    std::string url;
    std::string part;
  };
  // Both URLs exceed kMaxRequestUrlBytes (256 KiB): a 7 MiB query parameter (7 << 20 = 7340032
  // bytes) and a 1 MiB path segment (1 << 20 = 1048576 bytes).
  const Case cases[] = {
      {server->url("/v2/rows") + "?startOffsetToken=1&continuationToken=" +
           std::string(std::size_t{7} << 20, 'c'),
       "its largest part is the query parameter continuationToken (7340032 bytes)"},
      {server->url("/v2/channels/" + std::string(std::size_t{1} << 20, 'n') + "/rows"),
       "its largest part is the path segment after channels (1048576 bytes)"},
  };
  for (const auto& c : cases) {
    metrics_ = RecordingApiMetrics{};
    // Trace level, so every line the call writes is checked for size below.
    LogCapture log(LogLevel::Trace);
    auto task = runtime->handle().spawn([req = request(c.url)]() mutable {
      return send_with_retry<NvInsertRowsResponse>(std::move(req));
    });
    // Ends by itself: no back-off sleep, no clock step.
    ASSERT_TRUE(testing::eventually([&] { return task.is_finished(); }))
        << "the call is still retrying";
    auto result = task.join_blocking();
    ASSERT_FALSE(result.has_value());
    const auto* refused = result.error().get_if<errors::HttpClientNonRetryableError>();
    ASSERT_NE(refused, nullptr) << cut_for_log(result.error().fmt_display(), 512);
    EXPECT_EQ(refused->error_code, "RequestUrlTooLong");
    EXPECT_THAT(result.error().fmt_display(), ::testing::HasSubstr(c.part));
    // The error's text stays under 2 KiB while naming the part; it does not carry the URL whole.
    EXPECT_LT(result.error().fmt_display().size(), 2048u);
    EXPECT_EQ(server->request_count(), 0u);
    // Refused before an attempt: no attempt counted, one non-retryable error.
    EXPECT_EQ(metrics_.total->value(), 0u);
    EXPECT_EQ(metrics_.non_retryable->value(), 1u);
    // No log line carries the oversized URL; each stays under 64 KiB.
    for (const auto& line : log.lines()) EXPECT_LT(line.size(), 64u * 1024);
  }
}

// A request the transport cannot send (here a head above libcurl's limit for a request head)
// fails at once: every attempt would meet the same refusal, and retrying it would block its
// caller for the whole back-off budget.
TEST_F(SendWithRetryTest, ARequestTheTransportRefusesToSendIsFinal) {
  // The URL is short, but the hook adds a 1.5 MiB header value ((3 << 20) / 2 = 1572864 bytes),
  // which the transport cannot send.
  auto* server = &keep(HttpTestServer::start_http());
  server->set_default(answer(200, std::string(kOk)));
  metrics_ = RecordingApiMetrics{};
  NvApiRequest req = request(server->url("/v2/rows"));
  req.header_hook = [](HttpHeaders& h) {
    h.append("X-Large", std::string((std::size_t{3} << 20) / 2, 'v'));
  };
  auto task = runtime->handle().spawn([req = std::move(req)]() mutable {
    return send_with_retry<NvInsertRowsResponse>(std::move(req));
  });
  // Ends by itself: no back-off sleep, no clock step.
  ASSERT_TRUE(testing::eventually([&] { return task.is_finished(); }))
      << "the call is still retrying";
  auto result = task.join_blocking();
  ASSERT_FALSE(result.has_value());
  const auto* refused = result.error().get_if<errors::HttpClientNonRetryableError>();
  ASSERT_NE(refused, nullptr) << cut_for_log(result.error().fmt_display(), 512);
  EXPECT_EQ(refused->error_code, "RequestNotSendable");
  ASSERT_NE(refused->source_error, nullptr);
  EXPECT_EQ(server->request_count(), 0u);
  // Unlike the long URL, this attempt was handed to the transport, so it counts as one attempt and
  // one non-retryable error.
  EXPECT_EQ(metrics_.total->value(), 1u);
  EXPECT_EQ(metrics_.non_retryable->value(), 1u);
  EXPECT_EQ(metrics_.retryable->value(), 0u);
}

// A wound-down call makes no further attempt: a back-off sleep ends at once with the last
// attempt's error, and an attempt on the wire still finishes and decides the call.
TEST_F(SendWithRetryTest, AWoundDownCallMakesNoFurtherAttempt) {
  // The first part kicks while the call sleeps after a 503. The call must end at once with that
  // 503's error, not with an exhausted error.
  auto* server = &keep(HttpTestServer::start_http());
  server->set_default(answer(503));
  Kick wind_down;
  NvApiRequest req = request(server->url("/x"));
  // A copy of the Kick: kicking the local one reaches the call, so copies share the kicked state.
  req.wind_down = wind_down;
  auto task = runtime->handle().spawn([req = std::move(req)]() mutable {
    return send_with_retry<NvInsertRowsResponse>(std::move(req));
  });
  ASSERT_TRUE(clock_->wait_for_sleepers(1, seconds(10)));
  wind_down.kick();
  auto result = task.join_blocking();
  ASSERT_FALSE(result.has_value());
  ASSERT_TRUE(result.error().is<errors::NvApiInternalServerError>()) << result.error().fmt_debug();
  // One request: the kicked call made no second attempt.
  EXPECT_EQ(server->request_count(), 1u);

  // Kicked while the attempt is on the wire: its answer is the call's outcome.
  server->set_default(ScriptedResponse{200, std::string(kOk), "application/json", {}, true});
  NvApiRequest held = request(server->url("/y"));
  // A fresh Kick. The request is copied into the task, and held keeps a copy for the kick below.
  held.wind_down = Kick();
  auto second = runtime->handle().spawn([req = held]() mutable {
    return send_with_retry<NvInsertRowsResponse>(std::move(req));
  });
  // The server's count includes the first part's request, so 2 means the second call's attempt is
  // on the wire.
  ASSERT_TRUE(server->wait_for_requests(2));
  held.wind_down->kick();
  server->release_held();
  auto reply = second.join_blocking();
  ASSERT_TRUE(reply.has_value()) << reply.error().fmt_debug();
  // The held answer decided the call, and no further attempt followed the kick.
  EXPECT_EQ(server->request_count(), 2u);
}

// A text answer is read as the contents of a JSON string. Escapes are decoded, an empty body is
// allowed, and a bare quote or trailing backslash fails conversion. A body that is not valid UTF-8
// fails earlier with its own code.
TEST_F(SendWithRetryTest, TextResponses) {
  struct Case {
    std::string body;
    std::optional<std::string> text;  // none: the error code below
    std::string error_code;
  };
  const Case cases[] = {
      {"abc", "abc", ""},
      {"", "", ""},
      {"acct.ingest.example.com", "acct.ingest.example.com", ""},
      {"a\\nb", "a\nb", ""},
      {"a\"b", std::nullopt, "ResponseBodyStringConversionFailed"},
      {"a\\", std::nullopt, "ResponseBodyStringConversionFailed"},
      {"bad \xFF byte", std::nullopt, "ResponseBodyUtf8ConversionFailed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto* server = &keep(HttpTestServer::start_http());
    server->enqueue(ScriptedResponse{200, c.body, "text/plain"});
    NvApiRequest req = request(server->url("/hostname"));
    // A GET with a body would fail with PayloadNotAllowed, so the body is removed.
    req.method = HttpMethod::Get;
    req.body.reset();
    auto result = run<std::string>(std::move(req));
    if (c.text) {
      ASSERT_TRUE(result.has_value()) << result.error().message();
      EXPECT_EQ(result->response, *c.text);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().get_if<errors::HttpClientNonRetryableError>()->error_code,
                c.error_code);
    }
  }
}

// A rows body built from two chunks. After the 500, the retry must send the whole stream again,
// along with the hook's Content-Type.
TEST_F(SendWithRetryTest, RowsBodyIsResentWhole) {
  auto* server = &keep(HttpTestServer::start_http());
  server->enqueue(answer(500));
  server->enqueue(answer(200, std::string(kOk)));
  NvApiRequest req = request(server->url("/rows"));
  req.body = ApiBody::rows(Stream(make_chunks({{'{', '}', '\n'}, {'[', ']', '\n'}})));
  req.header_hook = [](HttpHeaders& h) { h.append("Content-Type", "application/x-ndjson"); };
  auto reply = run(std::move(req), {seconds(1)});
  ASSERT_TRUE(reply.has_value());
  const auto seen = server->requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& r : seen) {
    EXPECT_EQ(r.body, "{}\n[]\n");
    EXPECT_EQ(r.header("Content-Type"), "application/x-ndjson");
  }
}

// A keep-alive connection that the peer drops after it read the request: the attempt fails as a
// send failure instead of being resent by the HTTP client, and the call retries after its
// back-off with a new request and a new requestId. Each attempt reached the server once.
TEST_F(SendWithRetryTest, DroppedConnectionIsRetriedAsANewRequest) {
  using nv::testing::WireAnswer;
  using nv::testing::WireRequest;
  using nv::testing::WireServer;
  // Both methods must be retried as new requests after a dropped connection, DELETE without a
  // body.
  for (const HttpMethod method : {HttpMethod::Post, HttpMethod::Delete}) {
    SCOPED_TRACE(std::string(to_string(method)));
    // The server's second request overall (index 1) has its connection closed without an answer;
    // every other request gets a 200.
    WireServer server([](const WireRequest& r) {
      if (r.index == 1) return WireAnswer{.close = true};
      return WireAnswer{WireServer::answer(200, std::string(kOk))};
    });
    auto call = [&](std::vector<nanoseconds> sleeps) {
      NvApiRequest r = request(server.url("/v2/rows"));
      r.method = method;
      if (method == HttpMethod::Delete) r.body.reset();
      return run(std::move(r), sleeps);
    };
    // Request index 0 succeeds and leaves a pooled keep-alive connection for the next call.
    ASSERT_TRUE(call({}).has_value());  // opens the keep-alive connection
    const auto retryable_before = metrics_.retryable->value();
    // Its first attempt is index 1, dropped after the server read it; after a 1 s back-off, index
    // 2 succeeds.
    auto reply = call({seconds(1)});
    ASSERT_TRUE(reply.has_value()) << reply.error().message();
    // The dropped attempt counts as one retryable error.
    EXPECT_EQ(metrics_.retryable->value(), retryable_before + 1);

    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1].method(), to_string(method));
    EXPECT_NE(seen[1].query_param("requestId"), seen[2].query_param("requestId"));
    // The retry used a new connection, not the dropped one.
    EXPECT_NE(seen[1].connection, seen[2].connection);
  }
}

// ---- read_response

TEST(ReadResponseTest, ErrorBodies) {
  struct Case {
    std::string name;
    std::uint16_t status;
    std::string body;
    ErrorKind kind;
    std::string code;
    std::string message;
    bool parsed;
  };
  // Rules shown by the cases. A present "error_code" wins over "code" even when empty, and a null
  // one falls back. A code of another type, a duplicate member or trailing text make the body
  // unreadable, leaving the code empty. 408 maps to the internal server error kind, while 3xx and
  // 1xx map to the user error kind.
  const Case cases[] = {
      {"429 with code only", 429, R"({"code":"X"})", ErrorKind::NvApiInternalServerError, "X", "",
       true},
      {"error_code wins, even empty", 500, R"({"error_code":"","code":"C","message":"m"})",
       ErrorKind::NvApiInternalServerError, "", "m", true},
      {"null error_code falls back", 400, R"({"error_code":null,"code":"C","message":null})",
       ErrorKind::NvApiUserError, "C", "", true},
      {"code of another type", 400, R"({"code":5})", ErrorKind::NvApiUserError, "", "", false},
      {"member twice", 400, R"({"code":"a","code":"b"})", ErrorKind::NvApiUserError, "", "", false},
      {"trailing text", 400, R"({"code":"a"} x)", ErrorKind::NvApiUserError, "", "", false},
      {"empty body", 404, "", ErrorKind::NvApiUserError, "", "", false},
      {"other members skipped", 403, R"({"x":[1,{"y":2}],"code":"AUTH"})",
       ErrorKind::NvApiAuthError, "AUTH", "", true},
      {"invalid utf-8 inside a member", 400, "{\"message\":\"bad \xFF\"}",
       ErrorKind::NvApiUserError, "", "bad \xEF\xBF\xBD", true},
      {"408", 408, "", ErrorKind::NvApiInternalServerError, "", "", false},
      {"3xx", 302, "", ErrorKind::NvApiUserError, "", "", false},
      {"1xx", 103, "", ErrorKind::NvApiUserError, "", "", false},
      {"410", 410, "{}", ErrorKind::NvApiPipeFailedOverError, "", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse response;
    response.status = c.status;
    response.body = c.body;
    // Every response carries session "s1", so kinds that keep response headers can be checked for
    // it.
    response.headers.append("x-norvane-session", "s1");
    // read_response appends: the earlier entry stays and each case adds exactly one code.
    std::vector<std::string> codes{"earlier"};
    LogCapture log(LogLevel::Info);
    // No sender is given, so nothing is queued; the 410 case still gets its kind.
    IngestError e = read_response(response, "api", "text/plain", "12", "http://h/x?requestId=1",
                                  codes, nullptr);
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_THAT(codes, ElementsAre("earlier", c.code));
    // The "Failed to get the server error code" line appears exactly when the body did not read as
    // an error record.
    EXPECT_EQ(log.contains("Failed to get the server error code"), !c.parsed);
    std::visit(
        [&](const auto& k) {
          if constexpr (requires {
                          k.http_status_code;
                          k.error_code;
                          k.message;
                        }) {
            EXPECT_EQ(k.error_code, c.code);
            EXPECT_EQ(k.message, c.message);
            EXPECT_EQ(k.http_status_code, c.status);
            EXPECT_EQ(k.url, "http://h/x?requestId=1");
            EXPECT_EQ(k.api_name, "api");
          }
          // Only kinds that keep headers are checked for the session map.
          if constexpr (requires { k.response_headers; }) {
            EXPECT_EQ(session_header_value(k.response_headers), "s1");
          }
        },
        e.variant());
  }
}

TEST(ReadResponseTest, UnreadableAndLongBodies) {
  HttpResponse unreadable;
  unreadable.status = 502;
  // The body could not be read at all; the status alone chooses the kind, and the code is empty.
  unreadable.body_error = std::make_shared<const HttpError>(HttpErrorKind::Timeout, "timed out");
  std::vector<std::string> codes;
  LogCapture log(LogLevel::Info);
  auto e = read_response(unreadable, "api", "<missing>", "<not found>", "u", codes, nullptr);
  EXPECT_TRUE(e.is<errors::NvApiInternalServerError>());
  EXPECT_TRUE(log.contains("Failed to read response body: timed out"));
  // The log shows a placeholder for the body and passes through the caller's Content-Type and
  // Content-Length texts.
  EXPECT_TRUE(
      log.contains("response_body=<failed to read body> status_code=502 "
                   "Content-Type=<missing> Content-Length=<not found>"));
  EXPECT_THAT(codes, ElementsAre(""));

  HttpResponse huge;
  huge.status = 500;
  huge.body = std::string(100000, 'x');
  LogCapture log2(LogLevel::Info);
  // codes is reused here; only the log line is checked.
  read_response(huge, "api", "text/html", "100000", "u", codes, nullptr);
  const auto lines = log2.matching("Failed to get the server error code");
  ASSERT_EQ(lines.size(), 1u);
  // A 100000-byte body is cut in the log, which still reports its full size.
  EXPECT_LT(lines[0].size(), 4000u);
  EXPECT_THAT(lines[0], HasSubstr("... (100000 bytes in total)"));
}

TEST(ReadResponseTest, ResponseTexts) {
  HttpHeaders h;
  // No Content-Type header gives "<missing>".
  EXPECT_EQ(content_type_text(h), "<missing>");
  h.append("Content-Type", "application/json; charset=utf-8");
  EXPECT_EQ(content_type_text(h), "application/json; charset=utf-8");
  HttpHeaders odd;
  odd.append("Content-Type", "text/\xC3\xA9");
  // A value with non-ASCII bytes is not printed as is, giving "<can't read>".
  EXPECT_EQ(content_type_text(odd), "<can't read>");
  HttpResponse r;
  // No content length gives "<not found>"; a known one is printed as a number.
  EXPECT_EQ(content_length_text(r), "<not found>");
  r.content_length = 42;
  EXPECT_EQ(content_length_text(r), "42");
}

// A body that tries to end the log line and forge the next one stays on its own line, in every
// line the engine writes from a peer's text.
TEST(ReadResponseTest, PeerTextCannotForgeLogLines) {
  // A peer body with a line break, a carriage return, a terminal escape, a bell byte and a
  // backslash, shaped like a log line.
  const std::string forged =
      "oops\n2026-01-01T00:00:00Z | ERROR | core (1) | nv | forged\r\x1b[2Jbell\x07\\";
  HttpResponse response;
  response.status = 502;
  response.body = forged;
  std::vector<std::string> codes;
  LogCapture log(LogLevel::Info);
  read_response(response, "api", "text/plain", "10", "u", codes, nullptr);
  const auto lines = log.matching("Failed to get the server error code");
  ASSERT_EQ(lines.size(), 1u);
  // Neither raw line breaks nor carriage returns reach the line.
  EXPECT_EQ(lines[0].find('\n'), std::string::npos);
  EXPECT_EQ(lines[0].find('\r'), std::string::npos);
  // Control bytes appear as \n, \r and \xNN escapes, and the backslash itself is doubled, so the
  // escaping reads back unambiguously.
  EXPECT_THAT(lines[0],
              HasSubstr("response_body=oops\\n2026-01-01T00:00:00Z | ERROR | core (1) | nv | "
                        "forged\\r\\x1B[2Jbell\\x07\\\\ status_code=502"));

  // Valid multibyte UTF-8 passes through unchanged, while tab and the control byte 0x7F are
  // escaped.
  EXPECT_EQ(escape_for_log("caf\xC3\xA9\ttab\x7F"), "caf\xC3\xA9\\ttab\\x7F");
}

// The loop's decision after each attempt, with no I/O: the policy's classification first, then
// the refresh path, then the back-off or giving up.
TEST(ClassifyAttemptTest, DecidesTheNextStep) {
  // Starts at 1 s and doubles, with a 10 s budget and no jitter, so each delay is exact.
  const ExponentialBackoff policy(seconds(1), 2, seconds(60), seconds(10), 0.0f);
  const IngestError auth{errors::NvApiAuthError{"api", 401, "", "", "u", {}}};
  const IngestError server{errors::NvApiInternalServerError{"api", 503, "", "", "u", {}}};
  const IngestError user{errors::NvApiUserError{"api", 404, "", "", "u"}};
  const IngestError send{errors::HttpRetryableClientError{"RequestSendFailed", "api", "u", nullptr}};
  struct Case {
    const char* name;
    const IngestError* error;
    std::uint8_t refreshes;
    std::uint16_t retries;
    nanoseconds elapsed;
    AttemptNext next;
    nanoseconds delay;
  };
  // A refresh ignores the budget: "401 refreshes" is chosen at retry 5 and 100 s elapsed. Delays
  // follow the retry count: retry 2 gives 1 * 2^2 = 4 s, and retry 1 gives 2 s. At 10 s elapsed
  // the budget is spent and the call gives up.
  const Case cases[] = {
      {"success", nullptr, 0, 0, seconds(0), AttemptNext::Done, seconds(0)},
      {"user error is final", &user, 0, 0, seconds(0), AttemptNext::Fail, seconds(0)},
      {"401 refreshes", &auth, 0, 5, seconds(100), AttemptNext::RefreshAuth, seconds(0)},
      {"401 after three refreshes", &auth, 3, 0, seconds(0), AttemptNext::Fail, seconds(0)},
      {"503 backs off", &server, 0, 0, seconds(0), AttemptNext::BackOff, seconds(1)},
      {"503 later backs off longer", &server, 0, 2, seconds(3), AttemptNext::BackOff, seconds(4)},
      {"send failure backs off", &send, 0, 1, seconds(1), AttemptNext::BackOff, seconds(2)},
      {"budget spent", &server, 0, 3, seconds(10), AttemptNext::GiveUp, seconds(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AttemptDecision d = classify_attempt(c.error, policy, c.refreshes, c.retries, c.elapsed);
    EXPECT_EQ(d.next, c.next);
    EXPECT_EQ(d.delay, c.delay);
  }
  const NoRetryPolicy no_retry;
  // A policy with no delay gives up even on a retryable send failure.
  EXPECT_EQ(classify_attempt(&send, no_retry, 0, 0, seconds(0)).next, AttemptNext::GiveUp);
}

// The loop over a scripted transport: each attempt is one send with a new requestId, the
// decisions are taken as classify_attempt() says, and no server is needed.
class ScriptedTransport final : public HttpTransport {
 public:
  explicit ScriptedTransport(std::vector<HttpResult> answers) : answers_(std::move(answers)) {}
  // Records every request and returns the next scripted result. Once the script runs out, each
  // send fails with an internal error.
  asio::awaitable<HttpResult> send(HttpRequest request) override {
    sent_.push_back(std::move(request));
    if (next_ >= answers_.size()) {
      co_return std::unexpected(
          std::make_shared<const HttpError>(HttpErrorKind::Internal, "script ended"));
    }
    // Returns a copy, so the script stays intact for inspection.
    co_return answers_[next_++];
  }
  const std::vector<HttpRequest>& sent() const { return sent_; }

 private:
  std::vector<HttpResult> answers_;
  std::size_t next_ = 0;
  std::vector<HttpRequest> sent_;
};

HttpResult wire_answer(std::uint16_t status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// The loop over a scripted transport. A dropped send backs off 1 s; the 401 refreshes at once; the
// 503 backs off 2 s, not 4 s, because the refresh did not raise the retry count; the 200 ends it.
TEST(SendWithRetryLoopTest, RunsOverAScriptedTransport) {
  auto runtime = Runtime::create(1).value();
  auto clock = std::make_shared<ManualClock>();
  auto auth = std::make_shared<FakeAuthManager>("tok");
  RecordingApiMetrics metrics;
  auto transport = std::make_shared<ScriptedTransport>(std::vector<HttpResult>{
      std::unexpected(std::make_shared<const HttpError>(HttpErrorKind::Send, "dropped")),
      wire_answer(401, ""), wire_answer(503, R"({"code":"BUSY"})"),
      wire_answer(200, std::string(kOk))});
  NvApiRequest r;
  r.api_name = "insert_rows";
  r.url = "http://service.invalid/rows";
  r.body = ApiBody::json(std::string(kBody));
  r.client = transport;
  r.auth_manager = auth;
  r.retry_policy = std::make_shared<ExponentialBackoff>(seconds(1), 2, seconds(60), seconds(7200),
                                                        0.0f);
  r.metrics = metrics.handles();
  r.clock = clock;
  auto task = runtime->handle().spawn(
      [r]() mutable { return send_with_retry<NvInsertRowsResponse>(std::move(r)); });
  for (nanoseconds d : {seconds(1), seconds(2)}) {
    // The default wait for one sleeper; each advance ends that sleep exactly.
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    clock->advance(d);
  }
  auto reply = task.join_blocking();
  ASSERT_TRUE(reply.has_value()) << reply.error().message();
  // The send failure had no status, so only the two service answers are listed.
  EXPECT_THAT(reply->retry_statuses, ElementsAre(401, 503));
  EXPECT_THAT(reply->retry_error_codes, ElementsAre("", "BUSY"));
  ASSERT_EQ(transport->sent().size(), 4u);
  std::set<std::string> ids;
  // Each URL carries that attempt's requestId, so four distinct URLs mean four distinct ids.
  for (const HttpRequest& sent : transport->sent()) ids.insert(sent.url);
  EXPECT_EQ(ids.size(), 4u) << "every attempt carries its own requestId";
  EXPECT_EQ(auth->kicks().size(), 1u);
  EXPECT_EQ(metrics.total->value(), 4u);
  // The retryable count is the dropped send plus the 503; the 401 counts as an auth error instead,
  // and only the final success records latency.
  EXPECT_EQ(metrics.retryable->value(), 2u);
  EXPECT_EQ(metrics.auth->value(), 1u);
  EXPECT_EQ(metrics.latency->values().size(), 1u);
}

// A call without a clock fails at once instead of sleeping in real time.
TEST(SendWithRetryLoopTest, ClockIsRequired) {
  auto runtime = Runtime::create(1).value();
  auto transport = std::make_shared<ScriptedTransport>(std::vector<HttpResult>{});
  NvApiRequest r;
  r.api_name = "get_pipe_info";
  r.url = "http://service.invalid/pipe";
  r.client = transport;
  r.auth_manager = std::make_shared<FakeAuthManager>("tok");
  auto reply = block_on(runtime->handle(), [r]() mutable {
    return send_with_retry<NvInsertRowsResponse>(std::move(r));
  });
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().kind(), ErrorKind::Fatal);
  EXPECT_TRUE(transport->sent().empty());
}

// Each pair is an input and the exact output utf8_lossy must give; the inline notes name the rule
// a case checks.
TEST(Utf8LossyTest, ReplacesMaximalSubparts) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},  // truncated: one replacement
      {"\xE2\x82"
       "A",
       "\xEF\xBF\xBD"
       "A"},                                                     // cut short by a new character
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: each byte
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(utf8_lossy(in), out);
}

// What the process of the test below needs at exit, never destroyed: an exit handler uses it.
struct CallsAtExit {
  // A busy service. A bare server: one that builds state of its own on its first request would
  // lose it at exit just as the library would.
  RawHttpServer server{busy_answer()};
  std::shared_ptr<FakeAuthManager> auth = std::make_shared<FakeAuthManager>("secret-token-0");
  RecordingApiMetrics metrics;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::optional<BoundedSender<IngestError>> invalidation_tx;
  std::optional<BoundedReceiver<IngestError>> invalidation_rx;

  CallsAtExit() {
    auto [tx, rx] = bounded_channel<IngestError>(4).value();
    invalidation_tx.emplace(std::move(tx));
    invalidation_rx.emplace(std::move(rx));
  }

  // A raw 503 with a BUSY code and Connection: close; the length is computed from the body.
  static std::string busy_answer() {
    const std::string body = R"({"code":"BUSY"})";
    const std::string head =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n";
    return head + "Content-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  }

  // A new client with one engine on the process runtime; the test below uses one client for the
  // first call and another kept for the exit handler.
  static SharedHttpClient client() {
    HttpClientOptions options;
    options.engines = 1;
    return HttpClient::create(runtime().value(), options).value();
  }

  // One call without a retry policy to the busy server, on a worker: true when it ended as such
  // a call ends, after one attempt.
  bool call(SharedHttpClient client) {
    NvApiRequest r;
    r.api_name = "insert_rows";
    r.url = server.url("/x");
    r.method = HttpMethod::Post;
    r.body = ApiBody::json(std::string(kBody));
    r.timeout = seconds(10);
    r.client = std::move(client);
    r.auth_manager = auth;
    r.metrics = metrics.handles();
    r.invalidation_sender = invalidation_tx;
    r.user_agent = "test-agent/1";
    r.clock = clock;
    auto result = block_on(runtime().value(), [r = std::move(r)]() mutable {
      return send_with_retry<NvInsertRowsResponse>(std::move(r));
    });
    return !result && result.error().get_if<errors::HttpRetriesExhaustedError>() != nullptr;
  }
};
// Raw pointers that are never deleted, so no destructor of theirs runs at exit before the handler
// that uses them.
CallsAtExit* g_calls_at_exit = nullptr;
SharedHttpClient* g_unused_client = nullptr;
// Written by the exit handler, read by the last one to pick the exit code.
std::atomic<int> g_call_at_exit{0};  // 0: not made, 1: ended as expected, 2: otherwise

// Workers still make calls while the process exits, until the runtime's exit handler stops them.
// What the library builds once for its first client and its first call (cipher lists, the policy
// of a call without retries) comes after that handler was registered, so a destructor of it
// would run before the handler: a call made then must still find all of it. The exit handler
// below, registered between the runtime's and the first client, runs where such a call runs:
// after those destructors, before the workers stop. Its call sets up a new transfer handle on a
// client that never sent anything and consults the policy of a call without retries.
TEST(ProcessExitTest, CallsMadeWhileTheProcessExitsFindWhatTheFirstCallBuilt) {
  // The child re-runs the test binary for only this test, which the runtime's threads need.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In the child: the final handler is registered, the runtime starts with two workers, and the
  // handler making the exit-time call is registered. The first call, on another client, makes the
  // library build its once-only state. std::exit then runs the handlers in reverse order. Codes 4
  // and 5 mark a failed runtime start or first call.
  EXPECT_EXIT(
      {
        std::atexit([] {  // runs last
          // Registered first, so it runs last; it exits 0 only if the exit-time call ended as a
          // call without retries ends, and 3 otherwise.
          std::_Exit(g_call_at_exit.load() == 1 ? 0 : 3);
        });
        if (!init_runtime(2u)) std::_Exit(4);
        // Runs after the destructors registered from here on, before the runtime's handler.
        std::atexit([] { g_call_at_exit.store(g_calls_at_exit->call(*g_unused_client) ? 1 : 2); });
        g_calls_at_exit = new CallsAtExit();
        g_unused_client = new SharedHttpClient(CallsAtExit::client());
        if (!g_calls_at_exit->call(CallsAtExit::client())) std::_Exit(5);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace nv
