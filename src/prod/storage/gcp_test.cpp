// The Google Cloud Storage upload against a loopback stub of the media upload and the token
// exchange (tools/test_peers/gcs_stub_server.py), reached under the fixed host names through the
// HTTP client's connect-to overrides.
#include "prod/storage/gcp.h"

#include <gtest/gtest.h>

#include <fmt/core.h>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "prod/security/encryptor.h"
#include "prod/security/private_key.h"
#include "prod/storage/file_uploader.h"
#include "prod/storage/storage_test_util.h"
#include "testing/freed_memory.h"
#include "testing/outage_front.h"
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

constexpr std::string_view kToken = "ya29.SECRET-ACCESS-TOKEN-0123";
constexpr std::string_view kEmail = "uploader@project.iam.example";

std::string md5_hex(std::string_view s) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < n; ++i) out += fmt::format("{:02x}", d[i]);
  return out;
}

std::string json_string(std::string_view s) { return nlohmann::json(std::string(s)).dump(); }

class GcsUpload : public storage_testing::ScriptedPeerSuite<GcsUpload> {
 protected:
  static void SetUpTestSuite() {
    start_peer("gcs_stub_server.py", "GCS stub",
               {"storage.googleapis.com", "oauth2.googleapis.com"});
    // The service account's key pair.
    sa_key_pem_ = new std::string(
        ca_->issue_server({.key = testing::KeyKind::Rsa2048}).private_key_pem);
    auto key = security::RsaPrivateKey::from_pkcs8_pem(*sa_key_pem_).value();
    sa_public_pem_ = new std::string(
        "-----BEGIN PUBLIC KEY-----\n" + security::wrap_pem_body(base64_encode(key.public_key_der().value())) +
        "\n-----END PUBLIC KEY-----\n");
  }
  static void TearDownTestSuite() {
    delete sa_key_pem_;
    delete sa_public_pem_;
    stop_peer();
  }
  void SetUp() override {
    configure({{"tokens", {kToken}},
               {"refused_tokens", nlohmann::json::array()},
               {"faults", nlohmann::json::array()},
               {"token_faults", nlohmann::json::array()},
               {"public_key_pem", *sa_public_pem_},
               {"client_email", kEmail}});
  }

  static std::string service_account_key_base64() {
    return base64_encode(fmt::format(
        R"({{"type":"service_account","project_id":"p","private_key_id":"kid1","private_key":{},"client_email":{}}})",
        json_string(*sa_key_pem_), json_string(kEmail)));
  }

  static NvStageLocationInfo stage(std::optional<std::string> token = std::string(kToken)) {
    NvStageLocationInfo s;
    s.location_type = "GCS";
    s.location = "gb/dir";
    s.creds.GCS_ACCESS_TOKEN = std::move(token);
    return s;
  }

  static void expect_no_secret(const LogCapture& log, std::string_view text) {
    const std::string key_body = sa_key_pem_->substr(40, 40);
    for (std::string_view secret : {std::string_view(kToken), std::string_view(key_body),
                                    std::string_view("ya29.issued-")}) {
      storage_testing::expect_no_secret(log, text, secret);
    }
  }

  static inline std::string* sa_key_pem_ = nullptr;
  static inline std::string* sa_public_pem_ = nullptr;
};

TEST_F(GcsUpload, StoresAnEncryptedBatchByteForByteWithEitherCredential) {
  NvPipeInfoResult info;
  info.encryption_info.pipe_key = base64_encode(std::string(32, '\x11'));
  auto [tx, rx] = watch_channel(info);
  Config config;
  config.gcs_streaming_chunk_size_bytes = 1000;  // the body goes out as many small items
  Encryptor encryptor(config, rx);
  std::string rows;
  for (int i = 0; i < 1200; ++i) {
    rows += fmt::format(R"({{"id":{},"sku":"s-{}","qty":{},"note":"row {} of the batch"}})" "\n", i,
                        i * 13, i % 9, i);
  }
  struct Case {
    const char* what;
    NvStageLocationInfo stage;
    std::string expected_outcome;  // outcome of the last request the stub saw
  };
  NvStageLocationInfo keyed = stage(std::nullopt);
  keyed.creds.GCS_SERVICE_ACCOUNT_KEY_BASE64 = service_account_key_base64();
  const Case cases[] = {{"access token", stage(), "stored"},
                        {"service-account key", keyed, "stored"}};
  int n = 0;
  for (const auto& c : cases) {
    LogCapture log(LogLevel::Trace);
    ChunkList chunks;
    chunks.emplace_back(rows.begin(), rows.end());
    auto encrypted = encryptor.encrypt(std::move(chunks));
    ASSERT_TRUE(encrypted);
    const std::string name = std::to_string(n++);
    auto r = upload(c.stage, encrypted->payload, name, config);
    ASSERT_TRUE(r) << c.what << ": " << r.error().message();
    const auto& file = std::get<UploadedFile>(*r);
    EXPECT_EQ(file.file_path, "gb/dir/" + name + ".ndjson");
    EXPECT_EQ(file.etag, md5_hex(bytes_of(encrypted->payload)));
    EXPECT_EQ(stored("gb/dir/" + name + ".ndjson"), bytes_of(encrypted->payload)) << c.what;
    EXPECT_EQ(requests().back()["outcome"], c.expected_outcome);
    expect_no_secret(log, "");
  }
  const auto seen = requests();
  EXPECT_EQ(seen[seen.size() - 2]["outcome"], "token-issued");
  EXPECT_EQ(seen[seen.size() - 2]["host"], "oauth2.googleapis.com");
  EXPECT_EQ(seen.back()["host"], "storage.googleapis.com");
}

TEST_F(GcsUpload, RefusedTokenKicksARefreshAndTheNextAttemptSucceeds) {
  configure({{"tokens", {kToken, "ya29.SECOND"}}, {"refused_tokens", {kToken}}});
  LogCapture log(LogLevel::Trace);
  auto r = upload_refreshing(stage(), stage("ya29.SECOND"), "8", "after refresh");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(stored("gb/dir/8.ndjson"), "after refresh");
  EXPECT_TRUE(log.contains("Detected unauthorized GCS response (401/403) for bucket=gb, "
                           "file=dir/8.ndjson, triggering credential refresh"));
  expect_no_secret(log, "");
}

TEST_F(GcsUpload, AnswersAndOutcomes) {
  struct Case {
    const char* what;
    nlohmann::json faults;
    std::optional<std::string> token;
    std::string outcome;  // "expired", "uploaded <file path>" or the start of the error text
  };
  const Case cases[] = {
      {"unknown token", nlohmann::json::array(), "ya29.UNKNOWN", "expired"},
      {"not found", {404}, std::string(kToken),
       "Failed to upload file to GCS. bucket=gb, file=dir/1.ndjson, size=1 bytes, elapsed="},
      {"no md5", {"no_md5"}, std::string(kToken),
       "Missing MD5 hash in GCS response for client=db.sc.pipe.cl, file=dir/1.ndjson"},
      {"bare bucket", {"bare_bucket"}, std::string(kToken), "uploaded gb/dir/1.ndjson"},
      {"token with a line feed", nlohmann::json::array(), "ya29.abc\nX-Injected: 1",
       "Failed to upload file to GCS. bucket=gb, file=dir/1.ndjson, size=1 bytes"},
  };
  for (const auto& c : cases) {
    configure({{"faults", c.faults}});
    LogCapture log(LogLevel::Trace);
    auto r = upload(stage(c.token), stream_of("z"), "1");
    const std::string got = storage_testing::outcome_text(r, &UploadedFile::file_path);
    EXPECT_TRUE(got.starts_with(c.outcome)) << c.what << ": " << got;
    if (std::string_view(c.what) == "token with a line feed") {
      EXPECT_NE(got.find("Access token contains invalid HTTP header characters"),
                std::string::npos)
          << got;
    }
    expect_no_secret(log, got);
  }
}

TEST_F(GcsUpload, ResetInTheMiddleOfTheBodyIsRetriedWithTheWholeBody) {
  configure({{"faults", {"reset_mid_body"}}});
  const std::string payload(200'000, 'g');
  auto clock = std::make_shared<ManualClock>();
  auto r = upload(stage(), stream_of(payload, 4096), "2", Config{}, clock, [&] {
    ASSERT_TRUE(clock->wait_for_sleepers(1));  // the back-off
    clock->advance(1s);
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(stored("gb/dir/2.ndjson"), payload);
  const auto seen = requests();
  EXPECT_EQ(seen[seen.size() - 2]["outcome"], "reset");
  EXPECT_EQ(seen.back()["outcome"], "stored");
  EXPECT_EQ(seen.back()["length"], payload.size());
}

TEST_F(GcsUpload, SlowPeerAgainstTheUploadTimeOut) {
  configure({{"faults", {"hold"}}});
  Config config;
  config.file_upload_timeout_seconds = 1s;  // a real socket time-out: this test takes a second
  LogCapture log(LogLevel::Trace);
  auto r = upload(stage(), stream_of("slow"), "3", config);
  control(HttpMethod::Post, "/__control/release");
  ASSERT_FALSE(r);
  const std::string text = storage_testing::upload_error_text(
      r, "Failed to upload file to GCS. bucket=gb, file=dir/3.ndjson, size=4 bytes, elapsed=");
  expect_no_secret(log, text);
}

// The store's address goes down while the service names it again: see expect_outage_rules.
// Seven attempts in all with the default settings, the last at 61 s.
TEST_F(GcsUpload, AStageDownWhereItWasIsResentToForTheRetryBudget) {
  testing::OutageFront front(port_);
  HttpClientOptions options{.extra_trust_anchors_pem = ca_->certificate_pem()};
  options.connect_to = {fmt::format("storage.googleapis.com:443:127.0.0.1:{}", front.port())};
  auto http = HttpClient::create(runtime_->handle(), options).value();
  storage_testing::expect_outage_rules(
      *runtime_, http, front, stage(),
      [](std::string_view name) { return stored(fmt::format("gb/dir/{}.ndjson", name)); },
      {.backing_off = 1,  // the back-off
       .last_attempt = 61s,
       .failure_start =
           "Failed to upload file to GCS. bucket=gb, file=dir/down.ndjson, size=12 bytes, "});
}

// The access token is refused (403) from a moment while the store's address is down: see
// expect_refresh_after_revocation.
TEST_F(GcsUpload, CredentialsRevokedDuringAnOutageAreFetchedAnewAfterTheRefusal) {
  configure({{"tokens", {kToken, "ya29.SECOND"}}});
  testing::OutageFront front(port_);
  HttpClientOptions options{.extra_trust_anchors_pem = ca_->certificate_pem()};
  options.connect_to = {fmt::format("storage.googleapis.com:443:127.0.0.1:{}", front.port())};
  auto http = HttpClient::create(runtime_->handle(), options).value();
  const std::size_t seen_before = requests().size();
  storage_testing::expect_refresh_after_revocation(
      *runtime_, http, front,
      [](int issue) { return issue == 0 ? stage() : stage("ya29.SECOND"); },
      [](std::chrono::seconds t) {
        if (t == 18s) configure({{"refused_tokens", {kToken}}});
      },
      [](std::string_view name) { return stored(fmt::format("gb/dir/{}.ndjson", name)); },
      1);  // the back-off
  // Refused once, as the stage answered again; then stored with the fetched credentials.
  std::vector<std::string> outcomes;
  const auto seen = requests();
  for (std::size_t i = seen_before; i < seen.size(); ++i) outcomes.push_back(seen[i]["outcome"]);
  EXPECT_EQ(outcomes, (std::vector<std::string>{"refused-token", "stored"}));
}

// The store's kept-alive connection died while it idled: see
// expect_a_dead_kept_alive_connection_costs_no_attempt.
TEST_F(GcsUpload, ADeadKeptAliveConnectionCostsNoAttempt) {
  testing::OutageFront front(port_);
  HttpClientOptions options{.extra_trust_anchors_pem = ca_->certificate_pem()};
  options.connect_to = {fmt::format("storage.googleapis.com:443:127.0.0.1:{}", front.port())};
  auto http = HttpClient::create(runtime_->handle(), options).value();
  storage_testing::expect_a_dead_kept_alive_connection_costs_no_attempt(
      *runtime_, http, front, stage(),
      [](std::string_view name) { return stored(fmt::format("gb/dir/{}.ndjson", name)); },
      1);  // the back-off
}

// The time limit covers the whole upload: an attempt that starts when little of it is left gets
// only that much, not the whole limit again.
TEST_F(GcsUpload, RetryGetsOnlyWhatIsLeftOfTheTimeLimit) {
  configure({{"faults", {503, "hold"}}});
  Config config;
  config.file_upload_timeout_seconds = 10s;
  auto clock = std::make_shared<ManualClock>();
  LogCapture log(LogLevel::Trace);
  auto r = upload(stage(), stream_of("late"), "4", config, clock, [&] {
    ASSERT_TRUE(clock->wait_for_sleepers(1));  // the back-off after the 503
    clock->advance(9s);                        // the second attempt starts with 1 s left
    // It is held until its own time-out (a real second); the back-off after it ends the upload.
    ASSERT_TRUE(clock->wait_for_sleepers(1, 60s));
    clock->advance(2s);
  });
  control(HttpMethod::Post, "/__control/release");
  ASSERT_FALSE(r);
  const std::string text = storage_testing::upload_error_text(
      r, "Failed to upload file to GCS. bucket=gb, file=dir/4.ndjson, size=4 bytes, elapsed=");
  // libcurl reports how long the held attempt was given.
  storage_testing::expect_reported_wait(text, 1000, 10'000);
  expect_no_secret(log, text);
}

// A token exchange that refuses the service account is a credential refusal, as a refused upload
// is: the uploader refreshes the stage credentials instead of failing the batch.
TEST_F(GcsUpload, RefusedTokenExchangeIsACredentialRefusal) {
  NvStageLocationInfo keyed = stage(std::nullopt);
  keyed.creds.GCS_SERVICE_ACCOUNT_KEY_BASE64 = service_account_key_base64();
  struct Case {
    int status;
    bool refusal;
  };
  for (const Case c : {Case{401, true}, Case{403, true}, Case{500, false}}) {
    configure({{"token_faults", {c.status}}});
    LogCapture log(LogLevel::Trace);
    auto r = upload(keyed, stream_of("k"), "6");
    if (c.refusal) {
      ASSERT_TRUE(r) << c.status << ": " << r.error().message();
      EXPECT_TRUE(std::holds_alternative<TokenExpired>(*r)) << c.status;
      EXPECT_TRUE(log.contains("Detected unauthorized GCS response (401/403) for bucket=gb, "
                               "file=dir/6.ndjson, triggering credential refresh"));
    } else {
      ASSERT_FALSE(r) << c.status;
      EXPECT_NE(r.error().message().find("Service account token exchange failed with HTTP status 500"),
                std::string::npos)
          << r.error().message();
    }
    EXPECT_EQ(requests().back()["outcome"], "token-status-" + std::to_string(c.status));
    expect_no_secret(log, r ? "" : r.error().message());
  }
}

// The decoded service-account key and the token exchanged for it leave no copy in freed memory,
// through the exchange, the upload over TLS and the release of the client.
TEST_F(GcsUpload, KeyAndExchangedTokenLeaveNoCopyInFreedMemory) {
  if (!testing::FreedMemoryWatch::available()) GTEST_SKIP() << "needs a sanitizer build";
  NvStageLocationInfo keyed = stage(std::nullopt);
  keyed.creds.GCS_SERVICE_ACCOUNT_KEY_BASE64 = service_account_key_base64();
  const Stream payload = stream_of("kept out of freed memory");
  testing::FreedMemoryWatch watch;
  watch.watch(R"("private_key_id":"kid1","private_key":")");  // only in the decoded key text
  watch.watch("ya29.issued-");                                 // every token the stub issues
  auto r = upload(keyed, payload, "9");
  watch.stop();
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(std::holds_alternative<UploadedFile>(*r));
  EXPECT_EQ(watch.found_count(), 0u) << watch.found();
  EXPECT_EQ(requests().back()["outcome"], "stored");
}

}  // namespace
}  // namespace nv
