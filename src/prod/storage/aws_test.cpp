// The S3 upload against a loopback HTTPS peer that recomputes every request's Signature V4 with
// botocore (tools/test_peers/s3_sigv4_server.py), reached under the fixed S3 host names through
// the HTTP client's connect-to overrides.
#include "prod/storage/aws.h"

#include <gtest/gtest.h>

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "prod/security/encryptor.h"
#include "prod/storage/file_uploader.h"
#include "prod/storage/storage_test_util.h"
#include "testing/http_test_server.h"
#include "testing/outage_front.h"
#include "testing/recording_metrics.h"
#include "testing/test_pki.h"
#include "util/log/log_capture.h"
#include "util/runtime/runtime.h"
#include "util/text/base64.h"
#include "util/time/manual_clock.h"

namespace nv {
namespace {

using namespace std::chrono_literals;
using storage_testing::bytes_of;
using storage_testing::stream_of;

constexpr std::string_view kSecret = "SECRETKEYVALUEabcdef0123456789/+xyz";
constexpr std::string_view kToken = "SESSIONTOKENVALUE//fedcba9876543210==";
constexpr std::string_view kPython = "/usr/bin/python3";

TEST(SigV4, MatchesTheWorkedExamplesOfTheDocumentation) {
  const std::string akid = "AKIAIOSFODNN7EXAMPLE";
  const std::string secret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
  struct Case {
    SigV4Request req;
    std::string signature;
  };
  const std::string empty_hash = sha256_hex("");
  const Case cases[] = {
      {{"GET",
        "examplebucket.s3.amazonaws.com",
        "/test.txt",
        {},
        {{"host", "examplebucket.s3.amazonaws.com"},
         {"range", "bytes=0-9"},
         {"x-amz-content-sha256", empty_hash},
         {"x-amz-date", "20130524T000000Z"}},
        empty_hash},
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {{"PUT",
        "examplebucket.s3.amazonaws.com",
        "/test%24file.text",
        {},
        {{"date", "Fri, 24 May 2013 00:00:00 GMT"},
         {"host", "examplebucket.s3.amazonaws.com"},
         {"x-amz-content-sha256", sha256_hex("Welcome to Amazon S3.")},
         {"x-amz-date", "20130524T000000Z"},
         {"x-amz-storage-class", "REDUCED_REDUNDANCY"}},
        sha256_hex("Welcome to Amazon S3.")},
       "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
  };
  for (const auto& c : cases) {
    const std::string auth =
        sigv4_authorization(c.req, akid, secret, "us-east-1", "s3", "20130524T000000Z");
    EXPECT_TRUE(auth.ends_with("Signature=" + c.signature)) << auth;
    EXPECT_TRUE(auth.starts_with(
        "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "))
        << auth;
  }
}

TEST(SigV4, PeerChecksItselfAgainstTheDocumentation) {
  if (access(kPython.data(), X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
  const std::string cmd = fmt::format("{} {}/tools/test_peers/s3_sigv4_server.py --self-test",
                                      kPython, NV_SOURCE_DIR);
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

class S3Upload : public storage_testing::ScriptedPeerSuite<S3Upload> {
 protected:
  static void SetUpTestSuite() {
    start_peer("s3_sigv4_server.py", "S3 peer",
               {"b1.s3.us-west-2.amazonaws.com", "b1.s3-fips.us-gov-west-1.amazonaws.com"});
  }
  static void TearDownTestSuite() { stop_peer(); }
  void SetUp() override {
    configure({{"credentials", {{{"akid", "AKID1"}, {"secret", kSecret}, {"token", kToken}}}},
               {"expired_tokens", nlohmann::json::array()},
               {"faults", nlohmann::json::array()}});
  }

  static NvStageLocationInfo stage(std::string region = "us-west-2",
                                   std::string token = std::string(kToken)) {
    NvStageLocationInfo s;
    s.location_type = "S3";
    s.location = "b1/dir/";
    s.region = std::move(region);
    s.creds.AWS_KEY_ID = "AKID1";
    s.creds.AWS_SECRET_KEY = std::string(kSecret);
    s.creds.AWS_TOKEN = std::move(token);
    return s;
  }

  static void expect_no_secret(const LogCapture& log, std::string_view text) {
    for (std::string_view secret : {kSecret, kToken}) {
      storage_testing::expect_no_secret(log, text, secret);
    }
  }
};

TEST_F(S3Upload, StoresAnEncryptedBatchByteForByteAtTheStandardAndFipsEndpoints) {
  NvPipeInfoResult info;
  info.encryption_info.pipe_key = base64_encode(std::string(32, '\x07'));
  auto [tx, rx] = watch_channel(info);
  Encryptor encryptor(Config{}, rx);
  std::string rows;
  for (int i = 0; i < 1500; ++i) {
    rows += fmt::format(R"({{"id":{},"city":"c{}","amount":{}.25,"flags":[true,false]}})" "\n", i,
                        i % 37, i * 3);
  }
  for (const std::string region : {"us-west-2", "us-gov-west-1"}) {
    LogCapture log(LogLevel::Trace);
    ChunkList chunks;
    chunks.emplace_back(rows.begin(), rows.end());
    auto encrypted = encryptor.encrypt(std::move(chunks));
    ASSERT_TRUE(encrypted);
    auto r = upload(stage(region), encrypted->payload, "0");
    ASSERT_TRUE(r) << region << ": " << r.error().message();
    const auto& file = std::get<UploadedFile>(*r);
    EXPECT_EQ(file.file_path, "b1/dir/0.ndjson");
    EXPECT_EQ(file.etag.size(), 32u) << file.etag;  // the peer's MD5, quotes removed
    EXPECT_EQ(stored("b1/dir/0.ndjson"), bytes_of(encrypted->payload)) << region;
    EXPECT_EQ(requests().back()["host"],
              region == "us-west-2" ? "b1.s3.us-west-2.amazonaws.com"
                                    : "b1.s3-fips.us-gov-west-1.amazonaws.com");
    EXPECT_TRUE(log.contains("FileUploader: uploaded file to s3. file_name=dir/0.ndjson, upload_size="));
    expect_no_secret(log, "");
  }
}

TEST_F(S3Upload, ExpiredTokenRefreshesAndTheNextAttemptSucceeds) {
  configure({{"credentials",
              {{{"akid", "AKID1"}, {"secret", kSecret}, {"token", kToken}},
               {{"akid", "AKID2"}, {"secret", "SECOND-SECRET"}, {"token", "SECOND-TOKEN"}}}},
             {"expired_tokens", {kToken}}});
  LogCapture log(LogLevel::Trace);
  NvStageLocationInfo next = stage();
  next.creds.AWS_KEY_ID = "AKID2";
  next.creds.AWS_SECRET_KEY = "SECOND-SECRET";
  next.creds.AWS_TOKEN = "SECOND-TOKEN";
  auto r = upload_refreshing(stage(), next, "5", "refreshed rows");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(stored("b1/dir/5.ndjson"), "refreshed rows");
  const auto seen = requests();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[seen.size() - 2]["outcome"], "expired-token");
  EXPECT_EQ(seen[seen.size() - 1]["outcome"], "stored");
  expect_no_secret(log, "");
}

TEST_F(S3Upload, RefusalsThatAreNotExpiry) {
  struct Case {
    const char* what;
    NvStageLocationInfo stage;
    std::string error;
  };
  auto with = [](auto f) {
    NvStageLocationInfo s = stage();
    f(s);
    return s;
  };
  const Case cases[] = {
      {"wrong token (403)", with([](auto& s) { s.creds.AWS_TOKEN = "WRONG-TOKEN"; }),
       "status 403: InvalidToken"},
      {"wrong secret", with([](auto& s) { s.creds.AWS_SECRET_KEY = "WRONG-SECRET"; }),
       "status 403: SignatureDoesNotMatch"},
      {"unknown key", with([](auto& s) { s.creds.AWS_KEY_ID = "NOPE"; }),
       "status 403: InvalidAccessKeyId"},
      {"no slash", with([](auto& s) { s.location = "b1"; }),
       "Invalid pipe location! Client=db.sc.pipe.cl, location=b1"},
  };
  for (const auto& c : cases) {
    LogCapture log(LogLevel::Trace);
    const auto before = requests().size();
    auto r = upload(c.stage, stream_of("x"), "1");
    ASSERT_FALSE(r) << c.what;
    ASSERT_TRUE(r.error().is<errors::FileUploadError>());
    const std::string text = r.error().get_if<errors::FileUploadError>()->message;
    EXPECT_NE(text.find(c.error), std::string::npos) << c.what << ": " << text;
    expect_no_secret(log, text);
    if (std::string_view(c.what) == "no slash") EXPECT_EQ(requests().size(), before);
  }
}

TEST_F(S3Upload, ResetInTheMiddleOfTheBodyIsRetriedWithTheWholeBody) {
  configure({{"faults", {"reset_mid_body"}}});
  const std::string payload(300'000, 'r');
  auto clock = std::make_shared<ManualClock>();
  auto r = upload(stage(), stream_of(payload), "2", Config{}, clock, [&] {
    ASSERT_TRUE(clock->wait_for_sleepers(2));  // the operation time-out and the back-off
    clock->advance(1s);
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(stored("b1/dir/2.ndjson"), payload);
  const auto seen = requests();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[seen.size() - 2]["outcome"], "reset");
  EXPECT_EQ(seen[seen.size() - 1]["outcome"], "stored");
  EXPECT_EQ(seen[seen.size() - 1]["length"], payload.size());
}

TEST_F(S3Upload, SlowPeerAgainstTheUploadTimeOut) {
  configure({{"faults", {"hold"}}});
  Config config;
  config.file_upload_timeout_seconds = 2s;
  auto clock = std::make_shared<ManualClock>();
  LogCapture log(LogLevel::Trace);
  auto r = upload(stage(), stream_of("slow"), "3", config, clock, [&] {
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    clock->advance(2s);
  });
  control(HttpMethod::Post, "/__control/release");
  ASSERT_FALSE(r);
  const std::string text = storage_testing::upload_error_text(
      r, "Failed to upload file to s3. file_name=dir/3.ndjson,  upload_size=4, elapsed=2s, error=");
  EXPECT_NE(text.find("timed out after 2s"), std::string::npos) << text;
  EXPECT_EQ(log.matching("Failed to upload file to s3.").size(), 1u);
  expect_no_secret(log, text);
}

// The store's address goes down while the service names it again: see expect_outage_rules.
// Seven attempts in all with the default settings, the last at 61 s.
TEST_F(S3Upload, AStageDownWhereItWasIsResentToForTheRetryBudget) {
  testing::OutageFront front(port_);
  HttpClientOptions options{.extra_trust_anchors_pem = ca_->certificate_pem()};
  options.connect_to = {
      fmt::format("b1.s3.us-west-2.amazonaws.com:443:127.0.0.1:{}", front.port())};
  auto http = HttpClient::create(runtime_->handle(), options).value();
  storage_testing::expect_outage_rules(
      *runtime_, http, front, stage(),
      [](std::string_view name) { return stored(fmt::format("b1/dir/{}.ndjson", name)); },
      {.backing_off = 2,  // the operation time-out and the back-off
       .last_attempt = 61s,
       .failure_start =
           "Failed to upload file to s3. file_name=dir/down.ndjson,  upload_size=12, "});
}

// The session token is revoked while the store's address is down (S3 then answers 400
// ExpiredToken): see expect_refresh_after_revocation.
TEST_F(S3Upload, CredentialsRevokedDuringAnOutageAreFetchedAnewAfterTheRefusal) {
  configure({{"credentials",
              {{{"akid", "AKID1"}, {"secret", kSecret}, {"token", kToken}},
               {{"akid", "AKID2"}, {"secret", "SECOND-SECRET"}, {"token", "SECOND-TOKEN"}}}}});
  testing::OutageFront front(port_);
  HttpClientOptions options{.extra_trust_anchors_pem = ca_->certificate_pem()};
  options.connect_to = {
      fmt::format("b1.s3.us-west-2.amazonaws.com:443:127.0.0.1:{}", front.port())};
  auto http = HttpClient::create(runtime_->handle(), options).value();
  const std::size_t seen_before = requests().size();
  storage_testing::expect_refresh_after_revocation(
      *runtime_, http, front,
      [](int issue) {
        NvStageLocationInfo s = stage();
        if (issue == 1) {
          s.creds.AWS_KEY_ID = "AKID2";
          s.creds.AWS_SECRET_KEY = "SECOND-SECRET";
          s.creds.AWS_TOKEN = "SECOND-TOKEN";
        }
        return s;
      },
      [](std::chrono::seconds t) {
        if (t == 18s) configure({{"expired_tokens", {kToken}}});
      },
      [](std::string_view name) { return stored(fmt::format("b1/dir/{}.ndjson", name)); },
      2);  // the operation time-out and the back-off
  // Refused once, as the stage answered again; then stored with the fetched credentials.
  std::vector<std::string> outcomes;
  const auto seen = requests();
  for (std::size_t i = seen_before; i < seen.size(); ++i) outcomes.push_back(seen[i]["outcome"]);
  EXPECT_EQ(outcomes, (std::vector<std::string>{"expired-token", "stored"}));
}

// The store's kept-alive connection died while it idled: see
// expect_a_dead_kept_alive_connection_costs_no_attempt.
TEST_F(S3Upload, ADeadKeptAliveConnectionCostsNoAttempt) {
  testing::OutageFront front(port_);
  HttpClientOptions options{.extra_trust_anchors_pem = ca_->certificate_pem()};
  options.connect_to = {
      fmt::format("b1.s3.us-west-2.amazonaws.com:443:127.0.0.1:{}", front.port())};
  auto http = HttpClient::create(runtime_->handle(), options).value();
  storage_testing::expect_a_dead_kept_alive_connection_costs_no_attempt(
      *runtime_, http, front, stage(),
      [](std::string_view name) { return stored(fmt::format("b1/dir/{}.ndjson", name)); },
      2);  // the operation time-out and the back-off
}

// The upload time-out is also the time-out of connecting to the store: a store that never
// completes the connection is given up after it, not after the HTTP client's own 30 seconds.
TEST_F(S3Upload, ConnectTimeOutIsTheUploadTimeOut) {
  testing::UnansweredListener silent;
  ASSERT_NE(silent.port(), 0);
  HttpClientOptions options{.extra_trust_anchors_pem = ca_->certificate_pem()};
  options.connect_timeout = std::chrono::seconds(30);
  options.connect_to = {fmt::format("b1.s3.us-west-2.amazonaws.com:443:127.0.0.1:{}", silent.port())};
  auto http = HttpClient::create(runtime_->handle(), options).value();
  Config config;
  config.file_upload_timeout_seconds = 1s;  // a real connect time-out: this test takes a second
  config.file_upload_max_retry_count = 1;
  auto clock = std::make_shared<ManualClock>();  // the operation's own limit never runs out
  auto task = runtime_->handle().spawn([=]() -> asio::awaitable<Result<UploadOutcome>> {
    auto client = co_await CloudStorageClient::create(
        ClientIdentifier("db", "sc", "pipe", "cl", "id"), config, stage(), StorageTransport{http, clock});
    if (!client) co_return std::unexpected(client.error());
    co_return co_await (*client)->upload(stream_of("unanswered"), "5", {}, {});
  });
  auto r = task.join_blocking();
  ASSERT_FALSE(r);
  const std::string text = storage_testing::upload_error_text(
      r,
      "Failed to upload file to s3. file_name=dir/5.ndjson,  upload_size=10, elapsed=0ns, "
      "error=dispatch failure: ");
  // libcurl reports how long it waited when the connect time-out ran out.
  storage_testing::expect_reported_wait(text, 1000, 30'000);
}

}  // namespace
}  // namespace nv
