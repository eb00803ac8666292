#include "prod/security/scoped.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "util/text/base64.h"
#include "testing/engine_test.h"
#include "testing/files.h"
#include "testing/test_keys.h"
#include "testing/http_test_server.h"
#include "util/log/log_capture.h"
#include "util/runtime/runtime.h"
#include "util/time/manual_clock.h"

namespace nv {
namespace {

using namespace std::chrono_literals;
using nv::testing::HttpTestServer;
using ::testing::HasSubstr;

const ClientIdentifier kId("db", "sc", "pipe", "cl");
// The manual clock's wall start, 2024-01-01T00:00:00Z, in seconds.
constexpr std::uint64_t kWallStart = 1704067200;

// The configured manager under the scoped one: a fixed token, a kind, and a Kavo-like header.
class FakeOriginal final : public AuthManager {
 public:
  explicit FakeOriginal(AuthorizationType type) : type_(type) {}
  Result<std::string> get_token() override { return std::string("ORIGINAL-TOKEN"); }
  AuthorizationType auth_type() const override { return type_; }
  void add_headers(HttpHeaders& headers) const override {
    if (type_ == AuthorizationType::KAVO) headers.append("x-norvane-kavo-token", "svc");
  }
  asio::awaitable<Result<std::string>> refresh_auth_token(RefreshKick) override {
    co_return std::string("ORIGINAL-TOKEN");
  }
  Result<void> shutdown() override {
    ++shutdowns;
    return {};
  }
  std::atomic<int> shutdowns{0};

 private:
  AuthorizationType type_;
};

std::string jwt_with(std::string_view claims) {
  return base64url_encode(R"({"alg":"RS256","typ":"JWT"})") + "." + base64url_encode(claims) +
         ".c2ln";
}

TEST(ScopedTokenRequest, FormPerOriginalKind) {
  struct Case {
    AuthorizationType type;
    std::string role;
    std::string body;
  };
  const Case kCases[] = {
      {AuthorizationType::JWT, "analyst",
       "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&scope=acct.ingest."
       "example"},
      {AuthorizationType::PAT, "analyst",
       "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Atoken-exchange"
       "&scope=acct.ingest.example+session%3Arole%3Aanalyst"
       "&subject_token_type=programmatic_access_token"},
      {AuthorizationType::OAuth, "data eng",
       "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Atoken-exchange"
       "&scope=acct.ingest.example+session%3Arole%3Adata%2520eng"
       "&subject_token_type=urn%3Aietf%3Aparams%3Aoauth%3Atoken-type%3Aaccess_token"},
      {AuthorizationType::OAuth, "",
       "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Atoken-exchange"
       "&scope=acct.ingest.example"
       "&subject_token_type=urn%3Aietf%3Aparams%3Aoauth%3Atoken-type%3Aaccess_token"},
      {AuthorizationType::KAVO, "analyst",
       "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Atoken-exchange"
       "&scope=acct.ingest.example"
       "&subject_token_type=urn%3Aietf%3Aparams%3Aoauth%3Atoken-type%3Aaccess_token"},
  };
  for (const auto& c : kCases) {
    auto form = ScopedTokenRequest::create(
        scoped_token_scope("acct.ingest.example", c.type, c.role), c.type);
    EXPECT_EQ(form.serialize_form(), c.body) << c.role;
  }
}

class ScopedTest : public testing::EngineTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(EngineTest::SetUp());
    ASSERT_NO_FATAL_FAILURE(start_http_client());
    config_.scheme = "http";
    config_.host = "127.0.0.1";
    config_.port = server_->port();
    config_.role = "analyst";
  }
  void TearDown() override {
    shut_down(manager_);
    EngineTest::TearDown();
  }

  Result<std::shared_ptr<ScopedTokenManager>> create(std::shared_ptr<FakeOriginal> original) {
    ExponentialBackoff no_budget(1s, 2, 1s, 0s, 0.0f);
    auto m = block_on(
        runtime->handle(),
        ScopedTokenManager::create(kId, config_, original, "acct.ingest.example", http, no_budget,
                                   NvApiMetrics::empty(), *error_tx, 60s, clock));
    if (m) manager_ = *m;
    return m;
  }

  LogCapture log_{LogLevel::Trace};
  std::unique_ptr<HttpTestServer> server_ = HttpTestServer::start_http();
  Config config_;
  std::shared_ptr<ScopedTokenManager> manager_;
};

TEST_F(ScopedTest, ExchangesTheOriginalCredentialAndServesTheScopedToken) {
  const std::string token = jwt_with(fmt::format(R"({{"exp":{}}})", kWallStart + 3600));
  server_->enqueue(200, token);
  auto original = std::make_shared<FakeOriginal>(AuthorizationType::KAVO);
  auto m = create(original);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ((*m)->get_token(), token);
  EXPECT_EQ((*m)->auth_type(), AuthorizationType::OAuth);
  HttpHeaders headers;
  (*m)->add_headers(headers);
  EXPECT_EQ(headers.get("x-norvane-kavo-token"), "svc");

  auto reqs = server_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/oauth/token");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer ORIGINAL-TOKEN");
  EXPECT_EQ(reqs[0].header("X-Norvane-Authorization-Token-Type"), "OAUTH");
  EXPECT_EQ(reqs[0].header("x-norvane-kavo-token"), "svc");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(reqs[0].body,
            "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Atoken-exchange"
            "&scope=acct.ingest.example"
            "&subject_token_type=urn%3Aietf%3Aparams%3Aoauth%3Atoken-type%3Aaccess_token");
  EXPECT_TRUE(log_.contains("original auth manager: OAUTH"));
  EXPECT_TRUE(log_.contains(fmt::format(
      "ScopedTokenManager: extracted JWT token expiration - expires in 3600s (Unix timestamp: "
      "{}) for client=db.sc.pipe.cl",
      kWallStart + 3600)));

  // Served up to and including the expiry instant, not a millisecond later.
  clock->advance(3600s);
  EXPECT_EQ((*m)->get_token(), token);
  clock->advance(1ms);
  auto expired = (*m)->get_token();
  ASSERT_FALSE(expired);
  EXPECT_THAT(expired.error().message(), HasSubstr("Token has expired"));
}

TEST_F(ScopedTest, WorkerExchangesAgainBeforeExpiry) {
  const std::string first = jwt_with(fmt::format(R"({{"exp":{}}})", kWallStart + 600));
  const std::string second = jwt_with(fmt::format(R"({{"exp":{},"n":2}})", kWallStart + 1200));
  server_->enqueue(200, first);
  server_->enqueue(200, second);
  auto original = std::make_shared<FakeOriginal>(AuthorizationType::PAT);
  auto m = create(original);
  ASSERT_TRUE(m);
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(540s);
  ASSERT_TRUE(server_->wait_for_requests(2));
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  EXPECT_EQ((*m)->get_token(), second);
  EXPECT_EQ(server_->requests()[1].header("X-Norvane-Authorization-Token-Type"),
            "PROGRAMMATIC_ACCESS_TOKEN");
}

TEST_F(ScopedTest, ShutdownStopsTheOriginalManagerToo) {
  server_->enqueue(200, jwt_with(fmt::format(R"({{"exp":{}}})", kWallStart + 3600)));
  auto original = std::make_shared<FakeOriginal>(AuthorizationType::OAuth);
  auto m = create(original);
  ASSERT_TRUE(m);
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  EXPECT_TRUE((*m)->shutdown());
  EXPECT_EQ(original->shutdowns, 1);
  EXPECT_TRUE(
      log_.contains("ScopedTokenManager.shutdown: aborting refresh task. client=db.sc.pipe.cl"));
}

TEST_F(ScopedTest, ExchangeFailures) {
  struct Case {
    int status;
    std::string body;
    std::string_view message;
  };
  const Case kCases[] = {
      {200, "", "Failed to refresh scoped token: AuthTokenError"},
      {200, "", "Token is empty, scoped_token_refresh_url: http://127.0.0.1:"},
      {200, jwt_with(R"({"iat":1})"), "JWT token does not contain 'exp' field"},
      {200, jwt_with(R"({"exp":1.5})"), "Failed to decode JWT token: "},
      {200, "a.b", "Failed to decode JWT token: "},
      {400, R"({"code":"BAD","message":"nope"})", "Failed to refresh scoped token: AuthTokenError"},
  };
  for (const auto& c : kCases) {
    server_->enqueue(c.status, c.body);
    auto m = create(std::make_shared<FakeOriginal>(AuthorizationType::JWT));
    ASSERT_FALSE(m) << c.message;
    EXPECT_EQ(m.error().error_code(), "AuthTokenError");
    EXPECT_THAT(m.error().message(), HasSubstr(c.message));
  }
}

TEST_F(ScopedTest, TokenAlreadyExpiredIsCachedWithZeroLifetime) {
  const std::string token = jwt_with(fmt::format(R"({{"exp":{}}})", kWallStart - 10));
  server_->enqueue(200, token);
  auto original = std::make_shared<FakeOriginal>(AuthorizationType::JWT);
  ScopedTokenState state(kId, config_, original, "acct.ingest.example", http,
                         ExponentialBackoff(1s, 2, 1s, 0s, 0.0f), NvApiMetrics::empty(),
                         *error_tx, clock);
  auto got = block_on(runtime->handle(), state.refresh());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->token, token);
  EXPECT_EQ(got->expires_in, 0ms);
  EXPECT_FALSE(state.cached_token());
}

}  // namespace
}  // namespace nv
