/*
 * Tests OAuth token URL resolution, OAuthTokenState and OAuthManager against an in-process HTTP
 * test server on a manual clock. The OAuthTest fixture points the endpoint at the server with
 * client id "cid" and secret kSecret. Its teardown checks that no captured log line holds the
 * secret or any "ACCESS-" or "REFRESH-" token. Helpers run create() and refresh_auth_token() as
 * tasks and advance the clock whenever the code under test sleeps, so back-off and worker
 * schedules run without real waits. Cases cover both grants, rotation, retry rules, redaction and
 * cutting of error bodies, freed memory, timeouts, expiry and background refresh.
 */
#include "prod/security/oauth.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testing/engine_test.h"
#include "testing/files.h"
#include "testing/freed_memory.h"
#include "testing/test_keys.h"
#include "testing/http_test_server.h"
#include "util/log/log_capture.h"
#include "util/runtime/runtime.h"
#include "util/text/base64.h"
#include "util/time/manual_clock.h"

namespace nv {
namespace {

using namespace std::chrono_literals;
using nv::testing::HttpTestServer;
using nv::testing::ScriptedResponse;
using ::testing::HasSubstr;
using ::testing::Not;

// Appears in messages and log lines as "db.sc.pipe.cl".
const ClientIdentifier kId("db", "sc", "pipe", "cl");
// The '&' makes the form-encoded secret ("s3cr%26t") differ from the raw one, so both redaction
// forms are exercised.
constexpr std::string_view kSecret = "s3cr&t";

// Trailing slashes go, the endpoint is trimmed, and a blank-and-slash endpoint resolves to an
// empty string rather than the account URL.
TEST(ResolveOAuthTokenUrl, EndpointOrAccountUrl) {
  struct Case {
    std::string endpoint, url, want;
  };
  const Case kCases[] = {
      {"", "https://acct.example.com//", "https://acct.example.com/oauth/token-request"},
      {"", "https://acct.example.com", "https://acct.example.com/oauth/token-request"},
      {" https://idp.example.com/token/// \n", "https://x", "https://idp.example.com/token"},
      {" // ", "https://x", ""},
  };
  for (const auto& c : kCases) {
    Config config;
    config.oauth_token_endpoint = c.endpoint;
    config.url = c.url;
    EXPECT_EQ(resolve_oauth_token_url(config), c.want) << c.endpoint;
  }
}

class OAuthTest : public testing::EngineTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(EngineTest::SetUp());
    ASSERT_NO_FATAL_FAILURE(start_http_client());
    config_.oauth_client_id = "cid";
    config_.oauth_client_secret = std::string(kSecret);
    config_.oauth_token_endpoint = server_->url("/oauth/token");
  }
  // The manager is shut down before the engine, then every captured line is scanned, so each test
  // also checks for leaked secrets.
  void TearDown() override {
    shut_down(manager_);
    EngineTest::TearDown();
    for (const auto& line : log_.lines()) {
      for (std::string_view secret :
           {kSecret, std::string_view("ACCESS-"), std::string_view("REFRESH-")}) {
        EXPECT_THAT(line, Not(HasSubstr(secret)));
      }
    }
  }

  // The manager is kept for TearDown only when creation succeeded.
  Result<std::shared_ptr<OAuthManager>> create() {
    auto m = block_on(runtime->handle(),
                      OAuthManager::create(config_, kId, http, *error_tx, clock));
    if (m) manager_ = *m;
    return m;
  }
  // Runs create() as a task, for tests that advance the clock while it retries.
  TaskHandle<Result<std::shared_ptr<OAuthManager>>> spawn_create() {
    return runtime->handle().spawn(OAuthManager::create(config_, kId, http, *error_tx, clock));
  }
  // Runs a create() as a task, moving the clock a second whenever it sleeps, until it ends.
  Result<std::shared_ptr<OAuthManager>> create_stepping_clock() {
    // Polls for one sleeper in 20 ms steps and advances 1 s each time one appears, until the task
    // ends.
    auto task = spawn_create();
    while (!task.is_finished()) {
      if (clock->wait_for_sleepers(1, 20ms)) clock->advance(1s);
    }
    return task.join_blocking();
  }
  // Runs a refresh_auth_token() as a task, moving the clock in polling steps until it ends.
  Result<std::string> refresh(const std::shared_ptr<OAuthManager>& m, std::string stale) {
    // The kick's last field is the stale token the caller was refused with.
    auto task = runtime->handle().spawn(m->refresh_auth_token(
        RefreshKick{"api", "401 error with client request", std::move(stale)}));
    while (!task.is_finished()) {
      // Advances by kRefreshAndWaitPoll only when two sleepers are waiting on the clock.
      if (clock->wait_for_sleepers(2, 20ms)) clock->advance(kRefreshAndWaitPoll);
    }
    return task.join_blocking();
  }
  // token_body("ACCESS-1", R"(,"expires_in":3600)") gives
  // {"access_token":"ACCESS-1","expires_in":3600}; the doubled braces are fmt escapes.
  static std::string token_body(std::string_view access, std::string_view extra = "") {
    return fmt::format(R"({{"access_token":"{}"{}}})", access, extra);
  }

  // Captures at Trace so that TearDown scans lines of every level.
  LogCapture log_{LogLevel::Trace};
  std::unique_ptr<HttpTestServer> server_ = HttpTestServer::start_http();
  Config config_;
  std::shared_ptr<OAuthManager> manager_;
};

TEST_F(OAuthTest, ClientCredentialsGrant) {
  // "scope" is an unknown member and must not stop the token from being parsed.
  server_->enqueue(200, token_body("ACCESS-1", R"(,"expires_in":3600,"scope":"x")"));
  auto m = create();
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ((*m)->get_token(), "ACCESS-1");
  EXPECT_EQ((*m)->auth_type(), AuthorizationType::OAuth);
  auto reqs = server_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/oauth/token");
  // The '&' in the secret is sent as %26.
  EXPECT_EQ(reqs[0].body, "grant_type=client_credentials&client_id=cid&client_secret=s3cr%26t");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/x-www-form-urlencoded");
  // The client-credentials grant sends no Basic header.
  EXPECT_FALSE(reqs[0].header("Authorization"));
  EXPECT_TRUE(log_.contains("OAuth token URL resolved to: " + server_->url("/oauth/token")));
  EXPECT_TRUE(
      log_.contains("OAuthManager successfully created for client_identifier=db.sc.pipe.cl"));
  EXPECT_TRUE((*m)->shutdown());
}

TEST_F(OAuthTest, RefreshTokenGrantRotatesTheRefreshToken) {
  config_.oauth_refresh_token = "REFRESH-1";
  server_->enqueue(200, token_body("ACCESS-1", R"(,"refresh_token":"REFRESH-2")"));
  server_->enqueue(200, token_body("ACCESS-2", R"(,"refresh_token":"")"));
  server_->enqueue(200, token_body("ACCESS-3", R"(,"refresh_token":null)"));
  auto m = create();
  ASSERT_TRUE(m) << m.error().message();
  // A request refused with ACCESS-1 kicks the worker: the next request presents REFRESH-2.
  EXPECT_EQ(refresh(*m, "ACCESS-1"), "ACCESS-2");
  EXPECT_EQ(refresh(*m, "ACCESS-2"), "ACCESS-3");
  auto reqs = server_->requests();
  ASSERT_EQ(reqs.size(), 3u);
  // Base64 of "cid:s3cr&t".
  EXPECT_EQ(reqs[0].header("Authorization"), "Basic Y2lkOnMzY3ImdA==");
  EXPECT_EQ(reqs[0].body, "grant_type=refresh_token&refresh_token=REFRESH-1");
  EXPECT_EQ(reqs[1].body, "grant_type=refresh_token&refresh_token=REFRESH-2");
  // The empty refresh token switched to client credentials.
  EXPECT_EQ(reqs[2].body, "grant_type=client_credentials&client_id=cid&client_secret=s3cr%26t");
  EXPECT_FALSE(reqs[2].header("Authorization"));
  // Two rotations, to REFRESH-2 and to "": the null in the third answer counts as absent.
  EXPECT_EQ(log_.matching("OAuth refresh token rotated for client_identifier=db.sc.pipe.cl").size(),
            2u);
}

// 400 and 401 are not retried: each create() makes one request, reports retry_count=0 and quotes
// the body.
TEST_F(OAuthTest, NonRetryableStatusFailsAtOnce) {
  for (int status : {400, 401}) {
    server_->enqueue(status, R"({"error":"invalid_client"})");
    auto m = create();
    ASSERT_FALSE(m);
    EXPECT_EQ(
        m.error().message(),
        fmt::format("Fail to create authorization token for db.sc.pipe.cl with error=OAuth "
                    "token request failed with status={} url={} grant_type=client_credentials "
                    "retry_count=0 response={{\"error\":\"invalid_client\"}}",
                    status, server_->url("/oauth/token")));
  }
  EXPECT_EQ(server_->request_count(), 2u);
}

// A 2xx answer that fails to parse ends creation after exactly one request per case.
TEST_F(OAuthTest, BadSuccessBodiesAreNotRetried) {
  struct Case {
    std::string body, error;
  };
  const Case kCases[] = {
      {R"({"expires_in":5})", "missing field `access_token`"},
      {"not json", "expected"},
      {R"({"access_token":"ACCESS-1","access_token":"ACCESS-2"})",
       "duplicate field `access_token`"},
      {R"({"access_token":"ACCESS-1","expires_in":-5})", "expected u64"},
  };
  for (const auto& c : kCases) {
    server_->enqueue(200, c.body);
    auto m = create();
    ASSERT_FALSE(m) << c.body;
    EXPECT_THAT(
        m.error().message(),
        HasSubstr("Failed to parse OAuth token response for grant_type=client_credentials: "));
    EXPECT_THAT(m.error().message(), HasSubstr(c.error));
  }
  EXPECT_EQ(server_->request_count(), std::size(kCases));
}

// Two sleeps, one after the 503 and one after the 429; 60 s steps cover each back-off delay, and
// the third attempt succeeds.
TEST_F(OAuthTest, RetryableStatusesBackOffOnTheClock) {
  server_->enqueue(503, "busy");
  server_->enqueue(429, "slow down");
  server_->enqueue(200, token_body("ACCESS-1"));
  auto task = spawn_create();
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    clock->advance(60s);
  }
  auto m = task.join_blocking();
  ASSERT_TRUE(m) << m.error().message();
  manager_ = *m;
  EXPECT_EQ(server_->request_count(), 3u);
  EXPECT_EQ(log_.matching("OAuth token request failed with status=503").size(), 1u);
  // The 429 was the second attempt, so its warn line reports retry_count=1.
  EXPECT_EQ(log_.matching("retry_count=1 response=slow down. Retrying after ").size(), 1u);
}

// An endpoint that echoes the form and the Basic credentials in its error body: our own secret
// and refresh token, as sent, form-encoded or inside the credentials, never reach the error or
// the log; the rest of the body does.
TEST_F(OAuthTest, EchoedSecretsAreRedacted) {
  struct Case {
    const char* name;
    std::string refresh_token;
    int status;  // 400 fails at once; 503 is logged at warn and retried
  };
  // The refresh token contains '&' so that its form-encoded form differs from the raw one.
  const Case cases[] = {{"client credentials, 400", "", 400},
                        {"refresh token, 400", "REFRESH-1&x", 400},
                        {"refresh token, 503", "REFRESH-1&x", 503}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config_.oauth_refresh_token = c.refresh_token;
    // A 1 s budget makes the 503 case end in an error after its retries instead of retrying on.
    config_.mgmt_retry_total_backoff_seconds = 1s;
    // The handler answers with the request body, the raw secret, the refresh token and the
    // Authorization header echoed back.
    server_->set_handler([&](const nv::testing::RecordedRequest& r) {
      return ScriptedResponse{.status = c.status,
                              .body = "echo " + r.body + " raw=" + std::string(kSecret) +
                                      (c.refresh_token.empty() ? "" : " " + c.refresh_token) +
                                      " auth=" + r.header("Authorization").value_or("-")};
    });
    auto m = create_stepping_clock();
    ASSERT_FALSE(m);
    const std::string message = m.error().message();
    // Checks the raw secret, the form-encoded secret, the Basic credentials and the refresh token.
    for (std::string_view secret : {std::string_view(kSecret), std::string_view("s3cr%26t"),
                                    std::string_view("Y2lkOnMzY3ImdA=="),
                                    std::string_view("REFRESH-1")}) {
      EXPECT_THAT(message, Not(HasSubstr(secret)));
    }
    EXPECT_THAT(message, HasSubstr(c.refresh_token.empty()
                                       ? "response=echo grant_type=client_credentials&client_id="
                                         "cid&client_secret=<redacted> raw=<redacted> auth=-"
                                       : "response=echo grant_type=refresh_token&refresh_token="
                                         "<redacted> raw=<redacted> <redacted> auth=Basic "
                                         "<redacted>"));
    // Only the retried 503 case writes a warn line, and that line must carry the redactions.
    if (c.status == 503) EXPECT_FALSE(log_.matching("<redacted>").empty());
  }
}

// The client secret and the refresh token go into the form, the credentials header and the
// redaction of an error body that echoes them: no copy of them, plain or in the credentials, stays
// in freed memory once the manager is gone.
TEST_F(OAuthTest, TheSecretsLeaveNoCopyInFreedMemory) {
  if (!testing::FreedMemoryWatch::available()) GTEST_SKIP() << "needs a sanitizer build";
  std::string secret, refresh_token;
  // A 40-character secret and refresh token, e.g. 'd' and 'H' at i = 1, long enough not to match
  // unrelated freed memory.
  for (int i = 0; i < 40; ++i) {
    secret += static_cast<char>('a' + i * 3 % 26);
    refresh_token += static_cast<char>('A' + i * 7 % 26);
  }
  const std::string credentials = base64_encode("cid:" + secret);
  config_.oauth_client_secret = secret;
  config_.oauth_refresh_token = refresh_token;
  std::atomic<int> calls = 0;
  server_->set_handler([&](const nv::testing::RecordedRequest& r) {
    // The first answer is a 503 that echoes the form, so the redaction path runs before the second
    // answer succeeds.
    if (calls++ == 0) return ScriptedResponse{.status = 503, .body = "echo " + r.body};
    return ScriptedResponse{.status = 200, .body = token_body("ACCESS-1")};
  });
  // Watching starts before create(), so every copy the manager makes is covered.
  testing::FreedMemoryWatch watch;
  watch.watch(secret);
  watch.watch(refresh_token);
  watch.watch(credentials);
  {
    auto m = create_stepping_clock();
    ASSERT_TRUE(m) << m.error().message();
    manager_ = *m;
    // Overwriting the result drops its shared_ptr, so the manager is destroyed inside this scope,
    // before the watch stops.
    m = std::unexpected(IngestError::fatal("released"));
    shut_down(manager_);
  }
  watch.stop();
  EXPECT_EQ(watch.found_count(), 0u) << watch.found();
  // The echoing 503, then the 200.
  EXPECT_EQ(server_->requests().size(), 2u);
}

// A long error body with line breaks is cut as the request engine cuts one, and its control
// characters are escaped in the error and in the warn line.
TEST_F(OAuthTest, ErrorBodyIsCutAndEscaped) {
  config_.mgmt_retry_total_backoff_seconds = 1s;
  // Over 100,000 bytes, with line breaks and a line made to look like a log entry.
  const std::string body = "line one\n2026-01-01T00:00:00Z | ERROR | forged\n" +
                           std::string(100000, 'x');
  server_->set_default(ScriptedResponse{.status = 500, .body = body});
  auto m = create_stepping_clock();
  ASSERT_FALSE(m);
  const std::string message = m.error().message();
  // Cut to kMaxErrorBody bytes plus a size marker, so the message stays under 3000 bytes.
  EXPECT_LT(message.size(), 3000u);
  EXPECT_EQ(message.find('\n'), std::string::npos);
  EXPECT_THAT(message, HasSubstr("response=line one\\n2026-01-01T00:00:00Z | ERROR | forged\\nxxx"));
  // The marker reports the full body size.
  EXPECT_THAT(message, HasSubstr("... (" + std::to_string(body.size()) + " bytes in total)"));
  // The warn lines written between retries must also stay on one line and within bounds.
  for (const auto& line : log_.matching("Retrying after")) {
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_LT(line.size(), 3500u);
  }
}

TEST_F(OAuthTest, RetriesEndWhenTheBudgetIsSpent) {
  // A 2 s budget on a permanent 500 ends creation, after at least two requests, with the last
  // error.
  config_.mgmt_retry_total_backoff_seconds = 2s;
  server_->set_default(ScriptedResponse{.status = 500, .body = "down"});
  auto m = create_stepping_clock();
  ASSERT_FALSE(m);
  EXPECT_THAT(m.error().message(), HasSubstr("status=500"));
  EXPECT_THAT(m.error().message(), HasSubstr("response=down"));
  EXPECT_GE(server_->request_count(), 2u);
}

TEST_F(OAuthTest, StalledEndpointTimesOut) {
  config_.mgmt_http_timeout_seconds = 200ms;
  // A zero budget makes the first timeout final.
  config_.mgmt_retry_total_backoff_seconds = 0s;
  server_->enqueue(ScriptedResponse{.status = 200, .body = token_body("ACCESS-1"), .hold = true});
  auto m = create();
  ASSERT_FALSE(m);
  EXPECT_THAT(m.error().message(),
              HasSubstr(fmt::format("Failed to request OAuth token from {} "
                                    "grant_type=client_credentials retry_count=0: ",
                                    server_->url("/oauth/token"))));
  // Releases the held answer so that the server can shut down.
  server_->release_held();
}

TEST_F(OAuthTest, CachedTokenExpiry) {
  struct Case {
    std::string extra;
    std::chrono::seconds valid_for;
  };
  const Case kCases[] = {{R"(,"expires_in":0)", 0s},
                         {R"(,"expires_in":null)", 3600s},
                         {"", 3600s},
                         {R"(,"expires_in":120)", 120s}};
  for (const auto& c : kCases) {
    // A fresh state per case, so each case first sees "not fetched yet".
    OAuthTokenState state(config_, kId, http, clock);
    auto none = state.cached_token();
    ASSERT_FALSE(none);
    EXPECT_THAT(none.error().message(), HasSubstr("OAuth access token has not been fetched yet"));
    server_->enqueue(200, token_body("ACCESS-1", c.extra));
    auto got = block_on(runtime->handle(), state.refresh());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->expires_in, c.valid_for);
    if (c.valid_for > 0s) {
      // 1 ms before expiry the token is served; 1 ms later the strict comparison rejects it.
      clock->advance(c.valid_for - 1ms);
      EXPECT_EQ(state.cached_token(), "ACCESS-1");
      clock->advance(1ms);
    }
    auto expired = state.cached_token();
    ASSERT_FALSE(expired);
    EXPECT_THAT(expired.error().message(), HasSubstr("OAuth access token has expired"));
  }
}

TEST_F(OAuthTest, WorkerRefreshesBeforeExpiryAndStopsOnShutdown) {
  server_->enqueue(200, token_body("ACCESS-1", R"(,"expires_in":600)"));
  server_->enqueue(200, token_body("ACCESS-2", R"(,"expires_in":600)"));
  auto m = create();
  ASSERT_TRUE(m);
  // Waits until the worker sleeps on its schedule before moving the clock.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  // 540 s into a 600 s lifetime, the worker sends the second request.
  clock->advance(540s);
  ASSERT_TRUE(server_->wait_for_requests(2));
  // The worker sleeping again means the refreshed token is already cached.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  EXPECT_EQ((*m)->get_token(), "ACCESS-2");
  EXPECT_TRUE((*m)->shutdown());
}

TEST_F(OAuthTest, FailedBackgroundRefreshReachesTheErrorChannel) {
  // With no back-off budget, the 403 fails the background refresh at once.
  config_.mgmt_retry_total_backoff_seconds = 0s;
  server_->enqueue(200, token_body("ACCESS-1", R"(,"expires_in":60)"));
  server_->enqueue(403, "no");
  auto m = create();
  ASSERT_TRUE(m);
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(3s);
  // The failed background refresh is reported on the error channel, not to a caller.
  auto err = block_on(runtime->handle(), error_rx->recv());
  ASSERT_TRUE(err && *err);
  EXPECT_THAT((*err)->message(), HasSubstr("status=403"));
}

}  // namespace
}  // namespace nv
