// The Azure upload against azurite (HTTPS with a certificate of the test CA, reached under its
// production-style host name) and against scripted loopback peers.
#include "prod/storage/azure.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <fmt/chrono.h>
#include <fmt/core.h>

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
#include "util/text/case.h"
#include "util/time/manual_clock.h"

namespace nv {
namespace {

using namespace std::chrono_literals;
using storage_testing::bytes_of;
using storage_testing::ChildProcess;
using storage_testing::expect_no_secret;
using storage_testing::stream_of;

// The account name is the first label of the host that endpoint() and the server certificate use,
// and the first line of the string-to-sign.
constexpr std::string_view kAccount = "devstoreaccount1";
// The emulator's well-known development key.
constexpr std::string_view kAccountKey =
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";
// Created once in SetUpTestSuite; stage() locations begin with this name.
constexpr std::string_view kContainer = "stagecontainer";

// An account SAS (blob service, all resource types) signed with the development key.
struct Sas {
  // The query without a leading '?'; stage() adds one.
  std::string query;
  std::string sig;  // the signature as it appears in the query (a secret)
};
// The string-to-sign has one field per line, each ended by '\n', in this order: account,
// permissions, service "b", resource types "sco", empty start, expiry, empty IP range, protocol,
// version. It is HMAC-SHA256'd with the decoded key, then base64- and percent-encoded. With
// `corrupt`, the first character flips between 'A' and 'B', so the text stays base64 but no longer
// matches the MAC.
Sas account_sas(std::chrono::system_clock::time_point expiry, bool corrupt = false) {
  const std::string sv = "2020-08-04";
  // Flooring to whole seconds keeps the signed expiry text identical to the `se` value sent in the
  // query; any difference would make the store reject the signature.
  const std::string se = fmt::format("{:%Y-%m-%dT%H:%M:%SZ}",
                                     std::chrono::floor<std::chrono::seconds>(expiry));
  const std::string sts =
      fmt::format("{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n", kAccount, "rwdlac", "b", "sco", "", se,
                  "", "https", sv);
  const std::string key = base64_decode_strict(kAccountKey).value();
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // `len` receives the MAC length (32 bytes for SHA-256), and only that many bytes of `mac` are
  // encoded.
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(sts.data()), sts.size(), mac, &len);
  std::string sig = base64_encode(std::string_view(reinterpret_cast<char*>(mac), len));
  if (corrupt) sig[0] = sig[0] == 'A' ? 'B' : 'A';
  // Base64 may contain '+', '/' and '='. The encoded form is both what goes in the query and what
  // is returned as `sig`, so expect_no_secret looks for the text exactly as it would show in a
  // URL.
  const std::string enc_sig = percent_encode(sig);
  // The query repeats the signed fields: ss, srt, sp, se and spr must equal what was signed.
  return {fmt::format("sv={}&ss=b&srt=sco&sp=rwdlac&se={}&spr=https&sig={}", sv,
                      percent_encode(se), enc_sig),
          enc_sig};
}

// The emulator that tools/setup.sh installs under tools/emulator, else one on the PATH.
std::string azurite_command() {
  const std::string local = std::string(NV_SOURCE_DIR) + "/tools/emulator/node_modules/.bin/azurite-blob";
  // X_OK requires the local emulator script to be executable, not just present.
  if (access(local.c_str(), X_OK) == 0) return local;
  // An empty result leaves ready_ false, and SetUp then skips or fails every test whose name
  // starts with "Azurite".
  return storage_testing::have_command("azurite-blob") ? "azurite-blob" : "";
}

// The runtime, CA, HTTP client, emulator and directory are static, so they are built once per
// suite and shared by its tests. AzureScripted inherits these statics and TearDownTestSuite.
class AzureUpload : public ::testing::Test {
 protected:
  // The runtime, the test CA and a client that trusts it.
  static void start_client() {
    // release() hands the runtime to the raw static pointer, which TearDownTestSuite deletes.
    runtime_ = Runtime::create(2).value().release();
    ca_ = new testing::TestCa();
    // The extra trust anchor lets certificates issued by the test CA verify, both azurite's and
    // the scripted servers'.
    http_ = new SharedHttpClient(
        HttpClient::create(runtime_->handle(),
                           HttpClientOptions{.extra_trust_anchors_pem = ca_->certificate_pem()})
            .value());
  }
  static void SetUpTestSuite() {
    // The client is started even when no emulator is found.
    start_client();
    const std::string azurite = azurite_command();
    if (azurite.empty()) return;
    dir_ = new storage_testing::TempDir();
    // The certificate names the account's subdomain, the host that endpoint() and stage() build,
    // so TLS host verification passes against a server on 127.0.0.1.
    auto pair = ca_->issue_server(testing::ServerCertOptions{
        .common_name = "devstoreaccount1.blob.localhost",
        .dns_names = {"devstoreaccount1.blob.localhost", "localhost"}});
    storage_testing::write_file(dir_->file("cert.pem"), pair.certificate_pem);
    storage_testing::write_file(dir_->file("key.pem"), pair.private_key_pem);
    port_ = storage_testing::free_port();
    // In-memory persistence means nothing survives the process. Output goes to azurite.log, which
    // is printed if the emulator never listens.
    azurite_ = new ChildProcess(
        {azurite, "--blobHost", "127.0.0.1", "--blobPort", std::to_string(port_), "--cert",
         dir_->file("cert.pem"), "--key", dir_->file("key.pem"), "--inMemoryPersistence",
         "--disableTelemetry", "--silent"},
        dir_->file("azurite.log"));
    if (!azurite_->wait_listening(port_)) {
      ADD_FAILURE() << "azurite did not start: " << storage_testing::read_file(dir_->file("azurite.log"));
      return;
    }
    // The container is created with the account SAS; only 201 counts as made.
    auto made = request(HttpMethod::Put, fmt::format("{}/{}?restype=container&{}", endpoint(),
                                                     kContainer, good_sas().query));
    if (!made || made->status != 201) {
      // When the request itself failed, the status shows as 0 and the transport error's message
      // follows it.
      ADD_FAILURE() << "container not made: " << (made ? made->status : 0)
                    << (made ? made->body : made.error()->message());
      return;
    }
    ready_ = true;
  }
  static void TearDownTestSuite() {
    // The emulator and its files go before the client, and the client before the CA and the
    // runtime it runs on. Deleting a null pointer is harmless when azurite was never started.
    delete azurite_;
    azurite_ = nullptr;
    delete dir_;
    dir_ = nullptr;
    delete http_;
    http_ = nullptr;
    delete ca_;
    ca_ = nullptr;
    delete runtime_;
    runtime_ = nullptr;
  }
  void SetUp() override {
    // Only tests named "Azurite…" depend on the emulator. Where the CI variable is set, its
    // absence is a failure instead of a skip.
    if (!ready_ && std::string_view(test_info_name()).starts_with("Azurite")) {
      if (std::getenv("CI")) FAIL() << "azurite is not available";
      GTEST_SKIP() << "azurite-blob is not installed (tools/setup.sh installs it)";
    }
  }
  static std::string test_info_name() {
    return ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  static std::string endpoint() {
    // The host matches the certificate's common name; the port is the one azurite was started on.
    return fmt::format("https://{}.blob.localhost:{}", kAccount, port_);
  }
  // Each call signs again, with an expiry one hour from now.
  static Sas good_sas() { return account_sas(std::chrono::system_clock::now() + 1h); }

  // This goes straight through the shared HTTP client, not the uploader: it creates the container
  // and reads blobs back. A PUT gets an empty text body.
  static HttpResult request(HttpMethod method, std::string url) {
    HttpRequest req;
    req.method = method;
    req.url = std::move(url);
    req.headers.push_back("x-ms-version", "2020-08-04");
    if (method == HttpMethod::Put) req.body = RequestBody::text("");
    return block_on(runtime_->handle(), [req = std::move(req)]() mutable {
             return (*http_)->send(std::move(req));
           })
        .value();
  }

  // The uploader builds the host from storage_account and storage_endpoint. With the default
  // location, blobs land under dir/ in the container.
  static NvStageLocationInfo stage(std::string sas, std::string location = "stagecontainer/dir/") {
    NvStageLocationInfo s;
    s.location_type = "AZURE";
    s.location = std::move(location);
    s.storage_account = std::string(kAccount);
    s.storage_endpoint = fmt::format("blob.localhost:{}", port_);
    s.creds.AZURE_SAS_TOKEN = "?" + sas;
    s.expiry_time_ms = 1;
    return s;
  }

  // The coroutine captures copies of its arguments, so they live as long as the task. A
  // client-creation error is returned as the upload's error.
  static Result<UploadOutcome> upload_with(NvStageLocationInfo s, Stream payload,
                                           std::string file_name, Config config = {},
                                           std::shared_ptr<Clock> clock = nullptr,
                                           UploadMetrics metrics = {}) {
    return block_on(runtime_->handle(), [=]() -> asio::awaitable<Result<UploadOutcome>> {
             auto client = co_await CloudStorageClient::create(
                 ClientIdentifier("db", "sc", "pipe", "cl", "id"), config, s,
                 StorageTransport{*http_, clock});
             if (!client) co_return std::unexpected(client.error());
             co_return co_await (*client)->upload(payload, file_name, metrics, {});
           });
  }

  static inline Runtime* runtime_ = nullptr;
  static inline testing::TestCa* ca_ = nullptr;
  static inline SharedHttpClient* http_ = nullptr;
  static inline storage_testing::TempDir* dir_ = nullptr;
  static inline ChildProcess* azurite_ = nullptr;
  static inline int port_ = 0;
  // True only once azurite listens and the container exists.
  static inline bool ready_ = false;
};

TEST_F(AzureUpload, AzuriteStoresTheEncryptedBatchByteForByte) {
  LogCapture log(LogLevel::Trace);
  NvPipeInfoResult info;
  info.stage_location = stage(good_sas().query);
  // A 32-byte key, base64-encoded as the pipe information carries it.
  info.encryption_info.pipe_key = base64_encode(std::string(32, '\x42'));
  info.encryption_info.pipe_key_id = "7";
  info.encryption_info.diversifier = "d";
  // The encryptor and the uploader read the same pipe information through `rx`.
  auto [tx, rx] = watch_channel(info);
  Encryptor encryptor(Config{}, rx);
  std::string rows;
  // 2000 distinct NDJSON rows make up the plaintext of the one chunk.
  for (int i = 0; i < 2000; ++i) {
    rows += fmt::format(R"({{"id":{},"name":"user-{}","tags":["a","b"],"score":{}.5,"ok":true}})"
                        "\n",
                        i, i * 7, i % 100);
  }
  ChunkList chunks;
  chunks.emplace_back(rows.begin(), rows.end());
  auto encrypted = encryptor.encrypt(std::move(chunks));
  ASSERT_TRUE(encrypted);

  auto bytes = std::make_shared<testing::RecordingHistogram>();
  auto latency = std::make_shared<testing::RecordingHistogram>();
  FileUploaderOptions options;
  options.transport = StorageTransport{*http_, nullptr};
  options.metrics = FileUploaderMetrics{{}, {}, Histogram(bytes), Histogram(latency)};
  auto uploaded = block_on(runtime_->handle(), [&]() -> asio::awaitable<Result<UploadedFile>> {
                    auto up = co_await FileUploader::create(
                        ClientIdentifier("db", "sc", "pipe", "cl", "id"), Config{}, rx,
                        RefreshKickSender([](PipeRefreshKick) { return true; }), options);
                    if (!up) co_return std::unexpected(up.error());
                    co_return co_await (*up)->upload((*up)->next_file_name(), encrypted->payload);
                  });
  ASSERT_TRUE(uploaded) << uploaded.error().message();
  // The stage location plus the first file name, "0", plus ".ndjson".
  EXPECT_EQ(uploaded->file_path, "stagecontainer/dir/0.ndjson");
  EXPECT_TRUE(uploaded->etag.starts_with('"') && uploaded->etag.ends_with('"')) << uploaded->etag;
  // One successful store call records one byte-count sample, equal to the encrypted payload
  // length, and one latency sample.
  EXPECT_EQ(bytes->values(), std::vector<double>{static_cast<double>(encrypted->payload.len())});
  EXPECT_EQ(latency->values().size(), 1u);

  auto back = request(HttpMethod::Get, fmt::format("{}/{}/dir/0.ndjson?{}", endpoint(),
                                                   kContainer, good_sas().query));
  ASSERT_TRUE(back);
  ASSERT_EQ(back->status, 200) << back->body;
  // The stored blob must equal the encrypted payload exactly.
  EXPECT_EQ(back->body, bytes_of(encrypted->payload));
  EXPECT_TRUE(log.contains("Successfully uploaded file 0 to Azure blob in "));
  // Neither the ETag nor the SAS signature may appear in the captured log.
  expect_no_secret(log, uploaded->etag, good_sas().sig);
}

TEST_F(AzureUpload, AzuriteRefusesWrongAndExpiredSignatures) {
  struct Case {
    const char* what;
    Sas sas;
  };
  // One SAS past its expiry and one correctly dated but with a corrupted signature.
  const Case cases[] = {
      {"expired", account_sas(std::chrono::system_clock::now() - 1h)},
      {"wrong signature", account_sas(std::chrono::system_clock::now() + 1h, true)},
  };
  for (const auto& c : cases) {
    LogCapture log(LogLevel::Trace);
    auto r = upload_with(stage(c.sas.query), stream_of("payload"), "9");
    // A refusal is a successful call whose outcome is TokenExpired, not an error.
    ASSERT_TRUE(r) << c.what << ": " << r.error().message();
    EXPECT_TRUE(std::holds_alternative<TokenExpired>(*r)) << c.what;
    expect_no_secret(log, "", c.sas.sig);
  }
  // Nothing was stored.
  auto back = request(HttpMethod::Get,
                      fmt::format("{}/{}/dir/9.ndjson?{}", endpoint(), kContainer, good_sas().query));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->status, 404);
}

TEST_F(AzureUpload, AzuriteRefusalKicksARefreshAndTheNextAttemptSucceeds) {
  LogCapture log(LogLevel::Trace);
  const Sas expired = account_sas(std::chrono::system_clock::now() - 1h);
  NvPipeInfoResult info;
  info.stage_location = stage(expired.query);
  auto [tx, rx] = watch_channel(info);
  auto shared_tx = std::make_shared<WatchSender<NvPipeInfoResult>>(std::move(tx));
  const Sas fresh = good_sas();
  FileUploaderOptions options;
  options.transport = StorageTransport{*http_, nullptr};
  auto kicks = std::make_shared<std::atomic<int>>(0);
  // The kicker counts each kick and publishes information with the same location and fresh
  // credentials. Setting kicks_answered_until to the kick's time lets the uploader see the kick as
  // answered and retry.
  RefreshKickSender kicker = [shared_tx, fresh, kicks](PipeRefreshKick kick) {
    ++*kicks;
    NvPipeInfoResult next;
    next.stage_location = stage(fresh.query);  // same location, new credentials
    next.kicks_answered_until = kick.kick_time;
    shared_tx->send(next);
    return true;
  };
  auto uploaded = block_on(runtime_->handle(), [&]() -> asio::awaitable<Result<UploadedFile>> {
                    auto up = co_await FileUploader::create(
                        ClientIdentifier("db", "sc", "pipe", "cl", "id"), Config{}, rx, kicker,
                        options);
                    if (!up) co_return std::unexpected(up.error());
                    co_return co_await (*up)->upload("refreshed", stream_of("after refresh"));
                  });
  ASSERT_TRUE(uploaded) << uploaded.error().message();
  // One kick: the expired SAS was refused once, and the retry with the fresh SAS was stored.
  EXPECT_EQ(kicks->load(), 1);
  auto back = request(HttpMethod::Get, fmt::format("{}/{}/dir/refreshed.ndjson?{}", endpoint(),
                                                   kContainer, fresh.query));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->body, "after refresh");
  expect_no_secret(log, "", expired.sig);
  expect_no_secret(log, "", fresh.sig);
}

// Scripted peers under a production-style host name on loopback.
class AzureScripted : public AzureUpload {
 protected:
  // Only the client is started, with no emulator; SetUp is overridden, so ready_ plays no part.
  static void SetUpTestSuite() {
    start_client();
  }
  // Each test gets its own HTTPS server, with a certificate for acct.blob.localhost, the host that
  // scripted_stage() builds.
  void SetUp() override {
    auto pair = ca_->issue_server(testing::ServerCertOptions{
        .common_name = "acct.blob.localhost", .dns_names = {"acct.blob.localhost"}});
    server_ = testing::HttpTestServer::start_https(
        testing::TlsServerOptions{pair.certificate_pem, pair.private_key_pem, {}});
    // This is the instance member, which hides the base's static port_; scripted_stage() reads
    // this one.
    port_ = server_->port();
  }
  NvStageLocationInfo scripted_stage() const {
    NvStageLocationInfo s;
    s.location_type = "AZURE";
    s.location = "cont/dir/";
    s.storage_account = "acct";
    s.storage_endpoint = fmt::format("blob.localhost:{}", port_);
    // The token has no leading '?', unlike stage(). SECRETSIG is the text expect_no_secret looks
    // for.
    s.creds.AZURE_SAS_TOKEN = "sv=2020-08-04&sig=SECRETSIG";
    return s;
  }
  // The body of the blob `name` the server received, or "(missing)".
  std::string stored(std::string_view name) const {
    for (const auto& req : server_->requests()) {
      // The first request with that path wins; in the resend test every request carries the same
      // body.
      if (req.path == fmt::format("/cont/dir/{}.ndjson", name)) return req.body;
    }
    return "(missing)";
  }
  // Runs one upload on the manual clock; `drive` advances it.
  Result<UploadOutcome> run(Stream payload, Config config,
                            const std::function<void(ManualClock&)>& drive) {
    // The upload runs as a spawned task so that `drive` can advance the manual clock while the
    // upload waits on it. join_blocking is called only after `drive` returns.
    auto task = runtime_->handle().spawn([=, this]() -> asio::awaitable<Result<UploadOutcome>> {
      auto client = co_await CloudStorageClient::create(ClientIdentifier("db", "sc", "pipe", "cl", "id"),
                                                        config, scripted_stage(),
                                                        StorageTransport{*http_, clock_});
      if (!client) co_return std::unexpected(client.error());
      co_return co_await (*client)->upload(payload, "7", {}, {});
    });
    drive(*clock_);
    return task.join_blocking();
  }

  std::unique_ptr<testing::HttpTestServer> server_;
  int port_ = 0;  // the server's, kept after it is gone
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
};

TEST_F(AzureScripted, SlowPeerAgainstTheUploadTimeOut) {
  // The server keeps the request open without answering, so only the time-out can end the upload.
  server_->set_default(testing::ScriptedResponse{.status = 201, .hold = true});
  Config config;
  config.file_upload_timeout_seconds = 1s;
  LogCapture log(LogLevel::Trace);
  auto r = run(stream_of("slow"), config, [&](ManualClock& clock) {
    ASSERT_TRUE(server_->wait_for_requests(1));
    // The single sleeper is the upload's time-out; advancing by 1s fires it.
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(1s);
  });
  // The held exchange is released after the task has finished, so the server can shut down.
  server_->release_held();
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().is<errors::Fatal>());
  // The file in the message is relative to the container: "dir/7.ndjson", without "cont/".
  EXPECT_EQ(r.error().get_if<errors::Fatal>()->message,
            "Azure blob upload timed out after 1s for file dir/7.ndjson");
  expect_no_secret(log, r.error().message(), "SECRETSIG");
}

TEST_F(AzureScripted, PassingFaultIsResentWithTheWholeBody) {
  const std::string payload(100'000, 'x');
  // One 503, then a 201 with a quoted ETag: one retry is needed.
  server_->enqueue(testing::ScriptedResponse{.status = 503, .body = "busy"});
  server_->enqueue(testing::ScriptedResponse{.status = 201, .headers = {{"ETag", "\"abc\""}}});
  auto r = run(stream_of(payload), Config{}, [&](ManualClock& clock) {
    ASSERT_TRUE(clock.wait_for_sleepers(2));  // the upload's time-out and the back-off
    // With the default Config, advancing by 1s is enough for the back-off to end and the resend to
    // go out.
    clock.advance(1s);
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(std::get<UploadedFile>(*r), (UploadedFile{"cont/dir/7.ndjson", "\"abc\""}));
  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 2u);
  // Both attempts carry the whole 100,000-byte body, the same path and headers, and the signature
  // from the token.
  for (const auto& req : requests) {
    EXPECT_EQ(req.method, "PUT");
    EXPECT_EQ(req.path, "/cont/dir/7.ndjson");
    EXPECT_EQ(req.body, payload);
    EXPECT_EQ(req.header("Content-Length"), std::to_string(payload.size()));
    EXPECT_EQ(req.header("x-ms-blob-type"), "BlockBlob");
    EXPECT_EQ(req.query_param("sig"), "SECRETSIG");
  }
}

// The blob service retries for 60 seconds in all: a back-off that would reach past them is cut
// to end there, where the last resend goes, instead of sending once more after them.
TEST_F(AzureScripted, RetryingEndsWithItsTimeLimit) {
  // Every answer is 503. With initial and maximum back-off both at 40s: the first attempt is at 0s
  // and the second at 40s. A second 40s back-off would end at 80s, past the 60s budget, so it is
  // cut to 20s and the third and last attempt goes at 60s.
  server_->set_default(testing::ScriptedResponse{.status = 503, .body = "busy"});
  Config config;
  config.file_upload_initial_backoff_seconds = 40s;
  config.file_upload_max_backoff_seconds = 40s;
  LogCapture log(LogLevel::Trace);
  auto r = run(stream_of("data"), config, [&](ManualClock& clock) {
    ASSERT_TRUE(server_->wait_for_requests(1));
    ASSERT_TRUE(clock.wait_for_sleepers(2));  // the upload's time-out and the back-off
    clock.advance(40s);
    ASSERT_TRUE(server_->wait_for_requests(2));
    ASSERT_TRUE(clock.wait_for_sleepers(2));
    clock.advance(20s);
  });
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().is<errors::FileUploadError>());
  // The error text reports the 60s elapsed and the last status.
  EXPECT_NE(r.error().message().find("elapsed=60s, error=HTTP status 503"), std::string::npos)
      << r.error().message();
  EXPECT_EQ(server_->requests().size(), 3u);
  expect_no_secret(log, r.error().message(), "SECRETSIG");
}

// A stage whose address refuses every connection, through the blob service's own retries, is
// unreachable (it may have moved): the uploader then asks for fresh pipe information.
TEST_F(AzureScripted, RefusedConnectionsMakeTheStageUnreachable) {
  // With the server gone, every connection to its port is refused.
  server_.reset();  // nothing listens on its port any more
  Config config;
  config.file_upload_max_retry_count = 0;
  LogCapture log(LogLevel::Trace);
  // `drive` advances nothing, so the upload must end without waiting on the manual clock.
  auto r = run(stream_of("data"), config, [](ManualClock&) {});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(std::holds_alternative<StageUnreachable>(*r));
  EXPECT_TRUE(std::get<StageUnreachable>(*r).message.starts_with(
      "Failed to upload file to Azure. container=cont, file=dir/7.ndjson, size=4 bytes, elapsed="))
      << std::get<StageUnreachable>(*r).message;
  expect_no_secret(log, std::get<StageUnreachable>(*r).message, "SECRETSIG");
}

// The store's address goes down while the service names it again: see expect_outage_rules.
// The blob service resends for 60 s, the last time at 60 s.
TEST_F(AzureScripted, AStageDownWhereItWasIsResentToForTheRetryBudget) {
  server_->set_default(testing::ScriptedResponse{.status = 201, .headers = {{"ETag", "\"e\""}}});
  // The outage front stands between the uploader and the server, and the stage names the front's
  // port so the helper can take the address down and up.
  testing::OutageFront front(port_);
  NvStageLocationInfo stage = scripted_stage();
  stage.storage_endpoint = fmt::format("blob.localhost:{}", front.port());
  storage_testing::expect_outage_rules(
      *runtime_, *http_, front, stage, [this](std::string_view name) { return stored(name); },
      {.backing_off = 2,  // the upload's time-out and the back-off
       .last_attempt = 60s,
       .failure_start =
           "Failed to upload file to Azure. container=cont, file=dir/down.ndjson, size=12 bytes, "});
}

// A SAS that expires while the store's address is down (the peer refuses a signature whose
// expiry, in seconds of the store's clock, has passed): see expect_refresh_after_revocation.
TEST_F(AzureScripted, ASasThatExpiresDuringAnOutageIsFetchedAnewAfterTheRefusal) {
  auto store_seconds = std::make_shared<std::atomic<long>>(0);
  server_->set_handler([store_seconds](const testing::RecordedRequest& req) {
    // A missing `se` counts as 0 and is always refused. Issue 0 (se=18) fails once the store clock
    // reaches 18s; issue 1 (se=3600) is accepted.
    if (std::stol(req.query_param("se").value_or("0")) <= store_seconds->load()) {
      return testing::ScriptedResponse{.status = 403};
    }
    return testing::ScriptedResponse{.status = 201, .headers = {{"ETag", "\"e\""}}};
  });
  testing::OutageFront front(port_);
  auto stage_of = [this, &front](int issue) {
    NvStageLocationInfo s = scripted_stage();
    s.storage_endpoint = fmt::format("blob.localhost:{}", front.port());
    s.creds.AZURE_SAS_TOKEN =
        fmt::format("sv=2020-08-04&se={}&sig=SIG{}", issue == 0 ? 18 : 3600, issue);
    return s;
  };
  // This local lambda hides the member: only bodies sent with the refreshed signature SIG1 count
  // as stored.
  auto stored = [this](std::string_view name) {
    for (const auto& req : server_->requests()) {
      if (req.path == fmt::format("/cont/dir/{}.ndjson", name) &&
          req.query_param("sig") == "SIG1") {
        return req.body;
      }
    }
    return std::string("(missing)");
  };
  storage_testing::expect_refresh_after_revocation(
      *runtime_, *http_, front, stage_of,
      [store_seconds](std::chrono::seconds t) {
        store_seconds->store(static_cast<long>(t.count()));
      },
      stored, 2);  // the upload's time-out and the back-off
  std::vector<std::string> signatures;
  for (const auto& req : server_->requests()) {
    signatures.push_back(req.query_param("sig").value_or(""));
  }
  // Exactly two requests reached the store: one refused with SIG0, then one accepted with SIG1.
  EXPECT_EQ(signatures, (std::vector<std::string>{"SIG0", "SIG1"}));
}

// The stage's kept-alive connection died while it idled: see
// expect_a_dead_kept_alive_connection_costs_no_attempt.
TEST_F(AzureScripted, ADeadKeptAliveConnectionCostsNoAttempt) {
  // Every answer succeeds; the helper drives the connection failures through the front.
  server_->set_default(testing::ScriptedResponse{.status = 201, .headers = {{"ETag", "\"e\""}}});
  testing::OutageFront front(port_);
  NvStageLocationInfo stage = scripted_stage();
  stage.storage_endpoint = fmt::format("blob.localhost:{}", front.port());
  storage_testing::expect_a_dead_kept_alive_connection_costs_no_attempt(
      *runtime_, *http_, front, stage, [this](std::string_view name) { return stored(name); },
      2);  // the upload's time-out and the back-off
}

TEST_F(AzureScripted, AnswersAndOutcomes) {
  struct Case {
    int status;
    std::string etag;
    std::string outcome;  // "expired", "uploaded <etag>" or the error text's start
  };
  // A quoted tag is accepted; unquoted or missing is an error. A tag with a control byte, or of
  // 10,002 bytes, is rejected, and the long one is shown cut to 63 characters. A 1,024-byte tag
  // (1,022 plus two quotes) is accepted. 401 and 403 mean expired. A 409 ends as a FileUploadError
  // without any clock advance.
  const Case cases[] = {
      {201, "\"abc\"", "uploaded \"abc\""},
      {201, "abc", "Invalid ETag format for client=db.sc.pipe.cl, etag=abc. Azure ETags must be quoted."},
      {201, "", "Invalid ETag format for client=db.sc.pipe.cl, etag=. Azure ETags must be quoted."},
      // A tag with control bytes, or absurdly long, is a malformed answer: never registered.
      {201, "\"ab\x01" "cd\"", "Invalid ETag for client=db.sc.pipe.cl, etag=\"ab\\x01cd\" (7 bytes)."},
      {201, "\"" + std::string(10000, 'a') + "\"",
       "Invalid ETag for client=db.sc.pipe.cl, etag=\"" + std::string(63, 'a') +
           "... (10002 bytes in total) (10002 bytes)."},
      {201, "\"" + std::string(1022, 'a') + "\"", "uploaded \"" + std::string(1022, 'a') + "\""},
      {401, "", "expired"},
      {403, "", "expired"},
      {409, "", "Failed to upload file to Azure. container=cont, file=dir/7.ndjson, size=4 bytes, elapsed="},
  };
  for (const auto& c : cases) {
    server_->set_default(testing::ScriptedResponse{
        .status = c.status,
        .headers = c.etag.empty() ? std::vector<std::pair<std::string, std::string>>{}
                                  : std::vector<std::pair<std::string, std::string>>{{"ETag", c.etag}}});
    LogCapture log(LogLevel::Trace);
    auto r = run(stream_of("data"), Config{}, [](ManualClock&) {});
    // outcome_text renders the outcome as text ("expired", "uploaded <etag>" or the error text),
    // using `etag` for successes.
    const std::string got = storage_testing::outcome_text(r, &UploadedFile::etag);
    EXPECT_TRUE(got.starts_with(c.outcome)) << c.status << ": " << got;
    expect_no_secret(log, got, "SECRETSIG");
  }
}

}  // namespace
}  // namespace nv
